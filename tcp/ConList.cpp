#include "tcp/ConList.h"

#include <cstring>
#include <exception>
#include <new>

#include "platform/NetOrder.h"

TConList::TConList(TConsumerFactory& Factory) : FFactory(Factory)
{
}

TConList::~TConList()
{
    try {
        DestroyAll();
    } catch (const std::exception&) {
        // A report that failed here has nobody left to tell; the capture thread's clean-up
        // ends the table first and reports its failures.
    }
}

void TConList::DoLog(const std::string& text, int32_t level)
{
    if (OnLog)
        OnLog(text, level);
}

void TConList::DoStatus(int32_t panel, const std::string& text)
{
    if (OnStatus)
        OnStatus(panel, text);
}

std::chrono::seconds TConList::Now() const
{
    if (Clock)
        return Clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
}

TConItem* TConList::Items(int32_t index) const
{
    auto it = FItems.begin();
    std::advance(it, index);
    return it->get();
}

std::string TConList::Describe(const TConItem* item)
{
    return IPToStr(item->FClientIP) + ":" + std::to_string(HostPort(item->FClientPort)) + " > " +
           IPToStr(item->FServerIP) + ":" + std::to_string(HostPort(item->FServerPort));
}

void TConList::Add(std::unique_ptr<TConItem> item)
{
    if (Count() >= ConnectionLimit && !FBySeen.empty()) {
        TConItem* oldest = FBySeen.front();
        ++ConnectionsEvicted;
        DoLog("Connection table full (" + std::to_string(ConnectionLimit) +
                  " connections): the one silent longest is given up: " + Describe(oldest),
              LogLevelAnomaly);
        Destroy(oldest, TEndReason::Evicted);
    }
    ++ConnectionsOpened;
    TConItem* added = item.get();
    FByPair[KeyOf(item->FClientIP, item->FClientPort, item->FServerIP, item->FServerPort)] = added;
    FItems.push_back(std::move(item));
    FBySeen.push_back(added);
    FSlots[added] = TSlot{std::prev(FItems.end()), std::prev(FBySeen.end())};
}

void TConList::Destroy(TConItem* item, TEndReason reason)
{
    auto slot = FSlots.find(item);
    if (slot == FSlots.end())
        return;
    // Its last reports go out while it is still in the table; one that fails (an index that
    // cannot be written) does not keep it there.
    std::exception_ptr failure;
    try {
        item->End(reason);
    } catch (...) {
        failure = std::current_exception();
    }
    FByPair.erase(KeyOf(item->FClientIP, item->FClientPort, item->FServerIP, item->FServerPort));
    slot->second.Created->reset();
    FItems.erase(slot->second.Created);
    FBySeen.erase(slot->second.Seen);
    FSlots.erase(slot);
    if (failure)
        std::rethrow_exception(failure);
}

void TConList::Touch(TConItem* item)
{
    auto slot = FSlots.find(item);
    if (slot != FSlots.end())
        FBySeen.splice(FBySeen.end(), FBySeen, slot->second.Seen);
}

void TConList::GiveUpOutOfMemory(TConItem* item)
{
    ++ConnectionsOutOfMemory;
    DoLog("Out of memory: connection given up: " + Describe(item), LogLevelAnomaly);
    Destroy(item, TEndReason::OutOfMemory);
    ShowPortCount();
}

void TConList::NoteResetNotTaken(const TConItem* item, const TSegment& segment)
{
    ++ResetsNotTaken;
    DoLog("Reset outside the window, ignored: " + Describe(item) + " Seq:" + std::to_string(segment.TCP->SeqNr()),
          LogLevelAnomaly);
}

TConList::TPairKey TConList::KeyOf(const TIPAddress& ipA, uint16_t portA, const TIPAddress& ipB, uint16_t portB)
{
    TEnd a {0, 0, portA}, b {0, 0, portB};
    std::memcpy(&a.AddressHigh, ipA.Bytes, 8);
    std::memcpy(&a.AddressLow, ipA.Bytes + 8, 8);
    std::memcpy(&b.AddressHigh, ipB.Bytes, 8);
    std::memcpy(&b.AddressLow, ipB.Bytes + 8, 8);
    return a < b ? TPairKey{a, b} : TPairKey{b, a};
}

size_t TConList::TPairKeyHash::operator()(const TPairKey& k) const
{
    // IPv4 ends differ only in their low words; the high words count for IPv6.
    uint64_t low = (k.Low.AddressLow ^ k.Low.Port) * 0x9E3779B97F4A7C15ull ^ (k.High.AddressLow ^ k.High.Port);
    uint64_t high = (k.Low.AddressHigh * 0xC2B2AE3D27D4EB4Full) ^ k.High.AddressHigh;
    return std::hash<uint64_t>()(low ^ high * 0x165667B19E3779F9ull);
}

TMatch TConList::Match(const TIPAddress& SourceIP, uint16_t SourcePort, const TIPAddress& DestIP,
                       uint16_t DestPort) const
{
    auto found = FByPair.find(KeyOf(SourceIP, SourcePort, DestIP, DestPort));
    if (found == FByPair.end())
        return {};
    TConItem* item = found->second;
    const bool fromClient = SourcePort == item->FClientPort && DestPort == item->FServerPort &&
                            DestIP == item->FServerIP && SourceIP == item->FClientIP;
    return {item, fromClient ? TDirection::ClientToServer : TDirection::ServerToClient};
}

