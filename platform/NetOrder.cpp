#include "platform/NetOrder.h"

#include <arpa/inet.h>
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
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, b, text, sizeof text))
        return "?";
    return text;
}
