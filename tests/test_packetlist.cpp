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
    std::vector<LogRecord> log;
    TPacketList1 list{[this](const std::string& text, int level) { log.push_back({text, level}); }};

    bool Add(uint32_t seq, uint32_t len)
    {
        std::vector<uint8_t> v = Segment(seq, len);
        return list.AddPacket(seq, v.data(), len);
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

constexpr uint32_t Ring = 1u << TPacketList1::RingBits;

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

TEST(TPacketList1, LowerIndexWinsAndStaleEntriesAreFreedOnTheWay)
{
    Store s;
    ASSERT_TRUE(s.Add(1000, 100));
    ASSERT_TRUE(s.Add(1050, 100));
    ExpectHandOut(s.list, 1060, 40); // both cover 1060; the first stored is first
    EXPECT_EQ(s.list.PendingCount(), 1);
    ExpectHandOut(s.list, 1100, 50);
    EXPECT_EQ(s.list.PendingCount(), 0);

    // [stale, future, match, stale]: the scan stops at the match.
    Store t;
    ASSERT_TRUE(t.Add(100, 50));
    ASSERT_TRUE(t.Add(2000, 10));
    ASSERT_TRUE(t.Add(990, 20));
    ASSERT_TRUE(t.Add(500, 10));
    ExpectHandOut(t.list, 1000, 10);
    EXPECT_EQ(t.list.PendingCount(), 2);
    ExpectNothing(t.list, 1000); // frees the last stale one
    EXPECT_EQ(t.list.PendingCount(), 1);
    ExpectHandOut(t.list, 2000, 10);
}

TEST(TPacketList1, GrowsPastFiveAndReusesTheLowestFreedEntry)
{
    Store s;
    // Descending sequence numbers: asking for one never touches those stored before it.
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_TRUE(s.Add(6000 - 1000 * i, 100));
    EXPECT_EQ(s.list.PendingCount(), 6);
    ExpectHandOut(s.list, 5000, 100); // entry 1
    ExpectHandOut(s.list, 3000, 100); // entry 3
    EXPECT_EQ(s.list.PendingCount(), 4);

    // Each new segment overlaps the one in the entry after its expected slot, so which of
    // the two is handed out tells where it was put.
    ASSERT_TRUE(s.Add(3990, 100)); // into entry 1, ahead of (4000) in entry 2
    ASSERT_TRUE(s.Add(1990, 100)); // into entry 3, ahead of (2000) in entry 4
    EXPECT_EQ(s.list.PendingCount(), 6);
    ExpectHandOut(s.list, 4000, 90);
    ExpectHandOut(s.list, 2000, 90);
    EXPECT_EQ(s.list.PendingCount(), 4);

    // All entries in use again: the array grows once more.
    ASSERT_TRUE(s.Add(3000, 100));
    ASSERT_TRUE(s.Add(5000, 100));
    ASSERT_TRUE(s.Add(7000, 100));
    EXPECT_EQ(s.list.PendingCount(), 7);
    for (uint32_t seq : {1000u, 2000u, 3000u, 4000u, 5000u, 6000u, 7000u}) {
        if (seq == 2000 || seq == 4000)
            continue; // taken above
        ExpectHandOut(s.list, seq, 100);
    }
    EXPECT_EQ(s.list.PendingCount(), 0);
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

TEST(TPacketList1, LoopbackSizedSegmentsAnywhereInTheRingComeBackWhole)
{
    struct Case {
        uint32_t position; // ring position of the first byte
        uint32_t len;
    };
    const Case cases[] = {
        {Ring - 30000, 65483}, {Ring - 65483, 65483}, {Ring - 1, 65536}, {0, 65535}, {1000, 65483},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << " len " << c.len);
        Store s;
        const uint32_t seq = 0x40000000u + c.position;
        ASSERT_TRUE(s.Add(seq, c.len));
        ExpectHandOut(s.list, seq, c.len);
        EXPECT_TRUE(s.log.empty());
    }
}

TEST(TPacketList1, HoldsTwoMiBOfLoopbackSegmentsAndRefusesMore)
{
    // 32 segments of 65483 bytes fill all but 1696 bytes of the ring's sequence space;
    // the first starts near the ring's top and crosses both the ring's end and 2^32.
    const uint32_t len = 65483;
    const uint32_t count = 32;
    const uint32_t base = 0u - 20000;
    Store s;
    for (uint32_t i = count; i-- > 0;)
        ASSERT_TRUE(s.Add(base + i * len, len)) << "segment " << i;
    EXPECT_EQ(s.list.PendingCount(), int32_t(count));
    EXPECT_TRUE(s.log.empty());

    // One more would put two sequence numbers on one ring position.
    const uint32_t next = base + count * len;
    EXPECT_FALSE(s.Add(next, len));
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0].level, 2);

    // Once the first is handed out, its room is free again.
    ExpectHandOut(s.list, base, len);
    EXPECT_TRUE(s.Add(next, len));
    for (uint32_t i = 1; i <= count; ++i)
        ExpectHandOut(s.list, base + i * len, len);
    EXPECT_EQ(s.list.PendingCount(), 0);
    EXPECT_EQ(s.log.size(), 1u);
}

TEST(TPacketList1, RefusesWhatItCannotHoldAndKeepsStoredBytes)
{
    const uint32_t storedSeq = 0xFFFFF000u; // near the top of the ring, crossing 2^32
    const uint32_t storedLen = 60000;
    struct Case {
        const char* name;
        uint32_t seq;
        uint32_t len;
        bool accepted;
    };
    const Case cases[] = {
        {"aliases the stored start 2 MiB later", storedSeq + Ring, 10, false},
        {"its last byte aliases the stored start", storedSeq + Ring - 10, 11, false},
        {"ends on the position before the stored start", storedSeq + Ring - 10, 10, true},
        {"its first byte aliases the stored end", storedSeq + storedLen - 1 - Ring, 1, false},
        {"starts right after the stored end, a ring earlier", storedSeq + storedLen - Ring, 1, true},
        {"far away in sequence space", storedSeq + 0x80000000u, 100, false},
        {"longer than the mirror", storedSeq - 100, 65537, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        ASSERT_TRUE(s.Add(storedSeq, storedLen));
        // A marker instead of stream bytes shows whether anything was written.
        std::vector<uint8_t> marker(c.len, 0xEE);
        EXPECT_EQ(s.list.AddPacket(c.seq, marker.data(), c.len), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(s.log.empty());
            EXPECT_EQ(s.list.PendingCount(), 2);
        } else {
            ASSERT_EQ(s.log.size(), 1u);
            EXPECT_EQ(s.log[0].level, 2);
            EXPECT_NE(s.log[0].text.find("refused"), std::string::npos) << s.log[0].text;
            EXPECT_EQ(s.list.PendingCount(), 1);
        }
        ExpectHandOut(s.list, storedSeq, storedLen);
    }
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
