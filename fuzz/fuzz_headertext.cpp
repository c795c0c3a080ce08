// URL path decoding, finding the end of a header block, and header numbers: any bytes must
// be handled within their bounds, and the results must agree with plain references.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/HeaderText.h"

namespace {

// Blanks, one optional sign, then decimal digits only.
bool IsPlainDecimal(std::string_view text, std::string& digits)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i == text.size() || i - start > 1)
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    digits = std::string(text.substr(start));
    return true;
}

void CheckNumbers(std::string_view text)
{
    int32_t v32 = 0;
    int64_t v64 = 0;
    bool ok32 = TryTextToInt(text, v32);
    bool ok64 = TryTextToInt64(text, v64);
    // A length beyond doubt is written in digits, commas and blanks only.
    int64_t exact = 0;
    if (TryExactContentLength(text, exact) &&
        (exact < 0 || text.find_first_not_of("0123456789, \t") != std::string_view::npos))
        __builtin_trap();
    std::string digits;
    if (!IsPlainDecimal(text, digits) || digits.size() > 30)
        return;
    errno = 0;
    long long want = std::strtoll(digits.c_str(), nullptr, 10);
    bool fits64 = errno == 0;
    if (fits64 != ok64 || (ok64 && v64 != want))
        __builtin_trap();
    bool fits32 = fits64 && want >= INT32_MIN && want <= INT32_MAX;
    if (fits32 != ok32 || (ok32 && v32 != want))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::string decoded = DecodeUrlPath(std::string_view(reinterpret_cast<const char*>(data), size));
    if (decoded.size() > size)
        __builtin_trap();

    // The block ends at the first LF followed by LF or by CR LF.
    int64_t end = HeaderBlockLength(data, size);
    const void* lflf = memmem(data, size, "\n\n", 2);
    const void* lfcrlf = memmem(data, size, "\n\r\n", 3);
    int64_t a = lflf ? static_cast<const uint8_t*>(lflf) - data : INT64_MAX;
    int64_t b = lfcrlf ? static_cast<const uint8_t*>(lfcrlf) - data : INT64_MAX;
    int64_t want = a == INT64_MAX && b == INT64_MAX ? -1 : a < b ? a + 2 : b + 3;
    if (end != want)
        __builtin_trap();

    // Numbers as header values come: the whole input, and each line of it.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckNumbers(text);
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find('\n', start);
        if (stop == std::string_view::npos)
            stop = text.size();
        CheckNumbers(text.substr(start, stop - start));
        start = stop + 1;
    }
    return 0;
}
