#pragma once
// Where a 206 response's body lies in the whole file, as the server says it.
#include <cstdint>
#include <string>

// The first byte position of "Content-Range: bytes FIRST-LAST/LENGTH" in a decoded response
// header block (the field name in any case); -1 when there is none or it cannot be read.
int64_t ContentRangeStart(const std::string& T);
