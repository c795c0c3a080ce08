#pragma once
// Finding the end of HTTP header blocks and their fields, conversion of header text to
// numbers, and the decoding of a URL path.
#include <cstdint>
#include <string>
#include <string_view>

// The %XX escapes of a URL path decoded ("%%" to '%'), for the name it gives a file; '+' is
// a plus: it means a blank only in form data. A '%' followed by a NUL byte takes the NUL as
// data; a '%' among the last two bytes copies what is left unchanged. Header fields are read
// as sent, never through this: an escaped line end would make a field of its own.
std::string DecodeUrlPath(std::string_view path);

// The length of the header block at the front of the count bytes at data, up to and
// including the empty line that ends it (CR LF CR LF, or lines ended by a bare LF); -1 when
// the block does not end within them.
int64_t HeaderBlockLength(const uint8_t* data, uint64_t count);

// The value of the first field called name (matched without case) in a header block, after
// its first line: what follows the colon and any blanks, up to the line end (a CR before the
// LF is not part of it). False when no line holds the field.
bool HeaderField(std::string_view block, std::string_view name, std::string_view& value);
// The values of every field called name, in their order, joined with ", ": a field sent on
// several lines is one list. False when no line holds the field.
bool HeaderFieldList(std::string_view block, std::string_view name, std::string& values);

// The text without the blanks and tabs around it: a field value or one element of a list.
std::string_view TrimBlanks(std::string_view text);

// A Transfer-Encoding value whose last coding is chunked (names without case, blanks around
// them ignored): the message is framed by chunks.
bool LastCodingIsChunked(std::string_view value);

// A Content-Length value (a list, when the field came more than once) that gives one length
// beyond doubt: each element decimal digits only, blanks around it ignored, within 64 bits,
// and all of them the same. Anything else is a length that two readers may take apart.
bool TryExactContentLength(std::string_view values, int64_t& length);

// Text to a signed 32-bit number: leading blanks, one sign, decimal or hexadecimal
// ("$", "x", "0x"). On failure value holds the digits read before the failing byte.
bool TryTextToInt(std::string_view text, int32_t& value);
// The same rules for 64-bit values (Content-Length, range starts).
bool TryTextToInt64(std::string_view text, int64_t& value);
