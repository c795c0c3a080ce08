#include "http/HeaderText.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/Bytes.h"

namespace {

// The form of a number in header text, read up to its first digit.
struct TNumberPrefix {
    size_t DigitsAt = 0;
    bool Negative = false;
    bool Hex = false;
};

TNumberPrefix ReadNumberPrefix(std::string_view text)
{
    TNumberPrefix prefix;
    size_t n = text.size();
    size_t i = 0;
    while (i < n && text[i] == ' ')
        i++;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        prefix.Negative = text[i] == '-';
        i++;
    }
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        prefix.Hex = true;
        i++;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        prefix.Hex = true;
        i += 2;
    }
    prefix.DigitsAt = i;
    return prefix;
}

// A NUL byte ends the text like its real end does.
bool AtTextEnd(std::string_view text, size_t k)
{
    return k >= text.size() || text[k] == '\0';
}

// The hexadecimal form takes at most Bits / 4 significant digits as a bit pattern, taken as
// signed in the given width.
bool TryHexToSigned(std::string_view text, const TNumberPrefix& prefix, int bits, int64_t& value)
{
    size_t i = prefix.DigitsAt;
    uint64_t magnitude = 0;
    bool anyDigit = false;
    int significant = 0;
    for (; !AtTextEnd(text, i); i++) {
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
    int64_t pattern = bits == 64 ? static_cast<int64_t>(magnitude)
                                 : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(magnitude)));
    if (!anyDigit || !AtTextEnd(text, i)) {
        value = pattern;
        return false;
    }
    if (prefix.Negative)
        pattern = bits == 64 ? static_cast<int64_t>(0 - static_cast<uint64_t>(pattern))
                             : static_cast<int64_t>(static_cast<int32_t>(0u - static_cast<uint32_t>(pattern)));
    value = pattern;
    return true;
}

// The decimal form must fit the signed range of the given width.
bool TryDecimalToSigned(std::string_view text, const TNumberPrefix& prefix, int bits, int64_t& value)
{
    const uint64_t mask = bits == 64 ? ~uint64_t(0) : 0xFFFFFFFFull;
    // Largest magnitude the sign allows.
    const uint64_t limit = (mask >> 1) + (prefix.Negative ? 1 : 0);
    size_t i = prefix.DigitsAt;
    uint64_t magnitude = 0;
    bool anyDigit = false;
    for (; !AtTextEnd(text, i); i++) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (c < '0' || c > '9')
            break;
        uint64_t d = c - '0';
        if (magnitude > (limit - d) / 10)
            break;
        magnitude = magnitude * 10 + d;
        anyDigit = true;
    }
    if (!anyDigit || !AtTextEnd(text, i)) {
        value = static_cast<int64_t>(magnitude);
        return false;
    }
    // magnitude <= 2^63 here; negating through unsigned keeps INT64_MIN exact.
    value = prefix.Negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Shared by both widths; Bits is 32 or 64. On failure value holds the digits read before the
// failing byte, without the sign.
bool TryTextToSigned(std::string_view text, int bits, int64_t& value)
{
    value = 0;
    if (text.empty())
        return false;
    TNumberPrefix prefix = ReadNumberPrefix(text);
    return prefix.Hex ? TryHexToSigned(text, prefix, bits, value) : TryDecimalToSigned(text, prefix, bits, value);
}

} // namespace

int64_t HeaderBlockLength(const uint8_t* data, uint64_t count)
{
    // The block ends at the first LF that is followed by another line end: LF, or CR LF.
    const uint8_t* end = data + count;
    for (const uint8_t* p = data; p < end && (p = static_cast<const uint8_t*>(std::memchr(p, '\n', end - p))); ++p) {
        if (p + 1 < end && p[1] == '\n')
            return p + 2 - data;
        if (p + 2 < end && p[1] == '\r' && p[2] == '\n')
            return p + 3 - data;
    }
    return -1;
}

namespace {

// The first line that begins after the first LF at or after from and holds the field called
// name: its value as HeaderField gives it, and where the LF before that line stands; npos
// when no such line follows.
size_t FindField(std::string_view block, std::string_view name, size_t from, std::string_view& value)
{
    for (size_t lf = block.find('\n', from); lf != std::string_view::npos; lf = block.find('\n', lf + 1)) {
        std::string_view line = block.substr(lf + 1);
        line = line.substr(0, line.find('\n'));
        if (line.size() <= name.size() || line[name.size()] != ':')
            continue;
        bool same = true;
        for (size_t i = 0; same && i < name.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (!same)
            continue;
        size_t at = name.size() + 1;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        value = line.substr(at);
        if (!value.empty() && value.back() == '\r')
            value.remove_suffix(1);
        return lf;
    }
    return std::string_view::npos;
}

} // namespace

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool HeaderField(std::string_view block, std::string_view name, std::string_view& value)
{
    return FindField(block, name, 0, value) != std::string_view::npos;
}

bool HeaderFieldList(std::string_view block, std::string_view name, std::string& values)
{
    values.clear();
    bool found = false;
    std::string_view value;
    for (size_t lf = FindField(block, name, 0, value); lf != std::string_view::npos;
         lf = FindField(block, name, lf + 1, value)) {
        if (found)
            values += ", ";
        values += value;
        found = true;
    }
    return found;
}

std::string DecodeUrlPath(std::string_view path)
{
    std::string out;
    if (path.empty())
        return out;
    out.resize(path.size());
    char* w = out.data();
    const uint8_t* r = reinterpret_cast<const uint8_t*>(path.data());
    const uint8_t* end = r + path.size();
    while (r < end) {
        uint8_t c = *r;
        if (c == '%') {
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

bool LastCodingIsChunked(std::string_view value)
{
    size_t comma = value.rfind(',');
    std::string_view last = TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
    if (last.size() != 7)
        return false;
    for (size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(last[i])) != "chunked"[i])
            return false;
    return true;
}

bool TryExactContentLength(std::string_view values, int64_t& length)
{
    bool first = true;
    for (size_t from = 0; from <= values.size(); first = false) {
        size_t comma = std::min(values.find(',', from), values.size());
        std::string_view number = TrimBlanks(values.substr(from, comma - from));
        from = comma + 1;
        int64_t n = 0;
        // Digits only: no sign, blank or hexadecimal form that a server might read otherwise.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos ||
            !TryTextToInt64(number, n))
            return false;
        if (!first && n != length)
            return false;
        length = n;
    }
    return true;
}
