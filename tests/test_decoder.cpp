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
        // Fragment offset 185 (1480 bytes): its data does not begin with a TCP header.
        TFrameSpec s = With("fragment");
        s.FragmentField = 185;
        c.push_back({"non-first fragment", s, 0, false, 0, 0});
    }
    {
        // More fragments to come: this one holds only the start of the segment.
        TFrameSpec s = With("fragment");
        s.FragmentField = 0x2000;
        c.push_back({"first fragment of several", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = With("whole");
        s.FragmentField = 0x4000; // don't fragment
        c.push_back({"don't-fragment flag", s, 0, true, 5, 54});
    }
    {
        TFrameSpec s = With("");
        s.TotalLengthDelta = -21; // leaves a datagram of 19 bytes
        c.push_back({"datagram without room for tcp", s, 0, false, 0, 0});
    }
    return c;
}

// IPv6 rows: the fixed header is 40 bytes, extension headers lie between it and TCP.
std::vector<TDecoderCase> IPv6Cases()
{
    const TExtensionHeader hopByHop {0, 0}, routing {43, 2}, destination {60, 1};
    auto v6 = [](std::string payload, std::vector<TExtensionHeader> extensions = {}) {
        TFrameSpec s = IPv6Spec(With(std::move(payload)));
        s.Extensions = std::move(extensions);
        return s;
    };
    auto fragment = [](uint16_t offset, bool more) { return TExtensionHeader {44, 0, uint16_t(offset << 3 | more)}; };
    std::vector<TDecoderCase> c;
    c.push_back({"ipv6 plain", v6("hello"), 0, true, 5, 14 + 40 + 20});
    c.push_back({"ipv6 pure ack", v6(""), 0, true, 0, 14 + 40 + 20});
    c.push_back({"ipv6 truncated", v6("hello"), -1, false, 0, 0});
    c.push_back({"ipv6 hop-by-hop", v6("hop", {hopByHop}), 0, true, 3, 14 + 40 + 8 + 20});
    c.push_back({"ipv6 routing", v6("route", {routing}), 0, true, 5, 14 + 40 + 24 + 20});
    c.push_back({"ipv6 destination options", v6("dst", {destination}), 0, true, 3, 14 + 40 + 16 + 20});
    c.push_back({"ipv6 atomic fragment", v6("frag", {fragment(0, false)}), 0, true, 4, 14 + 40 + 8 + 20});
    c.push_back({"ipv6 every extension", v6("all", {hopByHop, destination, routing, fragment(0, false), destination}),
                 0, true, 3, 14 + 40 + 8 + 16 + 24 + 8 + 16 + 20});
    c.push_back({"ipv6 non-first fragment", v6("later", {fragment(185, false)}), 0, false, 0, 0});
    c.push_back({"ipv6 last fragment", v6("last", {fragment(185, true)}), 0, false, 0, 0});
    c.push_back({"ipv6 first fragment of several", v6("first", {fragment(0, true)}), 0, false, 0, 0});
    c.push_back({"ipv6 authentication header", v6("ah", {{51, 1}}), 0, false, 0, 0});
    {
        TFrameSpec s = v6("udp payload");
        s.Protocol = 17;
        c.push_back({"ipv6 udp", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = v6("x", {hopByHop});
        s.Protocol = 59; // no next header
        c.push_back({"ipv6 no next header", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = v6("xyz");
        s.DataOffset = 8;
        c.push_back({"ipv6 tcp options", s, 0, true, 3, 14 + 40 + 32});
    }
    {
        TFrameSpec s = v6("ab");
        s.MinFrameSize = 90; // link padding after the datagram is not payload
        c.push_back({"ipv6 padding", s, 0, true, 2, 14 + 40 + 20});
    }
    {
        TFrameSpec s = v6("hello");
        s.TotalLengthDelta = -2; // the payload length, not the captured length, ends the payload
        c.push_back({"ipv6 payload length short of the frame", s, 0, true, 3, 14 + 40 + 20});
    }
    {
        TFrameSpec s = v6("hello");
        s.TotalLengthDelta = 1;
        c.push_back({"ipv6 payload length beyond the capture", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = v6("");
        s.TotalLengthDelta = -20; // announces a jumbogram
        c.push_back({"ipv6 payload length 0", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = v6("");
        s.TotalLengthDelta = -1; // TCP header one byte short
        c.push_back({"ipv6 payload length without room for tcp", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = v6("0123456789", {routing});
        s.TotalLengthDelta = -(20 + 10 + 1); // the routing header runs past the payload length
        c.push_back({"ipv6 extension beyond payload length", s, 0, false, 0, 0});
    }
    {
        TFrameSpec s = v6("data");
        s.DataOffset = 4;
        c.push_back({"ipv6 data offset below 5", s, 0, false, 0, 0});
    }
    return c;
}

} // namespace

TEST(Decoder, FramesTable)
{
    std::vector<TDecoderCase> cases = Cases();
    for (const TDecoderCase& c : IPv6Cases())
        cases.push_back(c);
    for (const TDecoderCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        std::vector<uint8_t> frame = BuildFrame(tc.Spec);
        uint32_t caplen = static_cast<uint32_t>(static_cast<int>(frame.size()) + tc.CaplenDelta);
        TSegment seg;
        bool passes = DecodeFrame(frame.data(), caplen, LinkHeaderSize, seg);
        EXPECT_EQ(passes, tc.Passes);
        if (passes && tc.Passes) {
            EXPECT_EQ(seg.PayloadLen, tc.PayloadLen);
            EXPECT_EQ(seg.Payload - frame.data(), static_cast<ptrdiff_t>(tc.PayloadOffset));
            EXPECT_EQ(seg.IP - frame.data(), 14);
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(seg.TCP) - frame.data(),
                      static_cast<ptrdiff_t>(TCPOffset(tc.Spec)));
            EXPECT_EQ(IPToStr(seg.SourceIP), tc.Spec.SrcIP);
            EXPECT_EQ(IPToStr(seg.DestIP), tc.Spec.DstIP);
        }
    }
}

TEST(Decoder, VersionNamedByTheLinkMustMatchTheDatagram)
{
    std::vector<uint8_t> v4 = BuildFrame(With("four"));
    std::vector<uint8_t> v6 = BuildFrame(IPv6Spec(With("six")));
    TSegment seg;
    const auto size = [](const std::vector<uint8_t>& f) { return static_cast<uint32_t>(f.size()); };
    EXPECT_TRUE(DecodeFrame(v4.data(), size(v4), LinkHeaderSize, seg, 4));
    EXPECT_FALSE(DecodeFrame(v4.data(), size(v4), LinkHeaderSize, seg, 6));
    EXPECT_TRUE(DecodeFrame(v6.data(), size(v6), LinkHeaderSize, seg, 6));
    EXPECT_FALSE(DecodeFrame(v6.data(), size(v6), LinkHeaderSize, seg, 4));
    EXPECT_TRUE(DecodeFrame(v6.data(), size(v6), LinkHeaderSize, seg, 0)) << "0 takes the version nibble";
}

// Every prefix of a valid frame, copied to a buffer of exactly that size so that the address
// sanitizer sees any read past it. Taken as the whole frame, only the full one passes. Taken as
// a frame the capture's snapshot length cut, it keeps its segment when its IP and TCP headers
// were captured: the payload it holds, and how much of it is missing.
TEST(Decoder, NeverReadsBeyondCaplenAndKeepsCutFramesWithTheirHeaders)
{
    TFrameSpec v4 = With("payload bytes");
    v4.IHL = 6;
    v4.DataOffset = 7;
    TFrameSpec v6 = IPv6Spec(v4);
    v6.Extensions = {{0, 1}, {44, 0, 0}, {60, 0}};
    for (const TFrameSpec& s : {v4, v6}) {
        std::vector<uint8_t> frame = BuildFrame(s);
        const uint32_t wire = static_cast<uint32_t>(frame.size());
        TSegment whole;
        ASSERT_TRUE(DecodeFrame(frame.data(), wire, LinkHeaderSize, whole));
        const size_t payloadAt = static_cast<size_t>(whole.Payload - frame.data());
        for (size_t len = 0; len <= frame.size(); ++len) {
            SCOPED_TRACE("IPv" + std::to_string(s.Version) + " cut at " + std::to_string(len));
            std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<long>(len));
            cut.shrink_to_fit();
            TSegment seg;
            EXPECT_EQ(DecodeFrame(cut.data(), static_cast<uint32_t>(len), LinkHeaderSize, seg), len == frame.size());
            const bool passes = DecodeFrame(cut.data(), static_cast<uint32_t>(len), LinkHeaderSize, seg, 0, wire);
            ASSERT_EQ(passes, len >= payloadAt);
            if (passes) {
                EXPECT_EQ(seg.PayloadLen, len - payloadAt);
                EXPECT_EQ(seg.CutLen, wire - len);
            }
        }
        // A datagram that claims more than the frame had on the wire is no cut, but a broken
        // length.
        TSegment seg;
        EXPECT_FALSE(DecodeFrame(frame.data(), wire - 3, LinkHeaderSize, seg, 0, wire - 1));
    }
}

TEST(Decoder, LinkHeaders)
{
    // Link headers: the bytes in front of the IP header and the IP version they name.
    auto bytes = [](std::initializer_list<std::pair<size_t, uint8_t>> set) {
        std::vector<uint8_t> f(64, 0);
        for (auto [at, value] : set)
            f[at] = value;
        return f;
    };
    struct TCase {
        const char* Name;
        int32_t LinkType;
        std::vector<uint8_t> Frame;
        uint32_t Caplen;
        int32_t Length;
        uint8_t Version;
    } cases[] = {
        {"ethernet ipv4", 1, bytes({{12, 0x08}}), 64, 14, 4},
        {"ethernet ipv6", 1, bytes({{12, 0x86}, {13, 0xDD}}), 64, 14, 6},
        {"ethernet 802.1Q ipv6", 1, bytes({{12, 0x81}, {16, 0x86}, {17, 0xDD}}), 64, 18, 6},
        {"ethernet 802.1ad + 802.1Q ipv4", 1, bytes({{12, 0x88}, {13, 0xA8}, {16, 0x81}, {20, 0x08}}), 64, 22, 4},
        {"ethernet 802.1ad + 802.1Q ipv6", 1, bytes({{12, 0x88}, {13, 0xA8}, {16, 0x81}, {20, 0x86}, {21, 0xDD}}), 64,
         22, 6},
        {"ethernet three tags", 1, bytes({{12, 0x81}, {16, 0x81}, {20, 0x81}, {24, 0x08}}), 64, -1, 0},
        {"ethernet arp", 1, bytes({{12, 0x08}, {13, 0x06}}), 64, -1, 0},
        {"ethernet cut in the type", 1, bytes({{12, 0x08}}), 13, -1, 0},
        {"unknown link: 14 bytes unread", -1, bytes({}), 64, 14, 0},
        {"linux cooked ipv4", 113, bytes({{14, 0x08}}), 64, 16, 4},
        {"linux cooked ipv6", 113, bytes({{14, 0x86}, {15, 0xDD}}), 64, 16, 6},
        {"linux cooked arp", 113, bytes({{14, 0x08}, {15, 0x06}}), 64, -1, 0},
        {"linux cooked cut", 113, bytes({{14, 0x08}}), 15, -1, 0},
        {"linux cooked v2 ipv4", 276, bytes({{0, 0x08}}), 64, 20, 4},
        {"linux cooked v2 ipv6", 276, bytes({{0, 0x86}, {1, 0xDD}}), 64, 20, 6},
        {"linux cooked v2 cut", 276, bytes({{0, 0x08}}), 19, -1, 0},
        {"raw ip", 12, bytes({}), 64, 0, 0},
        {"raw ip (101)", 101, bytes({}), 64, 0, 0},
        {"ipv4 link", 228, bytes({}), 64, 0, 4},
        {"ipv6 link", 229, bytes({}), 64, 0, 6},
        {"bsd loopback AF_INET little-endian", 0, bytes({{0, 2}}), 64, 4, 4},
        {"bsd loopback AF_INET big-endian", 0, bytes({{3, 2}}), 64, 4, 4},
        {"bsd loopback AF_INET6 10", 0, bytes({{0, 10}}), 64, 4, 6},
        {"bsd loopback AF_INET6 24", 0, bytes({{0, 24}}), 64, 4, 6},
        {"bsd loopback AF_INET6 28 big-endian", 0, bytes({{3, 28}}), 64, 4, 6},
        {"bsd loopback AF_INET6 30", 0, bytes({{0, 30}}), 64, 4, 6},
        {"openbsd loop AF_INET6 24", 108, bytes({{3, 24}}), 64, 4, 6},
        {"bsd loopback other family", 0, bytes({{0, 7}}), 64, -1, 0},
        {"bsd loopback cut", 0, bytes({{0, 2}}), 3, -1, 0},
        {"802.11", 105, bytes({}), 64, -1, 0},
    };
    for (const TCase& c : cases) {
        TLinkHeader link = ReadLinkHeader(c.LinkType, c.Frame.data(), c.Caplen);
        EXPECT_EQ(link.Length, c.Length) << c.Name;
        if (c.Length >= 0) {
            EXPECT_EQ(link.IPVersion, c.Version) << c.Name;
        }
        EXPECT_EQ(LinkTypeSupported(c.LinkType), c.LinkType != 105) << c.Name;
    }
}
