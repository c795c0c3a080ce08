#pragma once
// The capture library, bound at run time, and the small network routines.
#include <cstdint>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "capture/HeaderText.h"
#include "capture/Headers.h"
#include "platform/DynLib.h"

// The library's entry points. The first five are the binding: all of them or none. The
// rest are optional extras; a missing one stays nullptr and never unbinds the library.
struct TPcapApi {
    decltype(&::pcap_findalldevs) findalldevs = nullptr;
    decltype(&::pcap_freealldevs) freealldevs = nullptr;
    decltype(&::pcap_open_live) open_live = nullptr;
    decltype(&::pcap_loop) loop = nullptr;
    decltype(&::pcap_breakloop) breakloop = nullptr;

    decltype(&::pcap_close) close = nullptr;
    decltype(&::pcap_open_offline) open_offline = nullptr;
    decltype(&::pcap_datalink) datalink = nullptr;
    decltype(&::pcap_stats) stats = nullptr;
    decltype(&::pcap_geterr) geterr = nullptr;
    decltype(&::pcap_dispatch) dispatch = nullptr;
    decltype(&::pcap_setnonblock) setnonblock = nullptr;
    decltype(&::pcap_file) file = nullptr;
};

// nullptr while the library is not bound.
extern TLibHandle PcapLib;
extern TPcapApi Pcap;

// Snapshot length of live captures: Linux delivers frames of up to 65549 bytes on loopback
// and with receive offload, so 65536 would cut them.
constexpr int PcapSnapLen = 262144;
constexpr int PcapReadTimeoutMs = 1000;

// The library's file names on this platform, tried in order.
std::vector<std::string> PcapLibraryNames();
// Binds the first of the names that loads. True when bound.
bool BindPcap(const std::vector<std::string>& names = PcapLibraryNames());
// Releases the library; the caller makes sure no capture thread still runs.
void ReleasePcap();

// A raw network-order IPv4 address in dotted decimal, first byte first.
std::string IPToStr(uint32_t address);
// 0 when the file is missing or empty; raises EFileError when it exists but cannot be opened.
int64_t FileSizeOf(const std::string& name);
