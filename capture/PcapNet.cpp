#include "capture/PcapNet.h"

#include "platform/FileStream.h"

TLibHandle PcapLib = nullptr;
TPcapApi Pcap;

namespace {

template <typename F>
void Lookup(F& slot, const char* name)
{
    slot = reinterpret_cast<F>(GetDynLibSymbol(PcapLib, name));
}

} // namespace

std::vector<std::string> PcapLibraryNames()
{
#ifdef _WIN32
    return {"wpcap.dll"};
#else
    return {"libpcap.so.1", "libpcap.so.0.8", "libpcap.so"};
#endif
}

bool BindPcap(const std::vector<std::string>& names)
{
    if (PcapLib)
        return true;
    for (const std::string& name : names) {
        PcapLib = LoadDynLib(name);
        if (PcapLib)
            break;
    }
    if (!PcapLib)
        return false;

    Pcap = TPcapApi{};
    Lookup(Pcap.findalldevs, "pcap_findalldevs");
    Lookup(Pcap.freealldevs, "pcap_freealldevs");
    Lookup(Pcap.open_live, "pcap_open_live");
    Lookup(Pcap.loop, "pcap_loop");
    Lookup(Pcap.breakloop, "pcap_breakloop");
    // All five or nothing: a library without one of them is treated as absent.
    if (!Pcap.findalldevs || !Pcap.freealldevs || !Pcap.open_live || !Pcap.loop || !Pcap.breakloop) {
        FreeDynLib(PcapLib);
        PcapLib = nullptr;
        return false;
    }
    Lookup(Pcap.close, "pcap_close");
    Lookup(Pcap.open_offline, "pcap_open_offline");
    Lookup(Pcap.datalink, "pcap_datalink");
    Lookup(Pcap.stats, "pcap_stats");
    Lookup(Pcap.geterr, "pcap_geterr");
    Lookup(Pcap.dispatch, "pcap_dispatch");
    Lookup(Pcap.setnonblock, "pcap_setnonblock");
    Lookup(Pcap.file, "pcap_file");
    return true;
}

void ReleasePcap()
{
    if (!PcapLib)
        return;
    FreeDynLib(PcapLib);
    PcapLib = nullptr;
    Pcap = TPcapApi{};
}

std::string IPToStr(uint32_t address)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

uint16_t ReadWordBE(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t ReadLongBE(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

int64_t FileSizeOf(const std::string& name)
{
    if (!FileExists(name))
        return 0;
    TFileStream stream(name, TFileMode::OpenRead);
    return stream.Size();
}
