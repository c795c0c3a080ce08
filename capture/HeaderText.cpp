#include "capture/HeaderText.h"

namespace {

int HexDigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Shared by both widths. Bits is 32 or 64; the hexadecimal form takes at most Bits / 4
// significant digits as a bit pattern, the decimal form must fit the signed range.
// On failure value holds the digits read before the failing byte, without the sign.
bool TryTextToSigned(std::string_view text, int bits, int64_t& value)
{
    value = 0;
    size_t n = text.size();
    size_t i = 0;
    if (n == 0)
        return false;
    while (i < n && text[i] == ' ')
        i++;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        i++;
    }
    // A NUL byte ends the text like its real end does.
    auto atEnd = [&](size_t k) { return k >= n || text[k] == '\0'; };

    bool hex = false;
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        i++;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }

    const uint64_t mask = bits == 64 ? ~uint64_t(0) : 0xFFFFFFFFull;
    uint64_t magnitude = 0;
    bool anyDigit = false;
    if (hex) {
        int significant = 0;
        for (; !atEnd(i); i++) {
            int d = HexDigitValue(static_cast<uint8_t>(text[i]));
            if (d < 0)
                break;
            if (magnitude != 0 || d != 0)
                significant++;
            if (significant > bits / 4)
                break;
            magnitude = (magnitude << 4) | static_cast<uint64_t>(d);
            anyDigit = true;
        }
        // The pattern of the digits read, taken as signed in the given width.
        int64_t pattern = bits == 64 ? static_cast<int64_t>(magnitude)
                                     : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(magnitude)));
        if (!anyDigit || !atEnd(i)) {
            value = pattern;
            return false;
        }
        if (negative)
            pattern = bits == 64 ? static_cast<int64_t>(0 - static_cast<uint64_t>(pattern))
                                 : static_cast<int64_t>(static_cast<int32_t>(0u - static_cast<uint32_t>(pattern)));
        value = pattern;
        return true;
    }

    // Largest magnitude the sign allows.
    const uint64_t limit = (mask >> 1) + (negative ? 1 : 0);
    for (; !atEnd(i); i++) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (c < '0' || c > '9')
            break;
        uint64_t d = c - '0';
        if (magnitude > (limit - d) / 10)
            break;
        magnitude = magnitude * 10 + d;
        anyDigit = true;
    }
    if (!anyDigit || !atEnd(i)) {
        value = static_cast<int64_t>(magnitude);
        return false;
    }
    // magnitude <= 2^63 here; negating through unsigned keeps INT64_MIN exact.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

} // namespace

std::string DecodeHeaderText(const uint8_t* block, int32_t length)
{
    std::string out;
    if (length <= 0)
        return out;
    out.resize(static_cast<size_t>(length));
    char* w = out.data();
    const uint8_t* r = block;
    const uint8_t* end = block + length;
    while (r < end) {
        uint8_t c = *r;
        if (c == '+') {
            *w++ = ' ';
            r++;
        } else if (c == '%') {
            if (end - r < 3) {
                // Too short for an escape: the rest goes out as it is.
                while (r < end)
                    *w++ = static_cast<char>(*r++);
                break;
            }
            uint8_t x = r[1], y = r[2];
            if (x == '%') {
                *w++ = '%';
                r += 2;
            } else if (x == 0 || y == 0) {
                // Not an escape: keep the '%' and read on with the byte after it, so the NUL
                // comes out as data.
                *w++ = '%';
                r++;
            } else {
                int hx = HexDigitValue(x), hy = HexDigitValue(y);
                *w++ = static_cast<char>(hx >= 0 && hy >= 0 ? hx * 16 + hy : y);
                r += 3;
            }
        } else {
            *w++ = static_cast<char>(c);
            r++;
        }
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

bool TryTextToInt(std::string_view text, int32_t& value)
{
    int64_t v = 0;
    bool ok = TryTextToSigned(text, 32, v);
    value = static_cast<int32_t>(v);
    return ok;
}

bool TryTextToInt64(std::string_view text, int64_t& value)
{
    return TryTextToSigned(text, 64, value);
}