bool TConList::RemoveOneTimedOut(std::chrono::seconds now)
{
    // Connections are kept in last-seen order: if the first is not silent long enough, no
    // other is.
    if (FBySeen.empty())
        return false;
    TConItem* oldest = FBySeen.front();
    // A clock set back makes the silence negative: nothing times out until it has passed.
    if (now - oldest->FLastSeen <= ConnectionTimeOut)
        return false;
    DoStatus(StatusPanelEvent, "timeout");
    Destroy(oldest, TEndReason::TimedOut);
    ShowPortCount();
    return true;
}

void TConList::ShowPortCount()
{
    DoStatus(StatusPanelPorts, "Ports:" + std::to_string(Count()));
}

void TConList::DestroyAll()
{
    while (!FItems.empty())
        Destroy(FItems.front().get(), TEndReason::RunEnded);
}

namespace {

// A segment of no tracked connection that begins one: a SYN (a Fast Open one carries the
// client's first bytes), a SYN-ACK whose SYN was not captured, or client bytes of a
// connection that was open before the capture began, when the consumers follow it from
// there and they do not come from an end that answered as a server. The connection found,
// or none.
TMatch OpenConnection(TConList& List, const TSegment& Segment, std::chrono::seconds now)
{
    const TTCPHeader* TCP = Segment.TCP;
    const uint8_t flags = TCP->Flags();
    const bool bareSyn = flags == TCP_SYN;
    const bool synAck = (flags & (TCP_SYN | TCP_ACK | TCP_RST | TCP_FIN)) == (TCP_SYN | TCP_ACK);
    const bool pickedUp = !(flags & (TCP_SYN | TCP_RST)) &&
                          List.Factory().FollowsFromMiddle(Segment.Payload, Segment.PayloadLen) &&
                          !List.ServerEnds().Contains(Segment.SourceIP, TCP->SourcePort());
    if (!bareSyn && !synAck && !pickedUp)
        return {};
    // The SYN-ACK comes from the server.
    const TIPAddress& clientIP = synAck ? Segment.DestIP : Segment.SourceIP;
    const TIPAddress& serverIP = synAck ? Segment.SourceIP : Segment.DestIP;
    const uint16_t clientPort = synAck ? TCP->DestPort() : TCP->SourcePort();
    const uint16_t serverPort = synAck ? TCP->SourcePort() : TCP->DestPort();
    std::unique_ptr<TConItem> item;
    try {
        item = std::make_unique<TConItem>(clientIP, serverIP, clientPort, serverPort, List.Factory(), List.FlowEnv(), now);
    } catch (const std::bad_alloc&) {
        ++List.ConnectionsOutOfMemory;
        List.DoLog("Out of memory: a new connection is not followed", LogLevelAnomaly);
        return {};
    }
    TConItem* opened = item.get();
    if (bareSyn)
        opened->ClientSynAt(TCP->SeqNr());
    List.ServerEnds().Add(serverIP, serverPort);
    List.Add(std::move(item));
    List.ShowPortCount();
    return {opened, synAck ? TDirection::ServerToClient : TDirection::ClientToServer};
}

} // namespace

void DispatchSegment(TConList& List, const TSegment& Segment)
{
    const TTCPHeader* TCP = Segment.TCP;
    const std::chrono::seconds now = List.Now();
    // At most one silent connection leaves per segment: the one silent longest.
    List.RemoveOneTimedOut(now);

    const bool bareSyn = TCP->Flags() == TCP_SYN;
    TMatch match = List.Match(Segment.SourceIP, TCP->SourcePort(), Segment.DestIP, TCP->DestPort());
    if (match.Item && bareSyn && match.Item->ReusedBy(*TCP, match.Direction)) {
        // The client reuses the ports of a connection that has ended: a new download
        // begins, and feeding it to the old connection would lose it.
        List.Destroy(match.Item, TEndReason::PortsReused);
        List.ShowPortCount();
        match.Item = nullptr;
    }
    if (!match.Item) {
        match = OpenConnection(List, Segment, now);
        if (!match.Item)
            return;
        // A bare SYN opens its connection and carries nothing more; a SYN-ACK tells where the
        // server's bytes begin; a Fast Open SYN and client bytes picked up in the middle of a
        // connection bring their payload.
        if (Segment.PayloadLen == 0 && TCP->Flags() == TCP_SYN)
            return;
    }
    List.Touch(match.Item);
    TSegmentResult result = TSegmentResult::GoesOn;
    try {
        result = match.Item->AddSegment(now, match.Direction, Segment);
    } catch (const std::bad_alloc&) {
        // Memory for this connection ran out: it alone ends, the others go on.
        List.GiveUpOutOfMemory(match.Item);
        return;
    }
    switch (result) {
    case TSegmentResult::GoesOn:
        return;
    case TSegmentResult::ResetNotTaken:
        List.NoteResetNotTaken(match.Item, Segment);
        return;
    case TSegmentResult::Reset:
        ++List.ConnectionsReset;
        List.Destroy(match.Item, TEndReason::Rst);
        break;
    case TSegmentResult::Finished:
        List.Destroy(match.Item, TEndReason::Fin);
        break;
    }
    List.ShowPortCount();
}
