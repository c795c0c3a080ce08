#include "http/Methods.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Request methods are tokens; a longer one is no method a server answers.
constexpr size_t MaxMethodBytes = 32;

bool IsTokenByte(uint8_t c)
{
    // strchr finds the terminating NUL too: a NUL byte is no token byte.
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool BeginsWith(const uint8_t* Data, uint64_t Length, const std::string& word)
{
    return Length >= word.size() && std::memcmp(Data, word.data(), word.size()) == 0;
}

} // namespace

TMethodList::TMethodList() : FNames{"GET"} {}

bool TMethodList::Parse(const std::string& text, std::string& Error)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "all") {
        FAll = true;
        FNames.clear();
        return true;
    }
    std::vector<std::string> names;
    for (size_t at = 0; at <= text.size();) {
        size_t comma = std::min(text.find(',', at), text.size());
        std::string name = text.substr(at, comma - at);
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name.empty() || name.size() > MaxMethodBytes ||
            !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenByte(static_cast<uint8_t>(c)); })) {
            Error = "\"" + text + "\" is not a list of methods such as GET,POST or all";
            return false;
        }
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
        at = comma + 1;
    }
    FAll = false;
    FNames = std::move(names);
    return true;
}

std::string TMethodList::MethodOf(const uint8_t* Data, uint64_t Length)
{
    uint64_t n = 0;
    while (n < Length && n <= MaxMethodBytes && IsTokenByte(Data[n]))
        ++n;
    if (n == 0 || n > MaxMethodBytes || n >= Length || Data[n] != ' ')
        return std::string();
    return std::string(reinterpret_cast<const char*>(Data), static_cast<size_t>(n));
}

bool TMethodList::Accepts(const uint8_t* Data, uint64_t Length) const
{
    if (FAll)
        return BeginsWith(Data, Length, "GET") || !MethodOf(Data, Length).empty();
    for (const std::string& name : FNames) {
        // GET keeps its old, lenient test; other names must stand alone before the blank.
        if (name == "GET" ? BeginsWith(Data, Length, name) : BeginsWith(Data, Length, name + " "))
            return true;
    }
    return false;
}

bool TMethodList::MayBegin(const uint8_t* Data, uint64_t Length) const
{
    if (FAll)
        return MayBeginAny(Data, Length);
    for (const std::string& name : FNames) {
        // The part held may be shorter than the name, or already hold the name.
        const uint64_t n = std::min<uint64_t>(Length, name.size());
        if (std::memcmp(Data, name.data(), static_cast<size_t>(n)) == 0)
            return true;
    }
    return false;
}

bool TMethodList::MayBeginAny(const uint8_t* Data, uint64_t Length)
{
    uint64_t n = 0;
    while (n < Length && n <= MaxMethodBytes && IsTokenByte(Data[n]))
        ++n;
    return n > 0 && n <= MaxMethodBytes && (n == Length || Data[n] == ' ');
}
