#include "capture/PcapNet.h"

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

TPcapDevices ListPcapDevices()
{
    TPcapDevices devices;
    if (!PcapLib) {
        devices.Error = "the capture library is not loaded";
        return devices;
    }
    pcap_if_t* first = nullptr;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (Pcap.findalldevs(&first, errbuf) != 0) {
        devices.Error = errbuf;
        return devices;
    }
    // The list is the library's to free, also when copying a name fails.
    std::unique_ptr<pcap_if_t, decltype(Pcap.freealldevs)> list(first, Pcap.freealldevs);
    for (const pcap_if_t* d = first; d; d = d->next)
        if (d->name)
            devices.Names.emplace_back(d->name);
    devices.Listed = true;
    return devices;
}

void TPcapCloser::operator()(pcap_t* handle) const
{
    if (PcapLib && Pcap.close)
        Pcap.close(handle);
}

TPcapHandle OpenLiveCapture(const std::string& device, std::string& error)
{
    if (!PcapLib) {
        error = "the capture library is not loaded";
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    TPcapHandle handle(Pcap.open_live(device.c_str(), PcapSnapLen, 0, PcapReadTimeoutMs, errbuf));
    if (!handle)
        error = errbuf[0] ? errbuf : "the device cannot be opened";
    return handle;
}

TPcapHandle OpenCaptureFile(const std::string& fileName, std::string& error)
{
    if (!PcapLib || !Pcap.open_offline) {
        error = "the capture library cannot read capture files";
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    TPcapHandle handle(Pcap.open_offline(fileName.c_str(), errbuf));
    if (!handle)
        error = errbuf[0] ? errbuf : "the file cannot be read";
    return handle;
}
