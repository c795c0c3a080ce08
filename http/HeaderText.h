#pragma once
// Decoding of HTTP header blocks, finding their end, and conversion of header text to numbers.
#include <cstdint>
#include <string>
#include <string_view>

// URL-style decoding of a whole header block ('+' to blank, %XX escapes, "%%" to '%').
// A '%' followed by a NUL byte takes the NUL as data; a '%' among the last two bytes
// copies what is left unchanged.
std::string DecodeHeaderText(const uint8_t* block, int32_t length);

// Offset of the first CR LF CR LF in the count bytes at data, or -1.
int64_t FindHeaderEnd(const uint8_t* data, uint64_t count);

// Text to a signed 32-bit number: leading blanks, one sign, decimal or hexadecimal
// ("$", "x", "0x"). On failure value holds the digits read before the failing byte.
bool TryTextToInt(std::string_view text, int32_t& value);
// The same rules for 64-bit values (Content-Length, range starts).
bool TryTextToInt64(std::string_view text, int64_t& value);
