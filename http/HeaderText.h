#pragma once
// Decoding of HTTP header blocks, finding their end, and conversion of header text to numbers.
#include <cstdint>
#include <string>
#include <string_view>

// URL-style decoding of a whole header block ('+' to blank, %XX escapes, "%%" to '%').
// A '%' followed by a NUL byte takes the NUL as data; a '%' among the last two bytes
// copies what is left unchanged.
std::string DecodeHeaderText(const uint8_t* block, int32_t length);
// The same decoding for a URL path, where '+' is a plus: it means a blank only in form data.
std::string DecodeUrlPath(std::string_view path);

// The length of the header block at the front of the count bytes at data, up to and
// including the empty line that ends it (CR LF CR LF, or lines ended by a bare LF); -1 when
// the block does not end within them.
int64_t HeaderBlockLength(const uint8_t* data, uint64_t count);

// The value of the first field called name (matched without case) in a header block, after
// its first line: what follows the colon and any blanks, up to the line end (a CR before the
// LF is not part of it). False when no line holds the field.
bool HeaderField(std::string_view block, std::string_view name, std::string_view& value);

// A Transfer-Encoding value whose last coding is chunked (names without case, blanks around
// them ignored): the message is framed by chunks.
bool LastCodingIsChunked(std::string_view value);

// Text to a signed 32-bit number: leading blanks, one sign, decimal or hexadecimal
// ("$", "x", "0x"). On failure value holds the digits read before the failing byte.
bool TryTextToInt(std::string_view text, int32_t& value);
// The same rules for 64-bit values (Content-Length, range starts).
bool TryTextToInt64(std::string_view text, int64_t& value);
