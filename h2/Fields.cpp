#include "h2/Fields.h"

#include <algorithm>

namespace {

bool Clean(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void AddLine(std::string& text, std::string_view name, const std::string& value)
{
    if (!Clean(value))
        return;
    text.append(name).append(": ").append(value).append("\r\n");
}

} // namespace

bool H2Field(const TH2Fields& Fields, std::string_view Name, std::string& Value)
{
    for (const TH2Field& f : Fields)
        if (f.Name == Name) {
            Value = f.Value;
            return true;
        }
    return false;
}

std::string H2RequestText(const TH2Fields& Fields)
{
    std::string method, path, host, range;
    if (!H2Field(Fields, ":method", method) || !H2Field(Fields, ":path", path) || method.empty() || path.empty())
        return std::string();
    const auto lineSafe = [](const std::string& s) { return Clean(s) && s.find_first_of(" \t") == std::string::npos; };
    if (!lineSafe(method) || !lineSafe(path))
        return std::string();
    std::string text = method + " " + path + " HTTP/2\r\n";
    if (H2Field(Fields, ":authority", host) || H2Field(Fields, "host", host))
        AddLine(text, "Host", host);
    if (H2Field(Fields, "range", range))
        AddLine(text, "Range", range);
    return text + "\r\n";
}

TRequestHead H2RequestHead(const TH2Fields& Fields)
{
    TRequestHead head = TRequestHead::Read(H2RequestText(Fields));
    // The method as sent: the HTTP/1 reader takes any line that begins with "GET" for GET.
    H2Field(Fields, ":method", head.Method);
    return head;
}

TResponseHead H2ResponseHead(const TH2Fields& Fields)
{
    std::string status;
    H2Field(Fields, ":status", status);
    std::string text = "HTTP/2 " + (Clean(status) ? status : std::string()) + "\r\n";
    for (const char* name : {"content-length", "content-encoding", "content-range", "content-type"}) {
        std::string value;
        if (H2Field(Fields, name, value))
            AddLine(text, name, value);
    }
    return TResponseHead::Read(text + "\r\n", 0);
}
