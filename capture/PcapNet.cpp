#include "capture/PcapNet.h"

#include <algorithm>

#include "platform/PacketSocket.h"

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
    // Npcap keeps its wpcap.dll in a folder of its own below System32.
    return {SystemLibraryPath("Npcap\\wpcap.dll"), "wpcap.dll"};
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
    Lookup(Pcap.get_selectable_fd, "pcap_get_selectable_fd");
    Lookup(Pcap.create, "pcap_create");
    Lookup(Pcap.set_snaplen, "pcap_set_snaplen");
    Lookup(Pcap.set_promisc, "pcap_set_promisc");
    Lookup(Pcap.set_timeout, "pcap_set_timeout");
    Lookup(Pcap.set_buffer_size, "pcap_set_buffer_size");
    Lookup(Pcap.activate, "pcap_activate");
    Lookup(Pcap.statustostr, "pcap_statustostr");
    Lookup(Pcap.fileno, "pcap_fileno");
    Lookup(Pcap.compile, "pcap_compile");
    Lookup(Pcap.setfilter, "pcap_setfilter");
    Lookup(Pcap.freecode, "pcap_freecode");
    Lookup(Pcap.next_ex, "pcap_next_ex");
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
    for (const pcap_if_t* d = first; d; d = d->next) {
        if (!d->name)
            continue;
        devices.Names.emplace_back(d->name);
        devices.Details.push_back({d->description ? d->description : "", d->flags});
    }
    devices.Listed = true;
    return devices;
}

void TPcapCloser::operator()(pcap_t* handle) const
{
    if (PcapLib && Pcap.close)
        Pcap.close(handle);
}

namespace {

bool CanSetBufferSize()
{
    // Without pcap_close a created handle that fails to activate could not be freed.
    return Pcap.create && Pcap.set_snaplen && Pcap.set_promisc && Pcap.set_timeout && Pcap.set_buffer_size &&
           Pcap.activate && Pcap.close;
}

// What pcap_activate said, in libpcap's words: the generic statuses carry their whole text
// in the handle; the others have a text of their own, with the handle's details after it.
std::string ActivateText(pcap_t* handle, int status)
{
    std::string detail = Pcap.geterr ? Pcap.geterr(handle) : "";
    if (status == PCAP_ERROR || status == PCAP_WARNING)
        return detail.empty() ? "status " + std::to_string(status) : detail;
    std::string text = Pcap.statustostr ? Pcap.statustostr(status) : "status " + std::to_string(status);
    if (!detail.empty())
        text += " (" + detail + ")";
    return text;
}

} // namespace

bool IsLoopbackDevice(const std::string& device)
{
    pcap_if_t* first = nullptr;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (Pcap.findalldevs(&first, errbuf) != 0)
        return false;
    std::unique_ptr<pcap_if_t, decltype(Pcap.freealldevs)> list(first, Pcap.freealldevs);
    for (const pcap_if_t* d = first; d; d = d->next)
        if (d->name && device == d->name)
            return (d->flags & PCAP_IF_LOOPBACK) != 0;
    return false;
}

namespace {

// The loopback hands every frame to the capture twice, once leaving and once arriving, and
// libpcap throws the leaving copy away only after it has taken room in the kernel buffer:
// a download at loopback speed would fill the buffer twice as fast. The socket keeps the
// arriving copy only (a filter of libpcap's own cannot do this: until the ring has turned
// once it also tests the frames in user space, where the packet type is unknown). Without
// it the capture sees the same frames, so a failure here is no error.
void KeepArrivingCopiesOnly(pcap_t* handle)
{
    if (!Pcap.fileno)
        return;
    const int fd = Pcap.fileno(handle);
    if (fd >= 0)
        KeepArrivingFramesOnly(fd);
}

TLiveOpenFailure FailureOfStatus(int status)
{
    switch (status) {
    case PCAP_ERROR_NO_SUCH_DEVICE:
        return TLiveOpenFailure::NoSuchDevice;
    case PCAP_ERROR_PERM_DENIED:
    case PCAP_ERROR_PROMISC_PERM_DENIED:
        return TLiveOpenFailure::NoPermission;
    default:
        return TLiveOpenFailure::Other;
    }
}

TPcapHandle CreateLiveCapture(const std::string& device, int bufferMiB, std::string& error, std::string* warning,
                              TLiveOpenFailure& failure)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    TPcapHandle handle(Pcap.create(device.c_str(), errbuf));
    if (!handle) {
        error = errbuf[0] ? errbuf : "the device cannot be opened";
        failure = TLiveOpenFailure::Other;
        return nullptr;
    }
    pcap_t* p = handle.get();
    // The settings only fail on an activated handle, which this one is not yet.
    Pcap.set_snaplen(p, PcapSnapLen);
    Pcap.set_promisc(p, 0);
    Pcap.set_timeout(p, PcapReadTimeoutMs);
    Pcap.set_buffer_size(p, bufferMiB * 1024 * 1024);
    int status = Pcap.activate(p);
    if (status < 0) {
        error = ActivateText(p, status);
        failure = FailureOfStatus(status);
        return nullptr;
    }
    if (status > 0 && warning)
        *warning = ActivateText(p, status);
    if (IsLoopbackDevice(device))
        KeepArrivingCopiesOnly(p);
    return handle;
}

} // namespace

