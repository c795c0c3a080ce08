// Binding the capture library and the small network routines.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "FrameBuilder.h"
#include "platform/FileStream.h"
#include "platform/NetOrder.h"
#include "platform/PackedTime.h"

namespace {

// Leaves the process bound to the real library, as the other tests expect.
struct TRebind {
    ~TRebind()
    {
        ReleasePcap();
        BindPcap();
    }
};

} // namespace

TEST(PcapBinding, MissingOrIncompleteLibraryLeavesUnbound)
{
    TRebind rebind;
    ReleasePcap();
    EXPECT_FALSE(BindPcap({"libkestrup-no-such-library.so"}));
    EXPECT_EQ(PcapLib, nullptr);
    EXPECT_FALSE(BindPcap({KESTRUP_INCOMPLETE_PCAP}));
    EXPECT_EQ(PcapLib, nullptr) << "a library without pcap_breakloop is released";
}

TEST(PcapBinding, RealLibraryBindsWithExtras)
{
    TRebind rebind;
    ReleasePcap();
    ASSERT_TRUE(BindPcap());
    EXPECT_NE(PcapLib, nullptr);
    EXPECT_NE(Pcap.breakloop, nullptr);
    EXPECT_NE(Pcap.close, nullptr);
    EXPECT_NE(Pcap.open_offline, nullptr);
    EXPECT_NE(Pcap.datalink, nullptr);
    // The list of devices is readable through the bound entry points.
    pcap_if_t* devices = nullptr;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    ASSERT_EQ(Pcap.findalldevs(&devices, errbuf), 0) << errbuf;
    Pcap.freealldevs(devices);
}

TEST(PcapNetRoutines, AddressesAndBigEndianReads)
{
    const uint8_t v4[] = {192, 168, 0, 1, 10, 0, 255, 7};
    EXPECT_EQ(IPToStr(TIPAddress::FromIPv4(v4)), "192.168.0.1");
    EXPECT_EQ(IPToStr(TIPAddress::FromIPv4(v4 + 4)), "10.0.255.7");
    EXPECT_TRUE(TIPAddress::FromIPv4(v4).IsIPv4());
    // IPv6 in the recommended form: lower case, no leading zeros, the longest run of zero
    // groups (the first of equal runs) shortened, a single zero group not.
    const std::pair<const char*, const char*> v6[] = {
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:0DB8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"fe80:0:0:0:0:0:0:0", "fe80::"},
        {"0:0:0:0:0:0:0:0", "::"},
    };
    for (const auto& [given, text] : v6) {
        in6_addr a {};
        ASSERT_EQ(inet_pton(AF_INET6, given, &a), 1) << given;
        TIPAddress address = TIPAddress::FromIPv6(a.s6_addr);
        EXPECT_FALSE(address.IsIPv4());
        EXPECT_EQ(IPToStr(address), text);
    }
    const uint8_t bytes[] = {0xC0, 0xA8, 0x00, 0x01};
    EXPECT_EQ(ReadWordBE(bytes), 0xC0A8);
    EXPECT_EQ(ReadLongBE(bytes), 0xC0A80001u);
}

TEST(PcapNetRoutines, FileSizeOf)
{
    std::string dir = MakeTempDir("size");
    EXPECT_EQ(FileSizeOf(dir + "/missing"), 0);
    WriteWholeFile(dir + "/empty", "");
    EXPECT_EQ(FileSizeOf(dir + "/empty"), 0);
    WriteWholeFile(dir + "/five", "12345");
    EXPECT_EQ(FileSizeOf(dir + "/five"), 5);
}

TEST(PackedTime, Layout)
{
    std::tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 13;
    t.tm_min = 59;
    t.tm_sec = 51;
    uint32_t expected = 25u | 59u << 5 | 13u << 11 | 15u << 16 | 12u << 21 | 46u << 25;
    EXPECT_EQ(static_cast<uint32_t>(PackDateTime(t)), expected);
    t.tm_year = 1979 - 1900;
    EXPECT_EQ(PackDateTime(t), 0);
    t.tm_year = 2108 - 1900;
    EXPECT_EQ(PackDateTime(t), 0);
    t.tm_year = 2107 - 1900;
    EXPECT_NE(PackDateTime(t), 0);
}
