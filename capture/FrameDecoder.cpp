#include "capture/FrameDecoder.h"

#include "platform/NetOrder.h"

namespace {

// Link-layer types as pcap_datalink reports them.
constexpr int32_t DltNull = 0;
constexpr int32_t DltEthernet = 1;
constexpr int32_t DltRaw = 12;
constexpr int32_t DltRawLinktype = 101;
constexpr int32_t DltLoop = 108;
constexpr int32_t DltLinuxSll = 113;
constexpr int32_t DltIPv4 = 228;
constexpr int32_t DltIPv6 = 229;
constexpr int32_t DltLinuxSll2 = 276;

constexpr uint16_t EtherTypeIPv4 = 0x0800;
constexpr uint16_t EtherTypeIPv6 = 0x86DD;

constexpr uint8_t ProtocolTCP = 6;
// The IPv6 extension headers walked on the way to TCP.
constexpr uint8_t HopByHopOptions = 0;
constexpr uint8_t Routing = 43;
constexpr uint8_t Fragment = 44;
constexpr uint8_t DestinationOptions = 60;

// The IP version an Ethernet type names; 0 for anything else.
uint8_t VersionOfEtherType(uint16_t type)
{
    return type == EtherTypeIPv4 ? 4 : type == EtherTypeIPv6 ? 6 : 0;
}

TLinkHeader Link(int32_t length, uint8_t version)
{
    return version ? TLinkHeader{length, version} : TLinkHeader{};
}

// The address family in front of a BSD loopback frame is written in the byte order of the
// machine that captured it (network order for DLT_LOOP); the family numbers are small, so
// the order that gives a small value is the right one. IPv6 has a different number on
// each system: 10 Linux, 24 OpenBSD and NetBSD, 28 FreeBSD, 30 macOS.
uint8_t VersionOfLoopbackFamily(const uint8_t* p)
{
    uint32_t family = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (family > 0xFFFF)
        family = ReadLongBE(p);
    switch (family) {
    case 2:
        return 4;
    case 10:
    case 24:
    case 28:
    case 30:
        return 6;
    default:
        return 0;
    }
}

// The TCP header and payload in the bytes [tcpStart, end) of a datagram, of which those
// before kept were captured (kept is end unless the snapshot length cut the frame).
bool DecodeTCP(const uint8_t* tcpStart, const uint8_t* end, const uint8_t* kept, TSegment& segment)
{
    int64_t s = end - tcpStart;
    // The data offset byte and the 20-byte TCP header must be inside the datagram.
    if (s < 20 || kept - tcpStart < 20)
        return false;
    const auto* tcp = reinterpret_cast<const TTCPHeader*>(tcpStart);
    int64_t d = tcp->DataOffset() >> 4;
    if (d < 5)
        return false;
    int64_t p = s - d * 4;
    if (p < 0 || kept - tcpStart < d * 4)
        return false;
    segment.TCP = tcp;
    segment.Payload = tcpStart + d * 4;
    segment.PayloadLen = static_cast<uint32_t>(kept - segment.Payload);
    segment.CutLen = static_cast<uint32_t>(end - kept);
    return true;
}

// How much of a datagram of length bytes from ipStart was captured: r bytes from the IP header
// on, of a frame the snapshot length cut by cut bytes. nullptr when the datagram's length
// runs past what the frame held on the wire.
const uint8_t* KeptEnd(const uint8_t* ipStart, int64_t length, int64_t r, int64_t cut)
{
    if (length <= r)
        return ipStart + length;
    return length - r <= cut ? ipStart + r : nullptr;
}

// r is the number of captured bytes from the IP header on, cut those of the frame that the
// snapshot length left out.
bool DecodeIPv4(const uint8_t* ipStart, int64_t r, int64_t cut, TSegment& segment)
{
    // The datagram must lie within the frame, and both fixed headers within it.
    if (r < 20)
        return false;
    const auto* ip = reinterpret_cast<const TIPHeader*>(ipStart);
    int64_t t = ip->TotalLength();
    const uint8_t* kept = KeptEnd(ipStart, t, r, cut);
    if (!kept)
        return false;
    int64_t ihl = ip->VersionIHL() & 0x0F;
    if (ihl < 5)
        return false;
    int64_t s = t - ihl * 4;
    if (s <= 0)
        return false;
    if (ip->Protocol() != ProtocolTCP)
        return false;
    // Only a whole datagram holds a TCP segment that can be read: a later fragment has no
    // TCP header, and a first one with more fragments to come carries part of the payload.
    if (ip->FragmentField() & 0x3FFF)
        return false;
    segment.IP = ipStart;
    segment.SourceIP = ip->SourceIP();
    segment.DestIP = ip->DestIP();
    return DecodeTCP(ipStart + ihl * 4, ipStart + t, kept, segment);
}

bool DecodeIPv6(const uint8_t* ipStart, int64_t r, int64_t cut, TSegment& segment)
{
    if (r < 40)
        return false;
    const auto* ip = reinterpret_cast<const TIPv6Header*>(ipStart);
    // The payload length counts everything after the fixed header; 0 would announce a
    // jumbogram, which no link the decoder reads can carry.
    int64_t length = ip->PayloadLength();
    const uint8_t* kept = KeptEnd(ipStart, 40 + length, r, cut);
    if (length == 0 || !kept)
        return false;
    const uint8_t* at = ipStart + 40;
    const uint8_t* end = at + length;
    uint8_t next = ip->NextHeader();
    while (next != ProtocolTCP) {
        // Every extension header walked here is at least 8 bytes long, and read only where
        // it was captured.
        if (kept - at < 8)
            return false;
        switch (next) {
        case HopByHopOptions:
        case Routing:
        case DestinationOptions: {
            int64_t size = (at[1] + 1) * 8;
            if (size > kept - at)
                return false;
            next = at[0];
            at += size;
            break;
        }
        case Fragment:
            // As for IPv4: only offset 0 without more fragments (an atomic fragment) is whole.
            if (ReadWordBE(at + 2) & 0xFFF9)
                return false;
            next = at[0];
            at += 8;
            break;
        default:
            return false;
        }
    }
    segment.IP = ipStart;
    segment.SourceIP = ip->SourceIP();
    segment.DestIP = ip->DestIP();
    return DecodeTCP(at, end, kept, segment);
}

} // namespace

