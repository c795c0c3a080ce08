#pragma once
// The capture library, bound at run time: its entry points, the device list and the
// ownership of capture handles.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pcap/pcap.h>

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
    // A descriptor to wait on for frames (not on Windows, whose libraries have none).
    int (*get_selectable_fd)(pcap_t*) = nullptr;
    // A live capture with its own kernel buffer size; without all of these, pcap_open_live.
    decltype(&::pcap_create) create = nullptr;
    decltype(&::pcap_set_snaplen) set_snaplen = nullptr;
    decltype(&::pcap_set_promisc) set_promisc = nullptr;
    decltype(&::pcap_set_timeout) set_timeout = nullptr;
    decltype(&::pcap_set_buffer_size) set_buffer_size = nullptr;
    decltype(&::pcap_activate) activate = nullptr;
    decltype(&::pcap_statustostr) statustostr = nullptr;
    // Keeps the loopback's second copy of each frame out of the kernel buffer.
    decltype(&::pcap_fileno) fileno = nullptr;
    // Capture filters, and the first frame of a capture file for the order of several.
    decltype(&::pcap_compile) compile = nullptr;
    decltype(&::pcap_setfilter) setfilter = nullptr;
    decltype(&::pcap_freecode) freecode = nullptr;
    decltype(&::pcap_next_ex) next_ex = nullptr;
};

// nullptr while the library is not bound.
extern TLibHandle PcapLib;
extern TPcapApi Pcap;

// Snapshot length of live captures: Linux delivers frames of up to 65549 bytes on loopback
// and with receive offload, so 65536 would cut them.
constexpr int PcapSnapLen = 262144;
constexpr int PcapReadTimeoutMs = 1000;
// Kernel buffer of a live capture, in MiB. Frames on loopback and with receive offload reach
// 64 KiB, so libpcap's 2 MB default holds about 30 of them and a burst at local speed
// overflows it; 128 MiB takes a 100 MB download at loopback speed whole. The largest value
// keeps the size in bytes within libpcap's int.
constexpr int DefaultCaptureBufferMiB = 128;
constexpr int MaxCaptureBufferMiB = 2047;

// The library's file names on this platform, tried in order.
std::vector<std::string> PcapLibraryNames();
// Binds the first of the names that loads. True when bound.
bool BindPcap(const std::vector<std::string>& names = PcapLibraryNames());
// Releases the library; the caller makes sure no capture thread still runs.
void ReleasePcap();

// What the library tells of a device besides its name.
struct TPcapDeviceDetails {
    std::string Description; // empty when the library has none
    bpf_u_int32 Flags = 0;   // PCAP_IF_UP, PCAP_IF_LOOPBACK, ...
};

// The names of the capture devices, in the library's order. Listed is false (and Error
// says why) when the library is not bound or cannot list them.
struct TPcapDevices {
    bool Listed = false;
    std::vector<std::string> Names;
    std::string Error;
    std::vector<TPcapDeviceDetails> Details; // one per name, in the same order
};
TPcapDevices ListPcapDevices();

// Closes a capture handle through the library, when it is still bound.
struct TPcapCloser {
    void operator()(pcap_t* handle) const;
};
// The one owner of a capture handle.
using TPcapHandle = std::unique_ptr<pcap_t, TPcapCloser>;

// Why a live capture could not be opened, from the library's status codes.
enum class TLiveOpenFailure { None, NoSuchDevice, NoPermission, Other };

// Opens a device for live capture with a kernel buffer of bufferMiB; empty with error set
// when the library refuses (and failure, when given, saying why by kind). A warning of the
// library that still gave a handle (for example a time stamp type it cannot set) goes to
// warning when given. Both texts are libpcap's own words.
TPcapHandle OpenLiveCapture(const std::string& device, std::string& error, int bufferMiB = DefaultCaptureBufferMiB,
                            std::string* warning = nullptr, TLiveOpenFailure* failure = nullptr);

// Frees a compiled filter through the library, when it is still bound.
struct TFilterProgramFreer {
    void operator()(bpf_program* program) const;
};
// The one owner of a compiled filter.
using TFilterProgram = std::unique_ptr<bpf_program, TFilterProgramFreer>;

// Sets a filter in libpcap's filter language on a live capture's handle, in the kernel. On
// a loopback capture the filter also keeps only arriving frames (one program does both: the
// kernel holds one). False with error set (libpcap's words) when the expression does not
// compile or cannot be set.
bool SetCaptureFilter(pcap_t* handle, const std::string& expression, bool loopback, std::string& error);

// One filter for the capture files of a run, tested frame by frame as they are read.
// libpcap's optimiser takes long on a large expression (about a quarter of a second for
// two hundred terms), so the expression is compiled once for each link type among the files
// and that program is set on every handle of the type.
class TFileFilter {
public:
    explicit TFileFilter(std::string expression);
    TFileFilter(const TFileFilter&) = delete;
    TFileFilter& operator=(const TFileFilter&) = delete;

    // Sets the filter on a capture file's handle. False with error set (libpcap's words)
    // when the expression does not compile for the file's link type or cannot be set.
    bool SetOn(pcap_t* handle, std::string& error);
    // How many times the expression has been compiled.
    size_t Compilations() const { return FCompilations; }

private:
    std::string FExpression;
    std::map<int, TFilterProgram> FByLinkType;
    size_t FCompilations = 0;
};

// True when device is a loopback device.
bool IsLoopbackDevice(const std::string& device);
// Opens a capture file (pcap or pcapng); empty with error set on failure.
TPcapHandle OpenCaptureFile(const std::string& fileName, std::string& error);
