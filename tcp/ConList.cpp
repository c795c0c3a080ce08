#include "tcp/ConList.h"

#include "platform/PackedTime.h"

TConList::TConList() = default;

TConList::~TConList()
{
    DestroyAll();
}

void TConList::DoFileName(std::string& path, const std::string& host, int64_t size)
{
    if (OnFileName)
        OnFileName(path, host, size);
}

void TConList::DoLog(const std::string& text, int32_t level)
{
    if (OnLog)
        OnLog(text, level);
}

void TConList::DoError(const std::string& text)
{
    if (OnError)
        OnError(text);
}

void TConList::DoStatus(int32_t panel, const std::string& text)
{
    if (OnStatus)
        OnStatus(panel, text);
}

void TConList::DoHttpStatus(const std::string& path, const std::string& host, int32_t status)
{
    if (OnHttpStatus)
        OnHttpStatus(path, host, status);
}

void TConList::DoFileSaved(const TSavedFile& file)
{
    if (OnFileSaved)
        OnFileSaved(file);
}

std::string TConList::DoOutputFolder()
{
    return OnOutputFolder ? OnOutputFolder() : std::string();
}

std::unique_ptr<TBodyDigest> TConList::DoNewBodyDigest()
{
    return OnNewBodyDigest ? OnNewBodyDigest() : nullptr;
}

int32_t TConList::Now() const
{
    return Clock ? Clock() : PackedLocalTime();
}

void TConList::Add(std::unique_ptr<TConItem> item)
{
    ++ConnectionsOpened;
    FByPair[KeyOf(item->FClientIP, item->FClientPort, item->FServerIP, item->FServerPort)] = item.get();
    FItems.push_back(std::move(item));
    FQuietSweepValid = false;
}

void TConList::Delete(int32_t index)
{
    TConItem* item = FItems[static_cast<size_t>(index)].get();
    FByPair.erase(KeyOf(item->FClientIP, item->FClientPort, item->FServerIP, item->FServerPort));
    // The connection's destructor may fire events; it runs while it is still in the table.
    FItems[static_cast<size_t>(index)].reset();
    FItems.erase(FItems.begin() + index);
}

int32_t TConList::IndexOf(const TConItem* item) const
{
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == item)
            return static_cast<int32_t>(i);
    return -1;
}

TConList::TPairKey TConList::KeyOf(uint32_t ipA, uint16_t portA, uint32_t ipB, uint16_t portB)
{
    uint64_t a = static_cast<uint64_t>(ipA) << 16 | portA;
    uint64_t b = static_cast<uint64_t>(ipB) << 16 | portB;
    return a < b ? TPairKey{a, b} : TPairKey{b, a};
}

size_t TConList::TPairKeyHash::operator()(const TPairKey& k) const
{
    return std::hash<uint64_t>()(k.Low * 0x9E3779B97F4A7C15ull ^ k.High);
}

TMatch TConList::Match(uint32_t SourceIP, uint16_t SourcePort, uint32_t DestIP, uint16_t DestPort) const
{
    auto found = FByPair.find(KeyOf(SourceIP, SourcePort, DestIP, DestPort));
    if (found == FByPair.end())
        return {};
    TConItem* item = found->second;
    const bool fromClient = SourcePort == item->FClientPort && DestPort == item->FServerPort &&
                            DestIP == item->FServerIP && SourceIP == item->FClientIP;
    return {item, fromClient ? TDirection::ClientToServer : TDirection::ServerToClient};
}

bool TConList::RemoveOneTimedOut(int32_t now)
{
    constexpr int32_t TimeOutLimit = 25;
    if (FQuietSweepValid && now == FLastQuietSweep)
        return false;
    for (int32_t i = 0; i < Count(); ++i) {
        // A signed difference of the packed stamps, without signed overflow.
        int32_t silent = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(Items(i)->FLastSeen));
        if (silent > TimeOutLimit) {
            DoStatus(StatusPanelEvent, "timeout");
            Delete(i);
            ShowPortCount();
            return true;
        }
    }
    FLastQuietSweep = now;
    FQuietSweepValid = true;
    return false;
}

void TConList::ShowPortCount()
{
    DoStatus(StatusPanelPorts, "Ports:" + std::to_string(Count()));
}

std::unique_ptr<TPartFile> TConList::FindPartial(const std::string& host, const std::string& path,
                                                 int64_t rangeStart, const THTTPContext* requester)
{
    for (auto& item : FItems)
        if (item->OffersPartial(host, path, rangeStart, requester))
            return item->GiveBodyAway();
    return nullptr;
}

void TConList::DestroyAll()
{
    while (!FItems.empty())
        Delete(0);
    FBodies.Finish();
}

void DispatchSegment(TConList& List, const TIPHeader* IP, const TTCPHeader* TCP, const uint8_t* Payload,
                     uint32_t PayloadLen)
{
    const int32_t now = List.Now();
    // At most one silent connection leaves per segment: the first in table order.
    List.RemoveOneTimedOut(now);

    const bool bareSyn = TCP->Flags() == TCP_SYN;
    TMatch match = List.Match(IP->SourceIP(), TCP->SourcePort(), IP->DestIP(), TCP->DestPort());
    if (match.Item && bareSyn && match.Item->FFinSeen) {
        // The client reuses the ports of a connection that has closed: a new download
        // begins, and feeding it to the old connection would lose it.
        List.Delete(List.IndexOf(match.Item));
        List.ShowPortCount();
        match.Item = nullptr;
    }
    if (match.Item) {
        if (match.Item->AddSegment(now, match.Direction, IP, TCP, Payload, PayloadLen)) {
            List.Delete(List.IndexOf(match.Item));
            List.ShowPortCount();
        }
        return;
    }
    if (bareSyn) {
        List.Add(std::make_unique<TConItem>(IP->SourceIP(), IP->DestIP(), TCP->SourcePort(), TCP->DestPort(), &List,
                                            now));
        List.ShowPortCount();
    }
}
