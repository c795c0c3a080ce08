#include "platform/SystemNames.h"

#include <cctype>

#include "platform/FileStream.h"

namespace {

bool IsRefusedByWindows(char c)
{
    switch (c) {
    case ':':
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*': return true;
    default: return false;
    }
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Windows takes the name before its first dot, blanks at its end dropped, for the device.
bool IsDeviceName(const std::string& name, size_t& stemEnd)
{
    stemEnd = name.find('.');
    if (stemEnd == std::string::npos)
        stemEnd = name.size();
    size_t end = stemEnd;
    while (end > 0 && name[end - 1] == ' ')
        --end;
    const std::string stem = Upper(name.substr(0, end));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0))
        return false;
    const std::string digit = stem.substr(3);
    // COM1-9 and LPT1-9, and the superscript digits 1, 2 and 3 in UTF-8, which Windows reads
    // as the same devices.
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";
}

} // namespace

std::string WindowsSafeName(const std::string& name)
{
    std::string safe = name;
    for (char& c : safe)
        if (IsRefusedByWindows(c))
            c = '_';
    for (size_t i = safe.size(); i > 0 && (safe[i - 1] == '.' || safe[i - 1] == ' '); --i)
        safe[i - 1] = '_';
    size_t stemEnd = 0;
    if (IsDeviceName(safe, stemEnd))
        safe.insert(stemEnd, "_");
    return safe;
}

std::string SystemSafeRelativePath(const std::string& relativePath)
{
#ifdef _WIN32
    std::string safe;
    size_t start = 0;
    for (;;) {
        size_t end = relativePath.find(PathDelim, start);
        safe += WindowsSafeName(relativePath.substr(start, end - start));
        if (end == std::string::npos)
            return safe;
        safe += PathDelim;
        start = end + 1;
    }
#else
    return relativePath;
#endif
}
