#pragma once
// Network byte order: big-endian fields read from unaligned bytes, and raw network-order
// values (as they stand in the headers) turned into text and numbers.
#include <cstdint>
#include <string>

// Unsigned big-endian 16 and 32 bits.
uint16_t ReadWordBE(const uint8_t* p);
uint32_t ReadLongBE(const uint8_t* p);

// A raw network-order port as a number.
uint16_t HostPort(uint16_t rawPort);

// An IPv4 or IPv6 address, 16 bytes in network order. An IPv4 address is held in its
// IPv4-mapped form (::ffff:a.b.c.d), so that both families share one key and one compare.
struct TIPAddress {
    uint8_t Bytes[16] = {};

    // From the 4 or 16 address bytes as they stand in a header.
    static TIPAddress FromIPv4(const uint8_t* p);
    static TIPAddress FromIPv6(const uint8_t* p);
    bool IsIPv4() const;
    bool operator==(const TIPAddress&) const = default;
};

// An IPv4 address in dotted decimal, first byte first; an IPv6 address in its
// recommended text form (RFC 5952: lower case, longest run of zeros shortened).
std::string IPToStr(const TIPAddress& address);
