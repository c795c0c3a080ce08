// The frame decoder: which frames reach the log and the dispatch, with which payload.
#include <gtest/gtest.h>

#include "FrameBuilder.h"

namespace {

struct TDecoderCase {
    const char* Name;
    TFrameSpec Spec;
    int CaplenDelta;          // captured bytes relative to the built frame
    bool Passes;
    uint32_t PayloadLen;
    size_t PayloadOffset;     // from the frame start
};

TFrameSpec With(std::string payload)
{
    TFrameSpec s;
    s.Payload = std::move(payload);
    return s;
}

std::vector<TDecoderCase> Cases()
{
    std::vector<TDecoderCase> c;
    c.push_back({"plain segment", With("hello"), 0, true, 5, 54});
    c.push_back({"pure ack", With(""), 0, true, 0, 54});
    {
        TFrameSpec s = With("hello");
        c.push_back({"truncated datagram", s, -1, false, 0, 0});
    }
    {
        TFrameSpec s = With("ab");
        s.MinFrameSize = 60; // 56 bytes of frame filled up to 60
        c.push_back({"ethernet padding", s, 0, true, 2, 54});
    }
    {
        TFrameSpec s = With("xyz");
        s.IHL = 7;
        c.push_back({"ip options", s, 0, true, 3, 14 + 28 + 20});
    }
    {
        TFrameSpec s = With("xyz");
        s.DataOffset = 8;
        c.push_back({"tcp options", s, 0, true, 3, 14 + 20 + 32});
    }
    {
        TFrameSpec s = With("data");
        s.EtherType = 0x86DD;
        s.Version = 6;
        c.push_back({"ipv6", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = With("");
        s.EtherType = 0x0806;
        s.Version = 0;
        c.push_back({"arp", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = With("udp payload");
        s.Protocol = 17;
        c.push_back({"udp", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = With("data");
        s.IHL = 4;
        c.push_back({"ihl below 5", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = With("data");
        s.DataOffset = 4;
        c.push_back({"data offset below 5", s, 0, false, 0, 0});
    }
    {
        // The TCP header claims more bytes than the datagram holds.
        TFrameSpec s = With("");
        s.DataOffset = 6;
        s.TotalLengthDelta = -4;
        c.push_back({"negative payload", s, 0, false, 0, 0});
    }
    {
        // Fragment offset 185 (1480 bytes): its data is read as if it began with a TCP header.
        TFrameSpec s = With("fragment");
        s.FragmentField = 185;
        c.push_back({"non-first fragment", s, 0, true, 8, 54});
    }
    {
        TFrameSpec s = With("");
        s.TotalLengthDelta = -21; // leaves a datagram of 19 bytes
        c.push_back({"datagram without room for tcp", s, 0, false, 0, 0});
    }
    return c;
}

} // namespace

TEST(Decoder, FramesTable)
{
    for (const TDecoderCase& tc : Cases()) {
        SCOPED_TRACE(tc.Name);
        std::vector<uint8_t> frame = BuildFrame(tc.Spec);
        uint32_t caplen = static_cast<uint32_t>(static_cast<int>(frame.size()) + tc.CaplenDelta);
        TSegment seg;
        bool passes = DecodeFrame(frame.data(), caplen, LinkHeaderSize, seg);
        EXPECT_EQ(passes, tc.Passes);
        if (passes && tc.Passes) {
            EXPECT_EQ(seg.PayloadLen, tc.PayloadLen);
            EXPECT_EQ(seg.Payload - frame.data(), static_cast<ptrdiff_t>(tc.PayloadOffset));
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(seg.IP) - frame.data(), 14);
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(seg.TCP) - frame.data(), 14 + tc.Spec.IHL * 4);
        }
    }
}

TEST(Decoder, NeverReadsBeyondCaplen)
{
    // Every prefix of a valid frame, copied to a buffer of exactly that size so that the
    // address sanitizer sees any read past it.
    TFrameSpec s = With("payload bytes");
    s.IHL = 6;
    s.DataOffset = 7;
    std::vector<uint8_t> frame = BuildFrame(s);
    for (size_t len = 0; len <= frame.size(); ++len) {
        std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<long>(len));
        cut.shrink_to_fit();
        TSegment seg;
        bool passes = DecodeFrame(cut.data(), static_cast<uint32_t>(len), LinkHeaderSize, seg);
        EXPECT_EQ(passes, len == frame.size()) << len;
    }
}

TEST(Decoder, LinkHeaderLengths)
{
    std::vector<uint8_t> eth(64, 0);
    eth[12] = 0x08;
    EXPECT_EQ(LinkHeaderLength(1, eth.data(), 64), 14);
    eth[12] = 0x81; // one 802.1Q tag
    eth[16] = 0x08;
    EXPECT_EQ(LinkHeaderLength(1, eth.data(), 64), 18);
    eth[12] = 0x88; // 802.1ad outer tag, 802.1Q inner tag
    eth[13] = 0xA8;
    eth[16] = 0x81;
    eth[17] = 0x00;
    eth[20] = 0x08;
    EXPECT_EQ(LinkHeaderLength(1, eth.data(), 64), 22);
    EXPECT_EQ(LinkHeaderLength(1, eth.data(), 15), -1);
    EXPECT_EQ(LinkHeaderLength(-1, eth.data(), 64), 14);
    EXPECT_EQ(LinkHeaderLength(113, eth.data(), 64), 16);
    EXPECT_EQ(LinkHeaderLength(276, eth.data(), 64), 20);
    EXPECT_EQ(LinkHeaderLength(12, eth.data(), 64), 0);
    EXPECT_EQ(LinkHeaderLength(101, eth.data(), 64), 0);
    EXPECT_EQ(LinkHeaderLength(0, eth.data(), 64), 4);
    EXPECT_EQ(LinkHeaderLength(147, eth.data(), 64), -1);
    EXPECT_FALSE(LinkTypeSupported(147));
}
