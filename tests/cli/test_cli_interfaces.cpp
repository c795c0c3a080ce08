// kestrup-cli's interfaces as tcpdump shows and takes them: the lines of -D, and -i by number.
#include <gtest/gtest.h>

#include "cli/Interfaces.h"

TEST(CliInterfaces, ListLineShowsWhatTheLibraryHas)
{
    struct TCase {
        size_t Number;
        std::string Name;
        TPcapDeviceDetails Details;
        std::string Line;
    } cases[] = {
        {4, "ifb0", {}, "4.ifb0"},
        {7, "nflog", {"Linux netfilter log", 0}, "7.nflog (Linux netfilter log)"},
        {1, "eth0", {"", PCAP_IF_UP | PCAP_IF_RUNNING}, "1.eth0 [Up, Running]"},
        {3, "lo", {"", PCAP_IF_LOOPBACK | PCAP_IF_RUNNING | PCAP_IF_UP}, "3.lo [Up, Running, Loopback]"},
        {12, "wlan0", {"Wi-Fi", PCAP_IF_WIRELESS | PCAP_IF_UP}, "12.wlan0 (Wi-Fi) [Up, Wireless]"},
        {2, "any", {"", PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE}, "2.any"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(InterfaceListLine(c.Number, c.Name, c.Details), c.Line);
    }
}

TEST(CliInterfaces, InterfaceByNameOrByNumber)
{
    const std::vector<std::string> three = {"eth0", "2", "lo"};
    struct TCase {
        const char* Name;
        std::vector<std::string> Names;
        std::string Given;
        std::string Device; // when Error is empty
        std::string Error;
    } cases[] = {
        {"a name of the list", three, "lo", "lo", ""},
        {"a number counts from 1", three, "1", "eth0", ""},
        {"the last number", three, "3", "lo", ""},
        {"a name made of digits is a name", three, "2", "2", ""},
        {"leading zeros", three, "03", "lo", ""},
        {"no name, no number: left to the capture", three, "wlan9", "wlan9", ""},
        {"digits and more is no number", three, "1x", "1x", ""},
        {"zero", three, "0", "",
         "-i 0: no interface of that number: there are 3 capture interfaces (kestrup-cli -D lists them)"},
        {"past the list", three, "4", "",
         "-i 4: no interface of that number: there are 3 capture interfaces (kestrup-cli -D lists them)"},
        {"too large for any type", three, "99999999999999999999999", "",
         "-i 99999999999999999999999: no interface of that number: there are 3 capture interfaces "
         "(kestrup-cli -D lists them)"},
        {"a list of one",
         {"eth0"},
         "2",
         "",
         "-i 2: no interface of that number: there is 1 capture interface (kestrup-cli -D lists them)"},
        {"an empty list",
         {},
         "1",
         "",
         "-i 1: no interface of that number: there are 0 capture interfaces (kestrup-cli -D lists them)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TInterfaceChoice choice = ChooseInterface(c.Given, c.Names);
        EXPECT_EQ(choice.Error, c.Error);
        if (c.Error.empty()) {
            EXPECT_EQ(choice.Device, c.Device);
        }
    }
}
