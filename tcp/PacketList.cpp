#include "tcp/PacketList.h"

#include <string>
#include <utility>

#include "http/HttpEvents.h"
#include "tcp/Headers.h"

namespace {

// Bytes of sequence space from the earlier start to the later end of two ranges. Two
// distinct sequence numbers share a ring position only when this exceeds the ring size.
uint64_t UnionSpan(uint32_t seqA, uint32_t lenA, uint32_t seqB, uint32_t lenB)
{
    if (SeqBefore(seqB, seqA)) {
        std::swap(seqA, seqB);
        std::swap(lenA, lenB);
    }
    uint64_t endB = static_cast<uint64_t>(seqB - seqA) + lenB;
    return endB > lenA ? endB : lenA;
}

} // namespace

TPacketList1::TPacketList1(TLogSink log) : FWindow(RingBits, MirrorSize), FEntries(5), FLog(std::move(log))
{
}

bool TPacketList1::AddPacket(uint32_t seq, const uint8_t* data, uint32_t len)
{
    if (len == 0)
        return false;
    if (len > FWindow.MirrorSize()) {
        if (FLog)
            FLog("Segment refused by the reassembly store: Seq=" + std::to_string(seq) +
                     " Len=" + std::to_string(len) + " is longer than " +
                     std::to_string(FWindow.MirrorSize()) + " bytes",
                 LogLevelAnomaly);
        return false;
    }

    size_t freeIndex = FEntries.size();
    size_t duplicate = FEntries.size();
    for (size_t i = 0; i < FEntries.size(); ++i) {
        const TPacketEntry& e = FEntries[i];
        if (e.Len == 0) {
            if (freeIndex == FEntries.size())
                freeIndex = i;
            continue;
        }
        // Its bytes would land on ring positions that hold another sequence number of a
        // waiting segment: refuse rather than corrupt it.
        if (UnionSpan(e.Seq, e.Len, seq, len) > FWindow.RingSize()) {
            if (FLog)
                FLog("Segment refused by the reassembly store: Seq=" + std::to_string(seq) +
                         " Len=" + std::to_string(len) + " lies too far from stored Seq=" +
                         std::to_string(e.Seq) + " Len=" + std::to_string(e.Len),
                     LogLevelAnomaly);
            return false;
        }
        if (e.Seq == seq && duplicate == FEntries.size())
            duplicate = i;
    }

    // Same sequence numbers land on the same positions, so a retransmission rewrites the
    // same data and cannot harm what is stored.
    FWindow.Write(seq, data, len);

    if (duplicate != FEntries.size()) {
        // A longer retransmission (coalesced segments) carries bytes nobody else may send
        // again; keep them instead of dropping them with the duplicate.
        TPacketEntry& e = FEntries[duplicate];
        if (len <= e.Len)
            return false;
        e.Len = len;
        return true;
    }

    if (freeIndex == FEntries.size())
        FEntries.emplace_back();
    FEntries[freeIndex].Seq = seq;
    FEntries[freeIndex].Len = len;
    return true;
}

bool TPacketList1::GetPacket(uint32_t expected, uint8_t*& pointer, uint32_t& length)
{
    for (TPacketEntry& e : FEntries) {
        if (e.Len == 0)
            continue;
        if (SeqBefore(expected, e.Seq))
            continue; // still ahead: keep it for later
        uint32_t end = e.Seq + e.Len;
        if (SeqAtOrBefore(end, expected)) {
            e.Len = 0; // wholly before the expected number
            continue;
        }
        pointer = FWindow.GetPointer(expected);
        length = end - expected;
        e.Len = 0;
        return true;
    }
    return false;
}

int32_t TPacketList1::PendingCount() const
{
    int32_t count = 0;
    for (const TPacketEntry& e : FEntries)
        if (e.Len != 0)
            ++count;
    return count;
}
