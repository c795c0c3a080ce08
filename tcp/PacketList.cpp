#include "tcp/PacketList.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/LogLevel.h"
#include "tcp/Headers.h"

TPacketList1::TPacketList1(TLogSink log, TParkBudget* budget) : FLog(std::move(log)), FBudget(budget)
{
}

TPacketList1::~TPacketList1()
{
    Release(FHeldBytes);
}

void TPacketList1::Release(uint64_t charged)
{
    FHeldBytes -= charged;
    if (FBudget)
        FBudget->HeldBytes -= charged;
}

bool TPacketList1::Refuse(std::atomic<uint64_t>* counter, uint32_t seq, uint32_t len, const std::string& why)
{
    if (counter)
        ++*counter;
    if (FLog)
        FLog("Segment refused by the reassembly store: Seq=" + std::to_string(seq) + " Len=" + std::to_string(len) +
                 " " + why,
             LogLevelAnomaly);
    return false;
}

bool TPacketList1::AddPacket(uint32_t seq, const uint8_t* data, uint32_t len, uint32_t expected)
{
    FHandedOut.reset();
    if (len == 0)
        return false;
    if (len > MaxParkedSegmentBytes)
        return Refuse(nullptr, seq, len, "is longer than " + std::to_string(MaxParkedSegmentBytes) + " bytes");
    if (SeqBefore(expected, seq) && static_cast<uint64_t>(seq - expected) + len > ParkWindowBytes)
        return Refuse(FBudget ? &FBudget->RefusedOutsideWindow : nullptr, seq, len,
                      "lies more than " + std::to_string(ParkWindowBytes) + " bytes ahead of the expected Seq=" +
                          std::to_string(expected));

    if (FSegments.empty())
        FOrigin = seq - Middle;
    else if (KeyOf(expected) - (Middle - Spread / 2) > Spread)
        Recenter(expected);
    const uint32_t key = KeyOf(seq);
    if (key < Middle - Spread || key > Middle + Spread)
        return Refuse(FBudget ? &FBudget->RefusedOutsideWindow : nullptr, seq, len,
                      "lies too far from the stored segments");

    auto found = FSegments.find(key);
    const uint64_t stored = found == FSegments.end() ? 0 : found->second.Len;
    if (found != FSegments.end() && len <= stored)
        return false; // a retransmission of what is stored
    // A longer retransmission (coalesced segments) carries bytes nobody else may send
    // again; keep them instead of dropping them with the duplicate.
    const uint64_t charge = found == FSegments.end() ? len + ParkedSegmentOverhead : len - stored;
    if (found == FSegments.end() && FSegments.size() >= MaxSegments)
        return Refuse(FBudget ? &FBudget->RefusedConnectionSegments : nullptr, seq, len,
                      "would be more than " + std::to_string(MaxSegments) + " segments waiting on one connection");
    if (FHeldBytes + charge > MaxBytes)
        return Refuse(FBudget ? &FBudget->RefusedConnectionBytes : nullptr, seq, len,
                      "would be more than " + std::to_string(MaxBytes) + " bytes waiting on one connection");
    if (FBudget && FBudget->HeldBytes + charge > FBudget->MaxBytes)
        return Refuse(&FBudget->RefusedRunBytes, seq, len,
                      "would be more than " + std::to_string(FBudget->MaxBytes) + " bytes waiting in this run");

    std::unique_ptr<uint8_t[]> bytes(new uint8_t[len]);
    std::memcpy(bytes.get(), data, len);
    if (found == FSegments.end())
        FSegments.emplace(key, TStored{len, std::move(bytes)});
    else
        found->second = TStored{len, std::move(bytes)};
    FHeldBytes += charge;
    if (FBudget)
        FBudget->HeldBytes += charge;
    return true;
}

void TPacketList1::Recenter(uint32_t expected)
{
    std::map<uint32_t, TStored> moved;
    const uint32_t origin = expected - Middle;
    for (auto& [key, segment] : FSegments) {
        uint32_t newKey = key + FOrigin - origin;
        if (newKey < Middle - Spread || newKey > Middle + Spread) {
            Release(segment.Len + ParkedSegmentOverhead);
            Refuse(FBudget ? &FBudget->RefusedOutsideWindow : nullptr, key + FOrigin, segment.Len,
                   "refused late: lies too far from the expected Seq=" + std::to_string(expected));
        } else
            moved.emplace(newKey, std::move(segment));
    }
    FSegments.swap(moved);
    FOrigin = origin;
}

bool TPacketList1::GetPacket(uint32_t expected, uint8_t*& pointer, uint32_t& length)
{
    FHandedOut.reset();
    if (FSegments.empty())
        return false;
    if (KeyOf(expected) - (Middle - Spread / 2) > Spread)
        Recenter(expected);
    if (FSegments.empty())
        return false;
    const uint32_t want = KeyOf(expected);
    for (auto it = FSegments.begin(); it != FSegments.end() && it->first <= want;) {
        const uint64_t end = static_cast<uint64_t>(it->first) + it->second.Len;
        if (end <= want) {
            // Wholly before the expected number.
            Release(it->second.Len + ParkedSegmentOverhead);
            it = FSegments.erase(it);
            continue;
        }
        FHandedOut = std::move(it->second.Bytes);
        pointer = FHandedOut.get() + (want - it->first);
        length = static_cast<uint32_t>(end - want);
        Release(it->second.Len + ParkedSegmentOverhead);
        FSegments.erase(it);
        return true;
    }
    return false;
}

bool TPacketList1::SkipToFirst(const std::function<bool(const uint8_t* data, uint32_t len)>& begins, uint32_t& seq)
{
    FHandedOut.reset();
    for (auto it = FSegments.begin(); it != FSegments.end();) {
        if (begins(it->second.Bytes.get(), it->second.Len)) {
            seq = it->first + FOrigin;
            return true;
        }
        Release(it->second.Len + ParkedSegmentOverhead);
        it = FSegments.erase(it);
    }
    return false;
}
