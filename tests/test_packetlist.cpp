#include "tcp/PacketList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The byte a server sends at a sequence number: retransmissions carry the same bytes, and
// bytes of sequence numbers that share a ring position differ.
uint8_t StreamByte(uint32_t seq)
{
    uint32_t h = seq * 2654435761u;
    return static_cast<uint8_t>((h >> 24) ^ (h >> 11));
}

std::vector<uint8_t> Segment(uint32_t seq, uint32_t len)
{
    std::vector<uint8_t> v(len);
    for (uint32_t i = 0; i < len; ++i)
        v[i] = StreamByte(seq + i);
    return v;
}

struct LogRecord {
    std::string text;
    int level;
};

struct Store {
    explicit Store(TParkBudget* budget = nullptr) : list(Sink(), budget) {}
    std::vector<LogRecord> log;
    TPacketList1 list;

    TPacketList1::TLogSink Sink()
    {
        return [this](const std::string& text, int level) { log.push_back({text, level}); };
    }
    bool Add(uint32_t seq, uint32_t len)
    {
        std::vector<uint8_t> v = Segment(seq, len);
        return list.AddPacket(seq, v.data(), len);
    }
    bool AddAhead(uint32_t seq, uint32_t len, uint32_t expected)
    {
        std::vector<uint8_t> v = Segment(seq, len);
        return list.AddPacket(seq, v.data(), len, expected);
    }
    void ExpectOneRefusal()
    {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, 2);
        EXPECT_NE(log[0].text.find("refused"), std::string::npos) << log[0].text;
        log.clear();
    }
};

// Asks for `expected` and checks that the stored stream bytes from there come back.
void ExpectHandOut(TPacketList1& list, uint32_t expected, uint32_t wantLen)
{
    uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(list.GetPacket(expected, p, n)) << "expected " << expected;
    ASSERT_EQ(n, wantLen) << "expected " << expected;
    EXPECT_TRUE(std::memcmp(p, Segment(expected, n).data(), n) == 0) << "bytes from " << expected;
}

void ExpectNothing(TPacketList1& list, uint32_t expected)
{
    uint8_t dummy = 0;
    uint8_t* p = &dummy;
    uint32_t n = 12345;
    EXPECT_FALSE(list.GetPacket(expected, p, n)) << "expected " << expected;
    EXPECT_EQ(p, &dummy);
    EXPECT_EQ(n, 12345u);
}

} // namespace

TEST(TPacketList1, EmptyStoreHasNothing)
{
    Store s;
    ExpectNothing(s.list, 0);
    ExpectNothing(s.list, 1000);
    EXPECT_EQ(s.list.PendingCount(), 0);
}

TEST(TPacketList1, HandsOutTheCoveringSegmentTrimmedOnce)
{
    struct Case {
        uint32_t expected;
        bool found;
        uint32_t length;
        int32_t pendingAfter;
    };
    // One segment (1000, 100 bytes).
    const Case cases[] = {
        {1000, true, 100, 0},
        {1040, true, 60, 0},
        {1099, true, 1, 0},
        {1100, false, 0, 0}, // ends at the expected number: stale, freed
        {5000, false, 0, 0},
        {999, false, 0, 1}, // still ahead: kept
        {0, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "expected " << c.expected);
        Store s;
        ASSERT_TRUE(s.Add(1000, 100));
        if (c.found)
            ExpectHandOut(s.list, c.expected, c.length);
        else
            ExpectNothing(s.list, c.expected);
        EXPECT_EQ(s.list.PendingCount(), c.pendingAfter);
        // Handed out at most once.
        ExpectNothing(s.list, c.expected);
    }
}

TEST(TPacketList1, FirstStartingSegmentWinsAndStaleEntriesAreFreedOnTheWay)
{
    Store s;
    ASSERT_TRUE(s.Add(1050, 100));
    ASSERT_TRUE(s.Add(1000, 100));
    ExpectHandOut(s.list, 1060, 40); // both cover 1060; the one starting first is taken
    EXPECT_EQ(s.list.PendingCount(), 1);
    ExpectHandOut(s.list, 1100, 50);
    EXPECT_EQ(s.list.PendingCount(), 0);

    // Stored [stale, future, match, stale]: every segment wholly before the expected number
    // goes with the look-up, the future one stays.
    Store t;
    ASSERT_TRUE(t.Add(100, 50));
    ASSERT_TRUE(t.Add(2000, 10));
    ASSERT_TRUE(t.Add(990, 20));
    ASSERT_TRUE(t.Add(500, 10));
    ExpectHandOut(t.list, 1000, 10);
    EXPECT_EQ(t.list.PendingCount(), 1);
    ExpectNothing(t.list, 1000);
    ExpectHandOut(t.list, 2000, 10);
    EXPECT_EQ(t.list.PendingCount(), 0);
}

