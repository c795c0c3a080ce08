#include "cli/Interfaces.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace {

// The flags tcpdump -D shows, in its order.
std::string FlagsText(bpf_u_int32 flags)
{
    static const struct {
        bpf_u_int32 Flag;
        const char* Name;
    } shown[] = {
        {PCAP_IF_UP, "Up"},
        {PCAP_IF_RUNNING, "Running"},
        {PCAP_IF_LOOPBACK, "Loopback"},
        {PCAP_IF_WIRELESS, "Wireless"},
    };
    std::string text;
    for (const auto& s : shown)
        if (flags & s.Flag)
            text += (text.empty() ? "" : ", ") + std::string(s.Name);
    return text;
}

// The number a word of digits only stands for; false for any other word. A number too
// large for the type is still one: it reaches past any list.
bool ReadInterfaceNumber(const std::string& word, size_t& number)
{
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto [end, fault] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (fault == std::errc::result_out_of_range)
        number = SIZE_MAX;
    return true;
}

std::string InterfaceCount(size_t count)
{
    return std::to_string(count) + (count == 1 ? " capture interface" : " capture interfaces");
}

} // namespace

std::string InterfaceListLine(size_t number, const std::string& name, const TPcapDeviceDetails& details)
{
    std::string line = std::to_string(number) + "." + name;
    if (!details.Description.empty())
        line += " (" + details.Description + ")";
    if (std::string flags = FlagsText(details.Flags); !flags.empty())
        line += " [" + flags + "]";
    return line;
}

TInterfaceChoice ChooseInterface(const std::string& given, const std::vector<std::string>& names)
{
    size_t number = 0;
    if (std::find(names.begin(), names.end(), given) != names.end() || !ReadInterfaceNumber(given, number))
        return {given, ""};
    if (number < 1 || number > names.size())
        return {given, "-i " + given + ": no interface of that number: there " + (names.size() == 1 ? "is " : "are ") +
                           InterfaceCount(names.size()) + " (kestrup-cli -D lists them)"};
    return {names[number - 1], ""};
}
