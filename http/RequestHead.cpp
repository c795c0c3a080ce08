#include "http/RequestHead.h"

#include "http/HeaderText.h"
#include "http/Methods.h"

namespace {

// The request target as the client sent it: from byte from of the request line (just past
// the method and its blank) to the blank before the version; empty when the line has no
// such blank.
std::string RequestTarget(std::string_view text, size_t from)
{
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() <= from)
        return std::string();
    size_t blank = line.find(' ', from);
    return blank == std::string_view::npos ? std::string() : std::string(line.substr(from, blank - from));
}

} // namespace

TRequestHead TRequestHead::Read(std::string_view Head)
{
    TRequestHead head;
    // Its target starts at the fifth byte of a GET line, as it always did.
    const bool get = Head.compare(0, 3, "GET") == 0;
    head.Method = get ? "GET" : TMethodList::MethodOf(reinterpret_cast<const uint8_t*>(Head.data()), Head.size());
    head.Target = RequestTarget(Head, get ? 4 : head.Method.size() + 1);

    std::string_view value;
    if (HeaderField(Head, "Host", value)) {
        head.HasHost = true;
        head.Host = value;
    }
    if (HeaderField(Head, "Range", value) && value.compare(0, 6, "bytes=") == 0) {
        size_t dash = value.find('-');
        int64_t start = 0;
        if (dash != std::string_view::npos && TryTextToInt64(value.substr(6, dash - 6), start)) {
            head.Range = TRange::From;
            head.RangeStart = start;
        } else {
            head.Range = TRange::Unreadable;
        }
    }
    return head;
}
