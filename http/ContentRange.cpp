#include "http/ContentRange.h"

#include <cctype>
#include <limits>
#include <string_view>

#include "http/HeaderText.h"

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

size_t SkipBlanks(std::string_view text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at;
}

} // namespace

int64_t ContentRangeStart(std::string_view Block)
{
    std::string_view line;
    if (!HeaderField(Block, "content-range", line))
        return -1;
    if (!StartsWithNoCase(line, "bytes"))
        return -1;
    size_t at = SkipBlanks(line, 5);
    int64_t value = 0;
    size_t digits = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at, ++digits) {
        if (value > (std::numeric_limits<int64_t>::max() - 9) / 10)
            return -1;
        value = value * 10 + (line[at] - '0');
    }
    if (digits == 0 || at >= line.size() || line[at] != '-')
        return -1;
    return value;
}
