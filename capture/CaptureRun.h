#pragma once
// One capture run as both front ends start it: where its frames come from (a device, or
// capture files read as one run), opened and checked before anything starts, with failures
// sorted by kind, then run on a capture thread of its own with its own connection table.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/PcapNet.h"
#include "capture/SniffThread.h"

// The name that stands for standard input among capture files, as in tcpdump -r -.
constexpr const char* StandardInputName = "-";

struct TCaptureSource {
    // A live device when Files is empty.
    std::string Device;
    int BufferMiB = DefaultCaptureBufferMiB;
    // Capture files (pcap or pcapng), read in the order of their first time stamps as one
    // run; StandardInputName reads standard input and stands alone. One found damaged while
    // it is read costs only itself.
    std::vector<std::string> Files;
    // libpcap's filter language; empty: every frame.
    std::string Filter;
    bool CreateLog = false;
    std::string LogDir;

    bool Live() const { return Files.empty(); }
};

enum class TOpenFailure {
    None,
    NotBound,        // no capture library
    NoSuchDevice,
    NoPermission,
    NoSuchFile,
    Unreadable,      // the system cannot read the file
    NotACaptureFile,
    BadSource,       // the description itself is wrong (standard input among other files)
    BadFilter,
    Other,
};

struct TOpenResult {
    TOpenFailure Failure = TOpenFailure::None;
    std::string Subject; // the device, file or filter expression it is about
    std::string Reason;  // in the library's or the system's words
    std::string Warning; // a warning of the library about a capture that works all the same
    bool Ok() const { return Failure == TOpenFailure::None; }
};

class TCaptureRun {
public:
    // The run's engine; its events are set by the front end before Start.
    TCaptureRun(TCaptureSource source, std::unique_ptr<TEngine> engine);
    TCaptureRun(const TCaptureRun&) = delete;
    TCaptureRun& operator=(const TCaptureRun&) = delete;

    // Opens the device, or checks every file, puts them in order and opens the first, and
    // sets the filter. Nothing runs yet; a failure leaves the run unable to start.
    TOpenResult Open();
    // After a successful Open; otherwise the run ends at once, its error saying why.
    void Start();
    // Asks the run to end; harmless when it has.
    void Stop();
    void WaitFor();
    bool Finished() const;

    const TCaptureSource& Source() const { return FSource; }
    TSniffThread& Thread() { return *FThread; }
    TEngine& Engine() { return FThread->Engine(); }
    // The link type of the first capture, -1 when unknown.
    int32_t LinkType() const { return FLinkType; }
    // Of the capture files together, for the share read so far; 0 when not known (live, a pipe).
    uint64_t FileBytes() const { return FFileBytes; }
    bool Pcapng() const { return FPcapng; }

private:
    TOpenResult OpenDevice();
    TOpenResult OpenFiles();
    TOpenResult OpenStandardInput(TFileFilter* filter);
    // Checks every file, puts them in the order of their first frames and opens the first.
    TOpenResult OpenFilesInOrder(std::unique_ptr<TFileFilter> filter);

    TCaptureSource FSource;
    std::unique_ptr<TSniffThread> FThread;
    int32_t FLinkType = -1;
    uint64_t FFileBytes = 0;
    bool FPcapng = false;
};