TPcapHandle OpenLiveCapture(const std::string& device, std::string& error, int bufferMiB, std::string* warning,
                            TLiveOpenFailure* failure)
{
    TLiveOpenFailure kind = TLiveOpenFailure::None;
    TPcapHandle handle;
    if (!PcapLib) {
        error = "the capture library is not loaded";
        kind = TLiveOpenFailure::Other;
    } else if (CanSetBufferSize()) {
        handle = CreateLiveCapture(device, std::clamp(bufferMiB, 1, MaxCaptureBufferMiB), error, warning, kind);
    } else {
        // An old library without pcap_create: its texts are all there is to go by.
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        handle.reset(Pcap.open_live(device.c_str(), PcapSnapLen, 0, PcapReadTimeoutMs, errbuf));
        if (!handle) {
            error = errbuf[0] ? errbuf : "the device cannot be opened";
            kind = TLiveOpenFailure::Other;
        } else if (errbuf[0] && warning) {
            *warning = errbuf; // pcap_open_live's warnings
        }
    }
    if (failure)
        *failure = kind;
    return handle;
}

void TFilterProgramFreer::operator()(bpf_program* program) const
{
    if (PcapLib && Pcap.freecode)
        Pcap.freecode(program);
    delete program;
}

namespace {

// Compiles an expression for the link type of an open handle; empty with error set
// (libpcap's words) when it does not compile.
TFilterProgram CompileCaptureFilter(pcap_t* handle, const std::string& expression, std::string& error)
{
    if (!Pcap.compile || !Pcap.setfilter || !Pcap.freecode) {
        error = "the capture library cannot filter";
        return nullptr;
    }
    auto program = std::make_unique<bpf_program>();
    if (Pcap.compile(handle, program.get(), expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        error = Pcap.geterr ? Pcap.geterr(handle) : "the expression does not compile";
        return nullptr;
    }
    return TFilterProgram(program.release());
}

// libpcap takes a copy of the program, so one program can serve several handles.
bool InstallFilter(pcap_t* handle, bpf_program& program, std::string& error)
{
    if (Pcap.setfilter(handle, &program) != 0) {
        error = Pcap.geterr ? Pcap.geterr(handle) : "the filter cannot be set";
        return false;
    }
    return true;
}

} // namespace

bool SetCaptureFilter(pcap_t* handle, const std::string& expression, bool loopback, std::string& error)
{
    TFilterProgram program = CompileCaptureFilter(handle, expression, error);
    // libpcap keeps its copy: it also tests the frames already in the ring with it.
    if (!program || !InstallFilter(handle, *program, error))
        return false;
    if (loopback) {
        // The kernel holds one filter per socket, and libpcap's replaced the loopback's
        // arriving-only rule: both go back as one program.
        std::vector<TBpfInstruction> code;
        for (u_int i = 0; i < program->bf_len; ++i) {
            const bpf_insn& b = program->bf_insns[i];
            code.push_back(TBpfInstruction{b.code, b.jt, b.jf, b.k});
        }
        const int fd = Pcap.fileno ? Pcap.fileno(handle) : -1;
        if (fd >= 0 && !KeepArrivingFramesOnly(fd, code)) {
            error = "the filter cannot be set together with the loopback's arriving-only rule";
            return false;
        }
    }
    return true;
}

TFileFilter::TFileFilter(std::string expression) : FExpression(std::move(expression)) {}

bool TFileFilter::SetOn(pcap_t* handle, std::string& error)
{
    // The program also depends on the handle's snapshot length, but only through the value
    // it returns for an accepted frame, and a capture file's reader only asks whether it is
    // 0: files with the same link type share one program whatever their snapshot lengths.
    // Without the link type no program can be shared: each file gets its own.
    const int linkType = Pcap.datalink ? Pcap.datalink(handle) : -1;
    auto known = FByLinkType.find(linkType);
    if (known == FByLinkType.end() || linkType == -1) {
        TFilterProgram program = CompileCaptureFilter(handle, FExpression, error);
        ++FCompilations;
        if (!program)
            return false;
        known = FByLinkType.insert_or_assign(linkType, std::move(program)).first;
    }
    return InstallFilter(handle, *known->second, error);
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
