#include "platform/IniFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Bytes.h"
#include "platform/FileStream.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s)
{
    size_t first = 0;
    size_t last = s.size();
    while (first < last && IsBlank(s[first]))
        ++first;
    while (last > first && IsBlank(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A line without its line end; the raw text is kept so that rewriting leaves it alone.
std::string Content(const std::string& raw)
{
    if (!raw.empty() && raw.back() == '\r')
        return raw.substr(0, raw.size() - 1);
    return raw;
}

// True for a "[name]" line; name is the trimmed text between the brackets.
bool SectionLine(const std::string& raw, std::string& name)
{
    std::string line = Trim(Content(raw));
    if (line.empty() || line[0] != '[')
        return false;
    size_t close = line.find(']');
    name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// True for a "key=value" line; value is everything after the first "=".
bool KeyLine(const std::string& raw, std::string& key, std::string& value)
{
    std::string line = Content(raw);
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(line.substr(0, eq));
    value = line.substr(eq + 1);
    return true;
}

// Splits on "\n"; a final line end gives no extra empty line.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool ReadWholeFile(const std::string& fileName, std::string& text)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

} // namespace

std::string GetProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                             const std::string& defaultValue)
{
    std::string result = defaultValue;
    std::string text;
    if (FileExists(fileName) && ReadWholeFile(fileName, text)) {
        bool inSection = false;
        for (const std::string& raw : SplitLines(text)) {
            std::string name, value;
            if (SectionLine(raw, name)) {
                if (inSection)
                    break; // the first section of that name holds the value
                inSection = SameName(name, section);
            } else if (inSection && KeyLine(raw, name, value) && SameName(name, key)) {
                result = value;
                break;
            }
        }
    }
    if (result.size() > ProfileValueMax)
        result.resize(ProfileValueMax);
    return result;
}

void WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value)
{
    std::string text;
    if (FileExists(fileName) && !ReadWholeFile(fileName, text))
        throw EFileError(fileName, std::string("cannot read: ") + std::strerror(errno));

    std::vector<std::string> lines = SplitLines(text);
    const std::string keyLine = key + "=" + value;

    size_t sectionAt = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (SectionLine(lines[i], name) && SameName(name, section)) {
            sectionAt = i;
            break;
        }
    }

    if (sectionAt == lines.size()) {
        lines.push_back("[" + section + "]");
        lines.push_back(keyLine);
    } else {
        size_t lastFilled = sectionAt; // new keys go after the section's last non-blank line
        size_t i = sectionAt + 1;
        bool replaced = false;
        for (; i < lines.size(); ++i) {
            std::string name, old;
            if (SectionLine(lines[i], name))
                break;
            if (KeyLine(lines[i], name, old) && SameName(name, key)) {
                lines[i] = keyLine;
                replaced = true;
                break;
            }
            if (!Trim(Content(lines[i])).empty())
                lastFilled = i;
        }
        if (!replaced)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastFilled + 1), keyLine);
    }

    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    TFileStream stream(fileName, TFileMode::Create);
    stream.Write(out.data(), out.size());
    stream.Close();
}

bool TryProfileTextToInt(const std::string& text, int32_t& value)
{
    size_t pos = 0;
    bool negative = false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    } else if (!text.empty() && text[0] == '$') {
        base = 16;
        pos = 1;
    } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        pos = 1;
    }
    if (pos >= text.size())
        return false;

    uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        int digit = HexDigitValue(static_cast<uint8_t>(text[pos]));
        if (digit < 0 || digit >= base)
            return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (magnitude > 0xFFFFFFFFull)
            return false;
    }
    if (base == 16) {
        // Hexadecimal spells the 32 bits, so $FFFFFFFF is -1.
        value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
        return true;
    }
    if (negative ? magnitude > 0x80000000ull : magnitude > 0x7FFFFFFFull)
        return false;
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

bool GetProfileFlag(const std::string& fileName, const std::string& section, const std::string& key,
                    bool defaultValue)
{
    int32_t number = 0;
    if (!TryProfileTextToInt(GetProfileString(fileName, section, key, ""), number))
        return defaultValue;
    return number != 0;
}
