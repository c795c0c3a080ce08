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
// A raw network-order IPv4 address in dotted decimal, first byte first.
std::string IPToStr(uint32_t address);