bool LinkTypeSupported(int32_t linkType)
{
    switch (linkType) {
    case -1:
    case DltEthernet:
    case DltLinuxSll:
    case DltLinuxSll2:
    case DltRaw:
    case DltRawLinktype:
    case DltIPv4:
    case DltIPv6:
    case DltNull:
    case DltLoop:
        return true;
    default:
        return false;
    }
}

TLinkHeader ReadLinkHeader(int32_t linkType, const uint8_t* frame, uint32_t caplen)
{
    switch (linkType) {
    case -1:
        return {static_cast<int32_t>(LinkHeaderSize), 0};
    case DltEthernet: {
        // Up to two 802.1Q / 802.1ad tags sit between the addresses and the type field.
        uint32_t offset = 12;
        for (int tags = 0; tags <= 2; ++tags) {
            if (caplen < offset + 2)
                return {};
            uint16_t type = ReadWordBE(frame + offset);
            if (type != 0x8100 && type != 0x88A8)
                return Link(static_cast<int32_t>(offset + 2), VersionOfEtherType(type));
            offset += 4;
        }
        return {};
    }
    case DltLinuxSll:
        if (caplen < 16)
            return {};
        return Link(16, VersionOfEtherType(ReadWordBE(frame + 14)));
    case DltLinuxSll2:
        if (caplen < 20)
            return {};
        return Link(20, VersionOfEtherType(ReadWordBE(frame)));
    case DltRaw:
    case DltRawLinktype:
        return {0, 0};
    case DltIPv4:
        return {0, 4};
    case DltIPv6:
        return {0, 6};
    case DltNull:
    case DltLoop:
        if (caplen < 4)
            return {};
        return Link(4, VersionOfLoopbackFamily(frame));
    default:
        return {};
    }
}

bool DecodeFrame(const uint8_t* frame, uint32_t caplen, uint32_t linkHeaderSize, TSegment& segment,
                 uint8_t ipVersion, uint32_t wireLen)
{
    const int64_t cut = wireLen > caplen ? static_cast<int64_t>(wireLen) - caplen : 0;
    int64_t r = static_cast<int64_t>(caplen) - linkHeaderSize;
    if (r < 1)
        return false;
    const uint8_t* ipStart = frame + linkHeaderSize;
    uint8_t version = ipStart[0] >> 4;
    if (ipVersion != 0 && version != ipVersion)
        return false;
    if (version == 4)
        return DecodeIPv4(ipStart, r, cut, segment);
    if (version == 6)
        return DecodeIPv6(ipStart, r, cut, segment);
    return false;
}
