#include "capture/CaptureRun.h"

#include <algorithm>
#include <optional>

#include "platform/FileStream.h"

namespace {

constexpr uint32_t PcapngMagic = 0x0A0D0D0A;

// The time stamp of a capture file's first frame, in microseconds; none for a file without
// frames, or when the library cannot tell.
std::optional<int64_t> FirstFrameMicros(pcap_t* handle)
{
    if (!Pcap.next_ex)
        return std::nullopt;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    if (Pcap.next_ex(handle, &header, &bytes) != 1 || !header)
        return std::nullopt;
    return static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
}

TOpenResult Failed(TOpenFailure failure, const std::string& subject, const std::string& reason)
{
    TOpenResult result;
    result.Failure = failure;
    result.Subject = subject;
    result.Reason = reason;
    return result;
}

} // namespace

TCaptureRun::TCaptureRun(TCaptureSource source, std::unique_ptr<TEngine> engine)
    : FSource(std::move(source)),
      FThread(std::make_unique<TSniffThread>(std::move(engine), FSource.CreateLog, FSource.LogDir))
{
}

TOpenResult TCaptureRun::Open()
{
    if (!PcapLib)
        return Failed(TOpenFailure::NotBound, "libpcap", "the capture library is not loaded");
    return FSource.Live() ? OpenDevice() : OpenFiles();
}

TOpenResult TCaptureRun::OpenDevice()
{
    std::string error;
    TOpenResult result;
    TLiveOpenFailure failure = TLiveOpenFailure::None;
    TPcapHandle handle = OpenLiveCapture(FSource.Device, error, FSource.BufferMiB, &result.Warning, &failure);
    if (!handle) {
        const TOpenFailure kind = failure == TLiveOpenFailure::NoSuchDevice   ? TOpenFailure::NoSuchDevice
                                  : failure == TLiveOpenFailure::NoPermission ? TOpenFailure::NoPermission
                                                                              : TOpenFailure::Other;
        return Failed(kind, FSource.Device, error);
    }
    if (!FSource.Filter.empty() &&
        !SetCaptureFilter(handle.get(), FSource.Filter, IsLoopbackDevice(FSource.Device), error))
        return Failed(TOpenFailure::BadFilter, FSource.Filter, error);
    FLinkType = Pcap.datalink ? Pcap.datalink(handle.get()) : -1;
    FThread->SetHandle(std::move(handle));
    return result;
}

TOpenResult TCaptureRun::OpenFiles()
{
    const std::vector<std::string>& files = FSource.Files;
    const bool standardInput = std::find(files.begin(), files.end(), StandardInputName) != files.end();
    if (standardInput && files.size() > 1)
        return Failed(TOpenFailure::BadSource, StandardInputName,
                      "standard input cannot be read beside other capture files");
    std::unique_ptr<TFileFilter> filter;
    if (!FSource.Filter.empty())
        filter = std::make_unique<TFileFilter>(FSource.Filter);
    return standardInput ? OpenStandardInput(filter.get()) : OpenFilesInOrder(std::move(filter));
}

TOpenResult TCaptureRun::OpenStandardInput(TFileFilter* filter)
{
    std::string error;
    TPcapHandle handle = OpenCaptureFile(StandardInputName, error);
    if (!handle)
        return Failed(TOpenFailure::NotACaptureFile, StandardInputName, error);
    if (filter && !filter->SetOn(handle.get(), error))
        return Failed(TOpenFailure::BadFilter, FSource.Filter, error);
    // A pipe is read once: this handle is the run's.
    FLinkType = Pcap.datalink ? Pcap.datalink(handle.get()) : -1;
    FThread->SetHandle(std::move(handle), StandardInputName);
    return {};
}

TOpenResult TCaptureRun::OpenFilesInOrder(std::unique_ptr<TFileFilter> filter)
{
    struct TFile {
        std::string Name;
        int64_t First;
        size_t Given; // ties keep the order given
    };
    std::vector<TFile> ordered;
    std::string error;
    // Each file is filtered here already: an expression that does not compile for a file's
    // link type keeps the run from starting, and the order goes by the first frames that pass.
    for (size_t i = 0; i < FSource.Files.size(); ++i) {
        const std::string& name = FSource.Files[i];
        // The library says little about why it cannot open a file; the system says more.
        TFileProbe probe = ProbeFile(name);
        if (probe.Missing)
            return Failed(TOpenFailure::NoSuchFile, name, "no such file");
        if (!probe.Error.empty())
            return Failed(TOpenFailure::Unreadable, name, probe.Error);
        FFileBytes += probe.Size;
        if (i == 0)
            FPcapng = probe.FirstWord == PcapngMagic;
        TPcapHandle handle = OpenCaptureFile(name, error);
        if (!handle)
            return Failed(TOpenFailure::NotACaptureFile, name, error);
        if (filter && !filter->SetOn(handle.get(), error))
            return Failed(TOpenFailure::BadFilter, FSource.Filter, error);
        // A file without frames sorts first; it adds nothing.
        ordered.push_back({name, FirstFrameMicros(handle.get()).value_or(INT64_MIN), i});
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const TFile& a, const TFile& b) { return a.First < b.First; });

    // Opened again from its first frame, which the ordering has read.
    TPcapHandle first = OpenCaptureFile(ordered.front().Name, error);
    if (!first)
        return Failed(TOpenFailure::NotACaptureFile, ordered.front().Name, error);
    if (filter && !filter->SetOn(first.get(), error))
        return Failed(TOpenFailure::BadFilter, FSource.Filter, error);
    FLinkType = Pcap.datalink ? Pcap.datalink(first.get()) : -1;
    FThread->SetHandle(std::move(first), ordered.front().Name);
    std::vector<std::string> following;
    for (size_t i = 1; i < ordered.size(); ++i)
        following.push_back(ordered[i].Name);
    // The files after the first are opened on the run's thread, each with the same programs.
    FThread->SetFollowingFiles(std::move(following), std::move(filter));
    return {};
}

void TCaptureRun::Start()
{
    // Without a capture the run ends at once and says why.
    FThread->Start();
}

void TCaptureRun::Stop()
{
    FThread->StopLoop();
}

void TCaptureRun::WaitFor()
{
    FThread->WaitFor();
}

bool TCaptureRun::Finished() const
{
    return FThread->Finished();
}
