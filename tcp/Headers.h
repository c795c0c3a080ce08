#pragma once
// The IPv4 and TCP headers, read in place in a captured frame, and the order of sequence
// numbers. Frames carry no alignment promise, so every field is read byte-wise. Addresses
// and ports are raw network-order values.
#include <cstdint>
#include <cstring>

#include "platform/NetOrder.h"

struct TIPHeader {
    uint8_t Raw[20];

    uint8_t VersionIHL() const { return Raw[0]; }
    uint16_t TotalLength() const { return ReadWordBE(Raw + 2); }
    uint8_t Protocol() const { return Raw[9]; }
    uint32_t SourceIP() const { return Read32(12); }
    uint32_t DestIP() const { return Read32(16); }

private:
    uint32_t Read32(int at) const
    {
        uint32_t v;
        std::memcpy(&v, Raw + at, 4);
        return v;
    }
};

struct TTCPHeader {
    uint8_t Raw[20];

    uint16_t SourcePort() const { return Read16(0); }
    uint16_t DestPort() const { return Read16(2); }
    uint32_t SeqNr() const { return ReadLongBE(Raw + 4); }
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

constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;

// Serial-number order of sequence numbers (RFC 1982): they wrap at 2^32, and a comes
// before b when the signed distance from b to a is negative.
bool SeqBefore(uint32_t a, uint32_t b);
bool SeqAtOrBefore(uint32_t a, uint32_t b);
