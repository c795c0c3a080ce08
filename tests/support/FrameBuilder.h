#pragma once
// Builds captured frames (Ethernet, IPv4, TCP) and capture files for the tests.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/SniffThread.h"

struct TFrameSpec {
    uint16_t EtherType = 0x0800;
    uint8_t Version = 4;
    uint8_t IHL = 5;            // IP header length in words; options are zero bytes
    uint8_t Protocol = 6;
    int TotalLengthDelta = 0;   // added to the true IP total length
    uint16_t FragmentField = 0; // flags and fragment offset
    std::string SrcIP = "10.0.0.1";
    std::string DstIP = "10.0.0.2";
    uint16_t SrcPort = 40000;
    uint16_t DstPort = 80;
    uint32_t Seq = 1000;
    uint8_t Flags = 0x18;       // PSH ACK
    uint8_t DataOffset = 5;     // TCP header length in words; options are NOPs
    uint16_t Window = 512;
    std::string Payload;
    size_t MinFrameSize = 0;    // Ethernet fills short frames up to this size with zeros
};

std::vector<uint8_t> BuildFrame(const TFrameSpec& spec);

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

// Writes a classic pcap file (microsecond time stamps).
struct TPcapRecord {
    int64_t Seconds = 0;
    int32_t Micros = 0;
    std::vector<uint8_t> Frame;
};
void WritePcapFile(const std::string& fileName, const std::vector<TPcapRecord>& records, uint32_t linkType = 1,
                   uint32_t snapLen = 262144);

std::string ReadWholeFile(const std::string& fileName);
void WriteWholeFile(const std::string& fileName, const std::string& data);
// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir(const std::string& tag);
