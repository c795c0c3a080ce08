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
    in_addr a {};
    inet_pton(AF_INET, "192.168.0.1", &a);
    EXPECT_EQ(IPToStr(a.s_addr), "192.168.0.1");
    inet_pton(AF_INET, "10.0.255.7", &a);
    EXPECT_EQ(IPToStr(a.s_addr), "10.0.255.7");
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
