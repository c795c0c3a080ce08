#include "http/ContentRange.h"

#include <cctype>
#include <limits>
#include <string_view>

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

int64_t ContentRangeStart(const std::string& T)
{
    std::string_view text(T);
    // Fields begin after a line end; the status line comes first and is not one.
    for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
        std::string_view line = text.substr(lf + 1);
        line = line.substr(0, line.find('\n'));
        constexpr std::string_view name = "content-range:";
        if (!StartsWithNoCase(line, name))
            continue;
        size_t at = SkipBlanks(line, name.size());
        if (!StartsWithNoCase(line.substr(at), "bytes"))
            return -1;
        at = SkipBlanks(line, at + 5);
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
    return -1;
}
