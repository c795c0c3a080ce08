#include "platform/NetOrder.h"

#include <cstdio>
#include <cstring>

uint16_t ReadWordBE(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t ReadLongBE(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint16_t HostPort(uint16_t rawPort)
{
    return ReadWordBE(reinterpret_cast<const uint8_t*>(&rawPort));
}

namespace {

constexpr uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

} // namespace

TIPAddress TIPAddress::FromIPv4(const uint8_t* p)
{
    TIPAddress a;
    std::memcpy(a.Bytes, MappedPrefix, sizeof MappedPrefix);
    std::memcpy(a.Bytes + 12, p, 4);
    return a;
}

TIPAddress TIPAddress::FromIPv6(const uint8_t* p)
{
    TIPAddress a;
    std::memcpy(a.Bytes, p, 16);
    return a;
}

bool TIPAddress::IsIPv4() const
{
    return std::memcmp(Bytes, MappedPrefix, sizeof MappedPrefix) == 0;
}

std::string IPToStr(const TIPAddress& address)
{
    const uint8_t* b = address.Bytes;
    if (address.IsIPv4())
        return std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
               std::to_string(b[15]);
    // RFC 5952 by hand, the same on every system: the longest run of two or more zero
    // groups (the first of equal ones) becomes "::", hex digits in lower case.
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = ReadWordBE(b + 2 * i);
    int bestAt = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > bestLen) {
            bestAt = i;
            bestLen = j - i;
        }
        i = j > i ? j : i + 1;
    }
    std::string text;
    // Six zero groups before a non-zero one: the old IPv4-compatible form, written
    // "::a.b.c.d" as the C library has always written it.
    if (bestAt == 0 && bestLen == 6)
        return "::" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
               std::to_string(b[15]);
    char group[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestAt) {
            text += "::";
            i += bestLen - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':')
            text += ':';
        std::snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    return text;
}
