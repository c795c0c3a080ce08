#pragma once
// The SETTINGS that an HTTP/1.1 request asking for h2c carries in its HTTP2-Settings field: a
// SETTINGS frame's payload in base64url, its padding left off (RFC 7540, 3.2.1). They are the
// client's first settings on the connection the server's 101 opens.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TH2Setting {
    uint16_t Id = 0;
    uint32_t Value = 0;
};

// Reads the field's value (blanks around it already trimmed). False, with Why saying what is
// wrong, when it holds a byte outside base64url, cannot be a base64 length, or decodes to
// something other than whole 6-byte entries. Trailing '=' padding is taken, as it says
// nothing more.
bool ReadUpgradeSettings(std::string_view Value, std::vector<TH2Setting>& Settings, std::string& Why);
