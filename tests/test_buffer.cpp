#include "platform/Bytes.h"
#include "tcp/WindowBuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// memcmp must not see a null pointer, even for zero bytes.
bool Same(const uint8_t* a, const uint8_t* b, size_t n)
{
    return n == 0 || std::memcmp(a, b, n) == 0;
}

} // namespace

TEST(Tbuf, AppendGrowsOnlyWhenNeededAndKeepsOldBytesFirst)
{
    struct Case {
        const char* name;
        uint64_t capacity;
        uint64_t held;
        uint64_t append;
        uint64_t wantCapacity; // 0: at least held + append
    };
    const Case cases[] = {
        {"exact fit, no growth", 2000, 1500, 500, 2000},
        {"one byte over doubles", 2000, 1500, 501, 4000},
        {"empty buffer fills exactly", 40000, 0, 40000, 40000},
        {"larger than one doubling", 2000, 1500, 5000, 0},
        {"from zero capacity", 0, 0, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tbuf buf(c.capacity);
        std::vector<uint8_t> old = Pattern(c.held, 1);
        std::vector<uint8_t> add = Pattern(c.append, 99);
        buf.Append(old.data(), old.size());
        ASSERT_EQ(buf.Capacity, c.capacity);
        buf.Append(add.data(), add.size());

        ASSERT_EQ(buf.Len, c.held + c.append);
        if (c.wantCapacity)
            EXPECT_EQ(buf.Capacity, c.wantCapacity);
        else
            EXPECT_GE(buf.Capacity, c.held + c.append);
        EXPECT_TRUE(Same(buf.Data, old.data(), old.size()));
        EXPECT_TRUE(Same(buf.Data + c.held, add.data(), add.size()));
    }
}

TEST(Tbuf, SetCapacityNeverDropsHeldBytes)
{
    Tbuf buf(100);
    std::vector<uint8_t> held = Pattern(10, 5);
    buf.Append(held.data(), held.size());

    buf.SetCapacity(0);
    EXPECT_EQ(buf.Capacity, 10u);
    EXPECT_EQ(buf.Len, 10u);
    EXPECT_EQ(0, std::memcmp(buf.Data, held.data(), held.size()));

    buf.SetCapacity(5000);
    EXPECT_EQ(buf.Capacity, 5000u);
    EXPECT_EQ(buf.Len, 10u);
    EXPECT_EQ(0, std::memcmp(buf.Data, held.data(), held.size()));
}

TEST(Tbuf, AppendAfterLoweredLenOverwritesTheTail)
{
    // Owners cut a tail by lowering Len (resumed ranges); later bytes go where it was cut.
    Tbuf buf(16);
    buf.Append("abcdefgh", 8);
    buf.Len = 3;
    buf.Append("XY", 2);
    EXPECT_EQ(buf.Len, 5u);
    EXPECT_EQ(buf.Capacity, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.Data), 5), "abcXY");
}

// Every write keeps the mirror equal to the ring's first bytes, lands its bytes in order
// behind GetPointer, and leaves ring bytes it does not cover alone.
TEST(TWindowBuf, WriteReadsBackInOrderAndKeepsMirror)
{
    struct Case {
        const char* name;
        uint32_t ringBits;
        uint32_t mirror;
        uint32_t pos;
        uint32_t n;
    };
    const uint32_t big = 1u << 21;
    const Case cases[] = {
        {"1000 at 65000 wraps into the mirror", 16, 2000, 65000, 1000},
        {"ends exactly at the ring's end", 16, 2000, 65500, 36},
        {"full mirror at the last position", 16, 2000, 65535, 2000},
        {"low write refreshes the mirror", 16, 2000, 100, 50},
        {"whole mirror range", 16, 2000, 0, 2000},
        {"last mirrored byte", 16, 2000, 1999, 1},
        {"empty write below the mirror", 16, 2000, 1500, 0},
        {"middle of the ring", 16, 2000, 3000, 100},
        {"largest segment at the top of a large ring", 21, 65536, big - 1, 65536},
        {"loopback segment across a large ring's end", 21, 65536, big - 30000, 65483},
        {"loopback segment at a large ring's start", 21, 65536, 0, 65483},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWindowBuf win(c.ringBits, c.mirror);
        const uint32_t ring = win.RingSize();
        ASSERT_EQ(ring, 1u << c.ringBits);
        ASSERT_EQ(win.MirrorSize(), c.mirror);
        std::memset(win.Data, 0x5A, ring + c.mirror);

        std::vector<uint8_t> src = Pattern(c.n, 3);
        win.Write(c.pos, src.data(), c.n);

        EXPECT_EQ(win.GetPointer(c.pos), win.Data + c.pos);
        EXPECT_TRUE(Same(win.GetPointer(c.pos), src.data(), c.n));
        // The part past the ring's end is also at the ring's start.
        uint32_t wrapped = c.pos + c.n > ring ? c.pos + c.n - ring : 0;
        EXPECT_TRUE(Same(win.Data, src.data() + (c.n - wrapped), wrapped));
        // Nothing else in the ring changed.
        for (uint32_t i = 0; i < ring; ++i) {
            bool written = (i >= c.pos && i < c.pos + c.n) || i < wrapped;
            if (!written && win.Data[i] != 0x5A) {
                ADD_FAILURE() << "ring byte " << i << " changed";
                break;
            }
        }
        for (uint32_t i = 0; i < c.mirror; ++i) {
            if (win.Data[ring + i] != win.Data[i]) {
                ADD_FAILURE() << "mirror byte " << i << " differs from the ring";
                break;
            }
        }
    }
}

TEST(TWindowBuf, MirrorRefreshRunsFromThePositionToItsEnd)
{
    // The ring's start holds bytes put there directly (not through Write), so only a
    // refresh makes the mirror match them.
    struct Case {
        uint32_t pos;
        uint32_t n;
    };
    const Case cases[] = {{100, 50}, {1500, 0}, {1999, 1}, {2000, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " n " << c.n);
        TWindowBuf win;
        for (uint32_t i = 0; i < 65536; ++i)
            win.Data[i] = static_cast<uint8_t>(i * 13 + 1);
        std::memset(win.Data + 65536, 0xEE, 2000);

        std::vector<uint8_t> src = Pattern(c.n, 77);
        win.Write(c.pos, src.data(), c.n);

        for (uint32_t i = 0; i < 2000; ++i) {
            uint8_t want = i >= c.pos ? win.Data[i] : 0xEE;
            if (win.Data[65536 + i] != want) {
                ADD_FAILURE() << "mirror byte " << i;
                break;
            }
        }
    }
}

TEST(TWindowBuf, SequenceNumbersSixtyFourKiBApartShareBytes)
{
    TWindowBuf win;
    const uint32_t n = 0xABCD1234;
    EXPECT_EQ(win.GetPointer(n), win.GetPointer(n + 65536));
    EXPECT_EQ(win.GetPointer(n), win.GetPointer(n + 3 * 65536));
    EXPECT_EQ(win.GetPointer(n), win.Data + 0x1234);

    std::vector<uint8_t> src = Pattern(1000, 9);
    const uint32_t top = 0x7FFF0000u + 65000; // low 16 bits 65000
    win.Write(top + 65536, src.data(), src.size());
    EXPECT_EQ(0, std::memcmp(win.GetPointer(top), src.data(), src.size()));
}
