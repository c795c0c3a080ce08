#include "http/ResponseHead.h"

#include <cctype>
#include <string_view>

#include "http/ContentRange.h"
#include "http/HeaderText.h"

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The boundary of a multipart/byteranges body, from its Content-Type value; empty for any
// other type.
std::string ByteRangesBoundary(std::string_view type)
{
    if (!StartsWithNoCase(type, "multipart/byteranges"))
        return std::string();
    for (size_t at = type.find(';'); at != std::string_view::npos; at = type.find(';', at + 1)) {
        size_t name = type.find_first_not_of(" \t", at + 1);
        if (name == std::string_view::npos || !StartsWithNoCase(type.substr(name), "boundary="))
            continue;
        std::string_view value = type.substr(name + 9);
        if (!value.empty() && value.front() == '"') {
            value.remove_prefix(1);
            return std::string(value.substr(0, value.find('"')));
        }
        value = value.substr(0, value.find_first_of("; \t"));
        return std::string(value);
    }
    return std::string();
}

// A length counts when its value begins with a digit, even when more follows ("0 ").
bool LeadsWithDigit(std::string_view value)
{
    return !value.empty() && value.front() >= '0' && value.front() <= '9';
}

} // namespace

TResponseHead TResponseHead::Read(std::string_view Block, int32_t StatusBefore)
{
    TResponseHead head;
    head.Status = StatusBefore;
    size_t blank = Block.find(' ');
    if (blank != std::string_view::npos) {
        // The digits read count even when the conversion fails.
        int32_t status = 0;
        TryTextToInt(Block.substr(blank + 1, 3), status);
        head.Status = status;
    }

    std::string_view value;
    if (HeaderField(Block, "Content-Length", value)) {
        int64_t contentLength = 0;
        // The digits read count even when the conversion fails ("1234 ", "0 "); a value
        // without any digit is no length at all, not an empty body.
        if (TryTextToInt64(value, contentLength) || LeadsWithDigit(value))
            head.ContentLength = contentLength;
    }
    if (HeaderField(Block, "Content-Encoding", value))
        head.Coding = ContentCodingOf(value);
    head.ContentRangeStart = ::ContentRangeStart(Block);
    if (HeaderField(Block, "Content-Type", value))
        head.Boundary = ByteRangesBoundary(value);
    head.Chunked = HeaderField(Block, "Transfer-Encoding", value) && LastCodingIsChunked(value);
    return head;
}
