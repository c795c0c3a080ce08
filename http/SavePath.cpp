#include "http/SavePath.h"

#include <vector>

#include "platform/FileStream.h"

namespace {

// On Linux a backslash is an ordinary byte of a file name: it cannot separate components,
// so it cannot climb out of the folder, and the file keeps the name the URL gave. Where the
// platform separator is the backslash, a slash in the URL is a separator too.
bool IsSeparator(char c)
{
    return c == '/' || c == PathDelim;
}

// A component of dots and blanks only ("." , "..", ". .") could climb out of the folder or
// name the folder itself; an empty one would make the path absolute or collapse into its
// neighbour.
bool IsRemovedComponent(const std::string& component)
{
    for (char c : component)
        if (c != '.' && c != ' ')
            return false;
    return true;
}

bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// The host without its port. An IPv6 literal keeps its brackets, which no host name can
// hold, so "[::1]:8080" names the folder "[::1]" and never collides with a name.
std::string HostWithoutPort(const std::string& host)
{
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close != std::string::npos)
            return host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

} // namespace

std::string RelativeFilePath(const std::string& host, const std::string& path, bool gzip)
{
    std::string raw = HostWithoutPort(host) + path;
    raw = raw.substr(0, raw.find('?'));

    // A NUL would cut the name short in the system call and so write another file; the
    // other control bytes have no business in a file name.
    for (char& c : raw)
        if (IsControl(static_cast<unsigned char>(c)))
            c = '_';

    std::vector<std::string> components;
    bool endsWithSeparator = false;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = start;
        while (end < raw.size() && !IsSeparator(raw[end]))
            ++end;
        std::string component = raw.substr(start, end - start);
        if (!IsRemovedComponent(component))
            components.push_back(component);
        if (end == raw.size()) {
            endsWithSeparator = end > 0 && IsSeparator(raw[end - 1]);
            break;
        }
        start = end + 1;
    }

    // A path that ends with a separator names a directory; so does a path with nothing left.
    if (endsWithSeparator || components.empty())
        components.push_back("index.htm");
    std::string& fileName = components.back();
    if (fileName.find('.') == std::string::npos)
        fileName += ".htm";

    std::string result;
    for (const std::string& component : components) {
        if (!result.empty())
            result += PathDelim;
        result += component;
    }

    for (char& c : result)
        if (c == '*')
            c = '_';

    // The body is stored as it came, still compressed.
    if (gzip) {
        size_t nameStart = result.size() - fileName.size();
        size_t dot = result.rfind('.');
        if (dot != std::string::npos && dot >= nameStart)
            result.replace(dot, std::string::npos, ".zip");
    }
    return result;
}

std::string FinalFilePath(const std::string& folder, const std::string& relativePath, bool subfolders)
{
    std::string path = relativePath;
    if (!subfolders)
        for (char& c : path)
            if (c == PathDelim)
                c = '_';
    // No folder is the current directory; putting a separator in front would mean the root.
    if (folder.empty())
        return path;
    if (folder.back() == PathDelim)
        return folder + path;
    return folder + PathDelim + path;
}
