#pragma once
// Builds captured frames (Ethernet, IPv4 or IPv6, TCP) and capture files for the tests.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/SniffThread.h"

// An IPv6 extension header between the fixed header and TCP.
struct TExtensionHeader {
    uint8_t Type;               // 0 hop-by-hop, 43 routing, 44 fragment, 60 destination options, ...
    uint8_t LengthUnits = 0;    // its length field: 8-byte units after the first 8 (not for 44)
    uint16_t FragmentField = 0; // for 44: offset in 8-byte units << 3 | more-fragments bit
};

struct TFrameSpec {
    uint16_t EtherType = 0;     // 0: the type of the IP version (0x0800, 0x86DD)
    uint8_t Version = 4;        // 6 builds an IPv6 header, anything else the IPv4 layout
    uint8_t IHL = 5;            // IPv4 header length in words; options are zero bytes
    uint8_t Protocol = 6;       // for IPv6 the next header after the last extension header
    int TotalLengthDelta = 0;   // added to the true IPv4 total length or IPv6 payload length
    uint16_t FragmentField = 0; // IPv4 flags and fragment offset
    std::vector<TExtensionHeader> Extensions; // IPv6 only, in this order
    std::string SrcIP = "10.0.0.1"; // IPv6 text when Version is 6
    std::string DstIP = "10.0.0.2";
    uint16_t SrcPort = 40000;
    uint16_t DstPort = 80;
    uint32_t Seq = 1000;
    uint32_t Ack = 1;
    uint8_t Flags = 0x18;       // PSH ACK
    uint8_t DataOffset = 5;     // TCP header length in words; options are NOPs
    uint16_t Window = 512;
    std::string Payload;
    size_t MinFrameSize = 0;    // Ethernet fills short frames up to this size with zeros
};

std::vector<uint8_t> BuildFrame(const TFrameSpec& spec);
// Where the TCP header of a frame built from spec begins (its IP header begins at 14).
size_t TCPOffset(const TFrameSpec& spec);
// spec with IPv6 addresses (2001:db8::1 and 2001:db8::2 unless given).
TFrameSpec IPv6Spec(TFrameSpec spec = {}, const std::string& src = "2001:db8::1",
                    const std::string& dst = "2001:db8::2");

// A frame with its decoded segment, ready for DispatchSegment.
struct TBuiltSegment {
    std::vector<uint8_t> Frame;
    TSegment Segment;
};
TBuiltSegment BuildSegment(const TFrameSpec& spec);

// A client and a server talking over one TCP connection, with their own sequence numbers.
struct TTcpTalk {
    TFrameSpec Client;   // client-to-server template
    uint32_t ClientSeq = 1000;
    uint32_t ServerSeq = 5000;

    TFrameSpec Syn() const;
    TFrameSpec FromClient(const std::string& payload, uint8_t flags = 0x18) const;
    TFrameSpec FromServer(const std::string& payload, uint32_t seq, uint8_t flags = 0x18) const;
};

// Writes a classic pcap file (microsecond time stamps). A frame longer than snapLen is cut
// to it, its wire length kept, as a capture with that snapshot length records it.
struct TPcapRecord {
    int64_t Seconds = 0;
    int32_t Micros = 0;
    std::vector<uint8_t> Frame;
};
void WritePcapFile(const std::string& fileName, const std::vector<TPcapRecord>& records, uint32_t linkType = 1,
                   uint32_t snapLen = 262144);

std::string ReadWholeFile(const std::string& fileName);
// size bytes that look random, the same for the same seed: bodies that no coding shrinks.
std::string RandomBytes(size_t size, uint64_t seed);
void WriteWholeFile(const std::string& fileName, const std::string& data);
// A fresh empty directory under the system's temporary directory, removed with what it holds
// when the test program ends.
std::string MakeTempDir(const std::string& tag);
