#pragma once
// Where a 206 response's body lies in the whole file, as the server says it.
#include <cstdint>
#include <string_view>

// The first byte position of "Content-Range: bytes FIRST-LAST/LENGTH" in a response header
// block as sent (the field name in any case); -1 when there is none or it cannot be read.
int64_t ContentRangeStart(std::string_view Block);
