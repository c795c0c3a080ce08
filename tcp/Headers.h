#pragma once
// The IPv4, IPv6 and TCP headers, read in place in a captured frame, the decoded segment,
// and the order of sequence numbers. Frames carry no alignment promise, so every field is
// read byte-wise. Ports are raw network-order values.
#include <cstdint>
#include <cstring>

#include "platform/NetOrder.h"

struct TIPHeader {
    uint8_t Raw[20];

    uint8_t VersionIHL() const { return Raw[0]; }
    uint16_t TotalLength() const { return ReadWordBE(Raw + 2); }
    uint16_t FragmentField() const { return ReadWordBE(Raw + 6); } // flags and fragment offset
    uint8_t Protocol() const { return Raw[9]; }
    TIPAddress SourceIP() const { return TIPAddress::FromIPv4(Raw + 12); }
    TIPAddress DestIP() const { return TIPAddress::FromIPv4(Raw + 16); }
};

// The fixed IPv6 header; extension headers may follow it before the TCP header.
struct TIPv6Header {
    uint8_t Raw[40];

    uint16_t PayloadLength() const { return ReadWordBE(Raw + 4); } // everything after these 40 bytes
    uint8_t NextHeader() const { return Raw[6]; }
    TIPAddress SourceIP() const { return TIPAddress::FromIPv6(Raw + 8); }
    TIPAddress DestIP() const { return TIPAddress::FromIPv6(Raw + 24); }
};

struct TTCPHeader {
    uint8_t Raw[20];

    uint16_t SourcePort() const { return Read16(0); }
    uint16_t DestPort() const { return Read16(2); }
    uint32_t SeqNr() const { return ReadLongBE(Raw + 4); }
    uint32_t AckNr() const { return ReadLongBE(Raw + 8); }
    uint8_t DataOffset() const { return Raw[12]; }
    uint8_t Flags() const { return Raw[13]; }
    uint16_t Window() const { return ReadWordBE(Raw + 14); }

private:
    uint16_t Read16(int at) const
    {
        uint16_t v;
        std::memcpy(&v, Raw + at, 2);
        return v;
    }
};

// One decoded TCP segment of either IP family. The pointers lie in the captured frame and
// are valid only while the frame is handled.
struct TSegment {
    const uint8_t* IP = nullptr; // the IPv4 or IPv6 header, for the raw log
    TIPAddress SourceIP;
    TIPAddress DestIP;
    const TTCPHeader* TCP = nullptr;
    const uint8_t* Payload = nullptr;
    uint32_t PayloadLen = 0; // the payload bytes captured
    // Payload bytes after those that the capture did not keep: its snapshot length cut the
    // frame.
    uint32_t CutLen = 0;
};

constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_ACK = 0x10;

// The sequence number of a segment's first payload byte: a SYN takes one number before it
// (a Fast Open SYN carries data).
uint32_t PayloadSeq(const TTCPHeader& TCP);

// Serial-number order of sequence numbers (RFC 1982): they wrap at 2^32, and a comes
// before b when the signed distance from b to a is negative.
bool SeqBefore(uint32_t a, uint32_t b);
bool SeqAtOrBefore(uint32_t a, uint32_t b);