TEST(TPacketList1, DuplicatesAreRefusedUnlessTheyBringMoreBytes)
{
    Store s;
    ASSERT_TRUE(s.Add(1000, 100));
    ASSERT_TRUE(s.Add(2000, 100));
    ExpectHandOut(s.list, 1000, 100); // entry 0 free, entry 1 still holds 2000

    EXPECT_FALSE(s.Add(2000, 100)); // found beyond the free entry
    EXPECT_FALSE(s.Add(2000, 40));
    EXPECT_EQ(s.list.PendingCount(), 1);
    EXPECT_TRUE(s.Add(1000, 100)); // its entry was freed: stored normally
    EXPECT_EQ(s.list.PendingCount(), 2);

    // A longer retransmission from the same number (coalesced segments) extends the entry.
    EXPECT_TRUE(s.Add(2000, 300));
    EXPECT_EQ(s.list.PendingCount(), 2);
    ExpectHandOut(s.list, 1000, 100);
    ExpectHandOut(s.list, 2000, 300);
    EXPECT_TRUE(s.log.empty());
}

TEST(TPacketList1, SequenceNumbersWrapAtTwoToThe32)
{
    struct Case {
        const char* name;
        uint32_t seq;
        uint32_t len;
        uint32_t expected;
        bool found;
        uint32_t length;
        int32_t pendingAfter;
    };
    const Case cases[] = {
        {"range across 2^32, asked before the wrap", 0xFFFFFFF0u, 0x20, 0xFFFFFFF8u, true, 0x18, 0},
        {"range across 2^32, asked after the wrap", 0xFFFFFFF0u, 0x20, 0x5, true, 0xB, 0},
        {"range across 2^32, asked at its start", 0xFFFFFFF0u, 0x20, 0xFFFFFFF0u, true, 0x20, 0},
        {"range across 2^32, asked at its end", 0xFFFFFFF0u, 0x20, 0x10, false, 0, 0},
        {"range across 2^32 still ahead", 0xFFFFFFF0u, 0x20, 0xFFFF0000u, false, 0, 1},
        {"range after 2^32 is ahead of a number before it", 0x10, 10, 0xFFFFFFF0u, false, 0, 1},
        {"range before 2^32 is stale for a number after it", 0xFFFFFF00u, 0x10, 0x20, false, 0, 0},
        {"range ending exactly at 2^32", 0xFFFFFFF0u, 0x10, 0xFFFFFFFFu, true, 1, 0},
        {"range ending exactly at 2^32, asked at 0", 0xFFFFFFF0u, 0x10, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        ASSERT_TRUE(s.Add(c.seq, c.len));
        if (c.found)
            ExpectHandOut(s.list, c.expected, c.length);
        else
            ExpectNothing(s.list, c.expected);
        EXPECT_EQ(s.list.PendingCount(), c.pendingAfter);
    }
}

TEST(TPacketList1, LoopbackSizedSegmentsComeBackWholeWhereverTheyLie)
{
    // Starts near 2^32 and at sequence numbers that shared ring positions in a ring store.
    const uint32_t starts[] = {0u - 30000, 0u - 65483, (0u - 30000) + (2u << 20), 64u << 10, (64u << 10) + (2u << 20)};
    const uint32_t lens[] = {65483, 65536, 1, 65535};
    for (uint32_t len : lens) {
        SCOPED_TRACE(testing::Message() << "len " << len);
        Store s;
        for (uint32_t seq : starts)
            ASSERT_TRUE(s.Add(seq, len)) << seq;
        for (uint32_t seq : starts) {
            uint8_t* p = nullptr;
            uint32_t n = 0;
            // Ask in storing order: the overlapping ones near 2^32 are taken trimmed.
            if (!s.list.GetPacket(seq, p, n))
                continue;
            EXPECT_TRUE(std::memcmp(p, Segment(seq, n).data(), n) == 0) << "bytes from " << seq;
        }
        EXPECT_TRUE(s.log.empty());
    }
}

TEST(TPacketList1, RefusesWhatItCannotHoldAndKeepsStoredBytes)
{
    const uint32_t storedSeq = 0xFFFFF000u; // crossing 2^32
    const uint32_t storedLen = 60000;
    struct Case {
        const char* name;
        uint32_t seq;
        uint32_t len;
        bool accepted;
    };
    const Case cases[] = {
        {"overlaps the stored segment", storedSeq + 100, 1000, true},
        {"2 MiB later", storedSeq + (2u << 20), 10, true},
        {"ends at the window's end", storedSeq + ParkWindowBytes - 100, 100, true},
        {"far away in sequence space", storedSeq + 0x80000000u, 100, false},
        {"more than 1 GiB before", storedSeq - (1u << 30) - 100, 100, false},
        {"longer than the largest segment", storedSeq - 100, 65537, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        ASSERT_TRUE(s.Add(storedSeq, storedLen));
        // A marker instead of stream bytes shows whether anything was written over them.
        std::vector<uint8_t> marker(c.len, 0xEE);
        EXPECT_EQ(s.list.AddPacket(c.seq, marker.data(), c.len, storedSeq), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(s.log.empty());
            EXPECT_EQ(s.list.PendingCount(), 2);
        } else {
            s.ExpectOneRefusal();
            EXPECT_EQ(s.list.PendingCount(), 1);
        }
        ExpectHandOut(s.list, storedSeq, storedLen);
    }

    // A segment parked as the new start of the stream far from what is stored moves the
    // store there; the stored segment can no longer be reached and goes, reported.
    Store s;
    ASSERT_TRUE(s.Add(storedSeq, storedLen));
    ASSERT_TRUE(s.Add(storedSeq + 0x80000000u, 100));
    s.ExpectOneRefusal();
    EXPECT_EQ(s.list.PendingCount(), 1);
    ExpectHandOut(s.list, storedSeq + 0x80000000u, 100);
}

// A forged segment far ahead of the expected number is refused; the real reordered ones
// beside it are stored and come back.
TEST(TPacketList1, ParksOnlyWithinTheWindowOfTheExpectedNumber)
{
    TParkBudget budget;
    Store s(&budget);
    const uint32_t expected = 0xFFFFFF00u;
    EXPECT_FALSE(s.AddAhead(expected + (1u << 30), 100, expected));
    s.ExpectOneRefusal();
    EXPECT_FALSE(s.AddAhead(expected + ParkWindowBytes - 99, 100, expected)); // ends one past the window
    s.ExpectOneRefusal();
    EXPECT_EQ(budget.RefusedOutsideWindow, 2u);

    EXPECT_TRUE(s.AddAhead(expected + ParkWindowBytes - 100, 100, expected));
    EXPECT_TRUE(s.AddAhead(expected + 2896, 1448, expected));
    EXPECT_TRUE(s.AddAhead(expected + 1448, 1448, expected));
    EXPECT_TRUE(s.AddAhead(expected - 10, 20, expected)); // partly old: the caller's matter
    EXPECT_TRUE(s.log.empty());
    ExpectHandOut(s.list, expected, 10);
    ASSERT_TRUE(s.Add(expected + 10, 1438));
    ExpectHandOut(s.list, expected + 10, 1438);
    ExpectHandOut(s.list, expected + 1448, 1448);
    ExpectHandOut(s.list, expected + 2896, 1448);
    EXPECT_EQ(s.list.PendingCount(), 1);
}

// Each limit refuses what goes beyond it, reports it at level 2 and counts it; what is held
// is counted with its bookkeeping and given back when segments leave.
TEST(TPacketList1, LimitsRefuseReportAndCount)
{
    TParkBudget budget;
    budget.MaxBytes = 2500 + 1000 + 3 * ParkedSegmentOverhead + 100; // room for 400 more in b, not 1000
    Store a(&budget), b(&budget);
    a.list.MaxSegments = 2;
    b.list.MaxBytes = 2 * (1000 + ParkedSegmentOverhead) - 1;

    EXPECT_TRUE(a.Add(10000, 1000));
    EXPECT_TRUE(a.Add(20000, 1000));
    EXPECT_FALSE(a.Add(30000, 1));
    a.ExpectOneRefusal();
    EXPECT_EQ(budget.RefusedConnectionSegments, 1u);
    EXPECT_TRUE(a.Add(20000, 1000 + 500)); // a longer retransmission is not a new segment
    EXPECT_EQ(budget.HeldBytes, 2500 + 2 * ParkedSegmentOverhead);

    EXPECT_TRUE(b.Add(50000, 1000));
    EXPECT_FALSE(b.Add(60000, 1000));
    b.ExpectOneRefusal();
    EXPECT_EQ(budget.RefusedConnectionBytes, 1u);
    EXPECT_FALSE(b.Add(60000, 400)); // fits this connection, not the run
    b.ExpectOneRefusal();
    EXPECT_EQ(budget.RefusedRunBytes, 1u);

    // Segments that leave make room for others, in any store of the run.
    ExpectHandOut(a.list, 10000, 1000);
    EXPECT_TRUE(b.Add(60000, 400));
    EXPECT_EQ(budget.HeldBytes, 1500 + 1000 + 400 + 3 * ParkedSegmentOverhead);
    {
        Store c(&budget);
        EXPECT_TRUE(c.Add(1, 10));
    }
    // A store destroyed with segments in it gives their room back.
    EXPECT_EQ(budget.HeldBytes, 1500 + 1000 + 400 + 3 * ParkedSegmentOverhead);
    ExpectNothing(a.list, 30000); // the 1500 bytes from 20000 are stale now
    ExpectNothing(b.list, 70000);
    EXPECT_EQ(budget.HeldBytes, 0u);
}

// A connection whose store never runs empty while the stream passes 2^32 several times.
TEST(TPacketList1, StoreFollowsAStreamAcrossManyGiB)
{
    Store s;
    uint32_t expected = 12345;
    const uint32_t step = 24u << 20;
    ASSERT_TRUE(s.AddAhead(expected + step, 100, expected));
    for (int i = 0; i < 800; ++i) { // 18.75 GiB
        SCOPED_TRACE(i);
        ASSERT_TRUE(s.AddAhead(expected + 2 * step + 100, 100, expected));
        expected += step; // the bytes up to the first waiting segment came in order
        ExpectHandOut(s.list, expected, 100);
        expected += 100;
        ASSERT_EQ(s.list.PendingCount(), 1);
    }
    EXPECT_TRUE(s.log.empty());
}

// A stream cut at random, delivered out of order with duplicates and overlapping
// retransmissions, must come out of the store byte for byte through the draining loop.
TEST(TPacketList1, RandomOrderStreamDrainsExactly)
{
    const uint32_t total = 5u << 20;
    const uint32_t window = 768u << 10; // how far a segment may arrive late
    const uint32_t start = 0u - (3u << 19); // wraps 1.5 MiB into the stream
    std::mt19937_64 rng(20261215);
    auto below = [&rng](uint64_t n) { return static_cast<uint32_t>(rng() % n); };

    struct Arrival {
        uint64_t key;
        uint32_t offset;
        uint32_t len;
    };
    std::vector<Arrival> arrivals;
    size_t duplicates = 0, overlaps = 0;
    for (uint32_t off = 0; off < total;) {
        uint32_t len;
        switch (below(4)) {
        case 0: len = 1 + below(64); break;
        case 1: len = 1 + below(1460); break;
        default: len = 1 + below(65535); break;
        }
        len = std::min(len, total - off);
        arrivals.push_back({uint64_t(off) + below(window), off, len});
        if (below(8) == 0) {
            arrivals.push_back({uint64_t(off) + below(window), off, len});
            ++duplicates;
        }
        if (below(6) == 0) {
            // Half of them coalesce from this segment's start, the rest start anywhere near.
            uint32_t from = below(2) ? off : off > 40000 ? off - 40000 + below(40000 + len) : below(off + len);
            uint32_t rlen = std::min<uint32_t>(1 + below(65535), total - from);
            arrivals.push_back({uint64_t(from) + below(window), from, rlen});
            ++overlaps;
        }
        off += len;
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.key < b.key; });
    ASSERT_GT(duplicates, 20u);
    ASSERT_GT(overlaps, 20u);

    std::vector<uint8_t> stream = Segment(start, total);
    std::vector<uint8_t> output;
    output.reserve(total);
    Store s;
    uint32_t expected = start;
    uint32_t mostWaiting = 0;
    for (const Arrival& a : arrivals) {
        const uint32_t seq = start + a.offset;
        s.list.AddPacket(seq, stream.data() + a.offset, a.len);
        if (static_cast<int32_t>(seq + a.len - expected) > 0)
            mostWaiting = std::max(mostWaiting, seq + a.len - expected);
        // The segment holding the expected number is here: take everything in order.
        if (static_cast<int32_t>(seq - expected) <= 0 && static_cast<int32_t>(expected - (seq + a.len)) < 0) {
            uint8_t* p;
            uint32_t n;
            while (s.list.GetPacket(expected, p, n)) {
                ASSERT_GT(n, 0u);
                output.insert(output.end(), p, p + n);
                expected += n;
            }
        }
    }

    EXPECT_EQ(expected, start + total);
    ASSERT_EQ(output.size(), stream.size());
    EXPECT_TRUE(output == stream);
    if (!s.log.empty())
        ADD_FAILURE() << s.log.size() << " refusals, first: " << s.log.front().text;
    EXPECT_GT(mostWaiting, 512u << 10); // the store really held a large window at once
    // Late duplicates are stale now; one more look frees them.
    ExpectNothing(s.list, expected);
    EXPECT_EQ(s.list.PendingCount(), 0);
}
