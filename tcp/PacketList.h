#pragma once
// The out-of-order store of one side of a connection: segments that arrived ahead of the
// expected sequence number, and segments parked before the start of a message was
// recognised.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Limits on what network input can make the stores hold. Each segment is counted with
// ParkedSegmentOverhead bytes on top of its payload, so that a flood of tiny segments cannot
// hide the memory their bookkeeping takes.
//
// A segment is parked only when it ends within this many bytes after the expected number:
// real receive windows stay well below it, and a forged segment far ahead is refused
// instead of being kept in the way of the real ones.
constexpr uint32_t ParkWindowBytes = 64u << 20;
constexpr uint64_t MaxParkedBytesPerConnection = uint64_t(64) << 20;
constexpr uint64_t MaxParkedBytesPerRun = uint64_t(256) << 20;
// Enough for a download cut into one-byte segments that all wait for the first.
constexpr uint32_t MaxParkedSegmentsPerConnection = 131072;
constexpr uint64_t ParkedSegmentOverhead = 64;
// The largest segment a store takes: any IPv4 payload fits.
constexpr uint32_t MaxParkedSegmentBytes = 65536;

// Shared by the stores of one run: what they hold together, and how often each limit
// refused a segment. The counters are read by other threads for the run's summary.
struct TParkBudget {
    uint64_t MaxBytes = MaxParkedBytesPerRun;
    uint64_t HeldBytes = 0;
    std::atomic<uint64_t> RefusedOutsideWindow{0};
    std::atomic<uint64_t> RefusedConnectionBytes{0};
    std::atomic<uint64_t> RefusedConnectionSegments{0};
    std::atomic<uint64_t> RefusedRunBytes{0};
    // A connection that holds this many bytes waiting behind a gap, or whose store refuses a
    // segment for a limit, gives the gap up: the capture lost those bytes for good. Well
    // above what reordering holds back; lower in tests.
    uint64_t GiveUpGapBytes = MaxParkedBytesPerConnection / 8;
    std::atomic<uint64_t> GapsGivenUp{0};
    // What the limits above have refused so far, all together.
    uint64_t RefusedForLimits() const { return RefusedConnectionBytes + RefusedConnectionSegments + RefusedRunBytes; }
};

class TPacketList1 {
public:
    // Refusals other than duplicates are reported here (LogLevelAnomaly) and counted in the
    // budget, which is shared by the run's stores and outlives them.
    using TLogSink = std::function<void(const std::string& text, int level)>;

    explicit TPacketList1(TLogSink log = {}, TParkBudget* budget = nullptr);
    TPacketList1(const TPacketList1&) = delete;
    TPacketList1& operator=(const TPacketList1&) = delete;
    ~TPacketList1();

    // False when refused: a duplicate of a stored sequence number, a segment ending more than
    // ParkWindowBytes after expected, or one that a limit does not leave room for. A
    // retransmission from a stored number that brings more bytes lengthens that entry. Each
    // segment keeps its own bytes, so overlapping segments never change each other.
    bool AddPacket(uint32_t seq, const uint8_t* data, uint32_t len, uint32_t expected);
    // A segment parked at the expected number itself.
    bool AddPacket(uint32_t seq, const uint8_t* data, uint32_t len) { return AddPacket(seq, data, len, seq); }
    // On true, pointer addresses the byte with sequence number expected and length counts
    // the stored bytes from there to the end of its segment; of several segments holding it,
    // the one that starts first. Segments wholly before expected are dropped on the way.
    // The bytes may be changed in place and stay valid until the next AddPacket or GetPacket.
    bool GetPacket(uint32_t expected, uint8_t*& pointer, uint32_t& length);
    int32_t PendingCount() const { return static_cast<int32_t>(FSegments.size()); }
    // Payload plus overhead of what is stored.
    uint64_t HeldBytes() const { return FHeldBytes; }
    // Drops the stored segments, in sequence order, before the first whose bytes satisfy
    // begins; that one stays and seq is its number. False, with nothing left, when none does.
    bool SkipToFirst(const std::function<bool(const uint8_t* data, uint32_t len)>& begins, uint32_t& seq);

    // Per-connection limits; lower in tests.
    uint64_t MaxBytes = MaxParkedBytesPerConnection;
    uint32_t MaxSegments = MaxParkedSegmentsPerConnection;

private:
    struct TStored {
        uint32_t Len = 0;
        std::unique_ptr<uint8_t[]> Bytes;
    };
    // Segments are keyed by their distance from FOrigin, which lies 2^31 before the middle
    // of what is stored, so that the map's order is sequence order across the 2^32 wrap.
    static constexpr uint32_t Middle = 0x80000000u;
    static constexpr uint32_t Spread = 0x40000000u; // how far from the middle a key may lie
    uint32_t KeyOf(uint32_t seq) const { return seq - FOrigin; }
    // Moves the middle to expected once the stream has gone far from it; segments that
    // would then lie too far away are dropped (they are long stale or far out of the window).
    void Recenter(uint32_t expected);
    bool Refuse(std::atomic<uint64_t>* counter, uint32_t seq, uint32_t len, const std::string& why);
    void Release(uint64_t charged);

    std::map<uint32_t, TStored> FSegments;
    uint32_t FOrigin = 0;
    uint64_t FHeldBytes = 0; // payload plus overhead of the stored segments
    std::unique_ptr<uint8_t[]> FHandedOut; // the bytes of the segment GetPacket gave out last
    TLogSink FLog;
    TParkBudget* FBudget;
};
