#include "cli/Run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>

#include "capture/CaptureRun.h"
#include "cli/Index.h"
#include "cli/Interfaces.h"
#include "cli/Report.h"
#include "http/SavePath.h"
#include "platform/FileStream.h"
#include "platform/Process.h"

namespace {

class TCliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

int ListDevices(std::ostream& out)
{
    TPcapDevices devices = ListPcapDevices();
    if (!devices.Listed)
        throw TCliError("interfaces: cannot be listed: " + devices.Error);
    for (size_t i = 0; i < devices.Names.size(); ++i)
        out << InterfaceListLine(i + 1, devices.Names[i], devices.Details[i]) << "\n";
    return 0;
}

// The device -i names (a number counts the list -D prints). When the list cannot be had,
// the word is taken as a name and the capture says whether it is one.
std::string LiveDevice(const std::string& given)
{
    TPcapDevices devices = ListPcapDevices();
    if (!devices.Listed)
        return given;
    TInterfaceChoice choice = ChooseInterface(given, devices.Names);
    if (!choice.Error.empty())
        throw TCliError(choice.Error);
    return choice.Device;
}

// The run's frames as the options describe them.
TCaptureSource SourceOf(const TCliOptions& options)
{
    TCaptureSource source;
    if (options.Mode == TCliMode::Live) {
        source.Device = LiveDevice(options.Interface);
        source.BufferMiB = options.BufferMiB > 0 ? options.BufferMiB : DefaultCaptureBufferMiB;
    } else {
        source.Files = options.CaptureFiles;
    }
    source.Filter = options.Filter;
    source.CreateLog = options.Log;
    source.LogDir = options.OutputDir;
    return source;
}

// What the run's messages call its source.
std::string SourceName(const TCaptureSource& source)
{
    if (source.Live())
        return source.Device;
    return source.Files.size() == 1 ? source.Files.front() : "the capture files";
}

[[noreturn]] void ThrowOpenFailure(const TOpenResult& result)
{
    const std::string& what = result.Subject;
    switch (result.Failure) {
    case TOpenFailure::NotBound:
        throw TCliError("libpcap: cannot be loaded (is libpcap0.8 installed?)");
    case TOpenFailure::NoSuchDevice:
        throw TCliError(what + ": no such capture interface (kestrup-cli -D lists them)");
    case TOpenFailure::NoPermission:
        throw TCliError(what + ": no permission to capture (run as root, or give kestrup-cli "
                               "cap_net_raw,cap_net_admin with setcap)");
    case TOpenFailure::NoSuchFile:
        throw TCliError(what + ": no such file");
    case TOpenFailure::Unreadable:
        throw TCliError(what + ": cannot be read: " + result.Reason);
    case TOpenFailure::NotACaptureFile:
        throw TCliError(what + ": not a capture file (" + result.Reason + ")");
    case TOpenFailure::BadSource:
        throw TCliError(what + ": " + result.Reason);
    case TOpenFailure::BadFilter:
        throw TCliError("capture filter \"" + what + "\": " + result.Reason);
    case TOpenFailure::None:
    case TOpenFailure::Other:
        break;
    }
    throw TCliError(what + ": cannot capture: " + result.Reason);
}

void PrepareOutputFolder(const std::string& dir)
{
    if (FileExists(dir))
        throw TCliError(dir + ": cannot be the output folder: it is not a folder");
    try {
        ForceDirectories(dir);
    } catch (const EFileError& e) {
        // A regular file somewhere up the chain makes mkdir say "File exists" about it;
        // the clearer reason is that the path does not lead through folders.
        for (std::string p = ExtractFileDir(dir); !p.empty(); p = ExtractFileDir(p)) {
            if (FileExists(p))
                throw TCliError(dir + ": cannot create the output folder: " + std::strerror(ENOTDIR));
            if (DirectoryExists(p) || p == ExtractFileDir(p))
                break;
        }
        // Otherwise the engine's text ends with the system's reason.
        std::string text = e.what();
        size_t colon = text.rfind(": ");
        throw TCliError(dir + ": cannot create the output folder: " +
                        (colon == std::string::npos ? text : text.substr(colon + 2)));
    }
    std::string denied = DirectoryWriteError(dir);
    if (!denied.empty())
        throw TCliError(dir + ": the output folder is not writable: " + denied);
}

struct TRunState {
    std::unique_ptr<TIndexWriter> Index;
    std::atomic<uint64_t> FilesSaved{0};
    std::atomic<uint64_t> BytesSaved{0};
    std::atomic<uint64_t> FilesFailed{0};
    std::atomic<uint64_t> DownloadsIncomplete{0};
    std::atomic<bool> IndexFailed{false};
};

TRunTotals TotalsOf(TSniffThread& run, const TRunState& state, bool live)
{
    TRunTotals t;
    const TRunCounters& c = run.Counters();
    t.Frames = c.Frames;
    t.Segments = c.Segments;
    t.CapturedBytes = c.CapturedBytes;
    TConList& table = run.Engine().Table();
    const THttpRun& http = run.Engine().Http();
    t.Connections = table.ConnectionsOpened;
    t.LostBodyBytes = http.Reports.LostBodyBytes;
    t.ConnectionsEvicted = table.ConnectionsEvicted;
    t.ConnectionsOutOfMemory = table.ConnectionsOutOfMemory;
    const TParkBudget& parked = table.ParkBudget;
    t.SegmentsOutsideWindow = parked.RefusedOutsideWindow;
    t.SegmentsOverConnectionLimit = parked.RefusedConnectionBytes + parked.RefusedConnectionSegments;
    t.SegmentsOverRunLimit = parked.RefusedRunBytes;
    t.UnplacedRangeParts = http.Bodies.UnplacedRangeParts;
    t.GapsGivenUp = parked.GapsGivenUp;
    t.RequestsNotFollowed = http.Reports.RequestsNotFollowed;
    t.BytesOutsideResponses = http.Reports.BytesOutsideResponses;
    t.FilesSaved = state.FilesSaved;
    t.BytesSaved = state.BytesSaved;
    t.FilesFailed = state.FilesFailed;
    t.DownloadsIncomplete = state.DownloadsIncomplete;
    t.Live = live;
    t.KernelDropsKnown = c.KernelDropsKnown;
    t.KernelDrops = c.KernelDrops;
    return t;
}

// The saved files go under the output folder; each one is counted and, when asked for,
// written to the index.
void WireFileEvents(THttpRun& http, const TCliOptions& options, TRunState& state, TSniffThread& run,
                    std::ostream& err)
{
    const std::string folder = options.OutputDir;
    const bool subfolders = options.Subfolders;
    http.Reports.OnFileName = [folder, subfolders](std::string& path, const std::string&, int64_t) {
        path = FinalFilePath(folder, path, subfolders);
    };
    http.Reports.OnOutputFolder = [folder] { return folder; };
    // The names themselves are chosen where each body is placed: only there is it known
    // whether a body is whole or a range part of a file, and what the folder holds by then.
    http.Bodies.NoReplace = options.NoOverwrite;
    if (state.Index)
        http.Reports.OnNewBodyDigest = [] { return std::make_unique<TSha256Digest>(); };
    TSniffThread* runPtr = &run;
    http.Bodies.KeepIncomplete = options.KeepIncomplete;
    http.Bodies.Decode = options.Decode;
    if (options.DecodeLimitMiB > 0)
        http.Bodies.DecodedBytesCap = options.DecodeLimitMiB << 20;
    std::string methodError;
    if (!http.Bodies.Methods.Parse(options.Methods, methodError))
        throw TCliError("--methods: " + methodError);
    http.Reports.OnFileSaved = [&state, &err, runPtr](const TSavedFile& file) {
        if (!file.Incomplete.empty()) {
            ++state.DownloadsIncomplete;
            err << CliProgramName << ": " << IncompleteDownloadText(file) << "\n";
        } else if (file.Error.empty()) {
            ++state.FilesSaved;
            state.BytesSaved += file.Len;
        } else {
            ++state.FilesFailed;
            err << CliProgramName << ": " << file.FinalPath << ": not saved: " << file.Error << "\n";
        }
        if (!file.DecodeError.empty())
            err << CliProgramName << ": " << file.FinalPath << ": not decoded (" << file.Encoding
                << "), kept as it came: " << file.DecodeError << "\n";
        if (state.Index) {
            try {
                state.Index->Add(file, runPtr->FrameStamp());
            } catch (...) {
                state.IndexFailed = true;
                throw;
            }
        }
    };
}

// Runs the capture to its end, passing a stop request on and drawing the progress line on
// a terminal. True when the user asked to stop.
bool WatchRun(TCaptureRun& capture, TStopWatcher& watcher, const TRunState& state, bool live, bool quiet,
              std::ostream& err)
{
    TSniffThread& run = capture.Thread();
    const bool showProgress = !quiet && StandardErrorIsTerminal();
    const auto started = std::chrono::steady_clock::now();
    bool stopRequested = false;
    bool progressShown = false;
    capture.Start();
    for (bool ended = false; !ended;) {
        TStopWatcher::TWake wake = watcher.Wait(250);
        if (wake.StopRequested) {
            stopRequested = true;
            capture.Stop();
        }
        ended = wake.RunEnded;
        if (!ended && showProgress) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            TRunTotals now = TotalsOf(run, state, live);
            int32_t percent =
                live ? -1 : ShareReadPercent(capture.FileBytes(), capture.Pcapng(), now.Frames, now.CapturedBytes);
            err << "\r" << ProgressLine(now, percent, elapsed) << "\033[K" << std::flush;
            progressShown = true;
        }
    }
    capture.WaitFor();
    if (progressShown)
        err << "\r\033[K" << std::flush;
    return stopRequested;
}

// How long the capture thread was away from the kernel buffer at worst: the time the
// buffer alone must cover.
std::string LongestFrameLine(const TRunCounters& counters)
{
    char line[96];
    std::snprintf(line, sizeof line, "%-24s %.1f ms\n", "longest frame handling",
                  static_cast<double>(counters.LongestFrameMicros) / 1000.0);
    return line;
}

// The message that names a capture file the run could not read whole.
std::string FileFailureText(const TFileFailure& failure, bool filtered)
{
    std::string frames = std::to_string(failure.Frames) + (failure.Frames == 1 ? " frame" : " frames");
    // With a filter the library hands over only the frames that pass it.
    if (filtered)
        frames += " that passed the filter";
    if (failure.CutShort)
        return failure.FileName + ": cut short after " + frames;
    return failure.FileName + ": given up after " + frames + ": " + failure.Reason;
}

// The summary and the exit status of an ended run.
int ReportRunEnd(TSniffThread& run, TRunState& state, const std::string& sourceName, bool live, bool filtered,
                 bool stopRequested, bool quiet, std::ostream& err)
{
    int status = 0;
    if (state.Index) {
        try {
            state.Index->Close();
        } catch (const std::runtime_error& e) {
            err << CliProgramName << ": " << e.what() << "\n";
            status = 1;
        }
    }
    if (!quiet) {
        err << SummaryText(TotalsOf(run, state, live));
        if (live)
            err << LongestFrameLine(run.Counters());
        if (!run.LogFileName().empty())
            err << "capture log              " << run.LogFileName() << "\n";
    }

    // What these files held up to the damage is saved; the files after them were read.
    for (const TFileFailure& failure : run.FileFailures()) {
        err << CliProgramName << ": " << FileFailureText(failure, filtered) << "\n";
        status = 1;
    }
    const std::string& runError = run.RunError();
    if (!runError.empty()) {
        status = 1;
        if (state.IndexFailed)
            err << CliProgramName << ": " << runError << "\n";
        else
            err << CliProgramName << ": " << sourceName << ": " << runError << "\n";
    } else if (stopRequested && !live) {
        err << CliProgramName << ": " << sourceName << ": stopped before the end of the file\n";
        // A file given up before the stop still makes it an error.
        if (status == 0)
            status = 130;
    }
    if (status == 0 && state.FilesFailed)
        status = 1;
    if (status == 0 && state.DownloadsIncomplete)
        status = CliIncompleteExit;
    return status;
}

int Capture(const TCliOptions& options, std::ostream& err)
{
    const bool live = options.Mode == TCliMode::Live;
    // Declared before the run: the capture thread uses them until the run is destroyed.
    TRunState state;
    TStopWatcher watcher;
    auto run = std::make_unique<TCaptureRun>(SourceOf(options), std::make_unique<TEngine>());
    const std::string sourceName = SourceName(run->Source());
    TOpenResult opened = run->Open();
    if (!opened.Ok())
        ThrowOpenFailure(opened);
    if (!opened.Warning.empty())
        err << CliProgramName << ": " << sourceName << ": warning: " << opened.Warning << "\n";
    THttpRun& http = run->Engine().Http();

    PrepareOutputFolder(options.OutputDir);
    if (!options.IndexFile.empty()) {
        try {
            state.Index = std::make_unique<TIndexWriter>(options.IndexFile);
        } catch (const std::runtime_error& e) {
            throw TCliError(e.what());
        }
        // A download named like the index must not replace it.
        http.Bodies.Protect(options.IndexFile);
    }
    if (Pcap.datalink && !LinkTypeSupported(run->LinkType()))
        err << CliProgramName << ": " << sourceName << ": link type " << run->LinkType()
            << " is not supported; its frames are skipped\n";

    WireFileEvents(http, options, state, run->Thread(), err);
    try {
        // Part files left by a run that was killed go now.
        http.Bodies.Open();
    } catch (const EFileError& e) {
        throw TCliError(options.OutputDir + ": cannot keep part files in the output folder: " + e.what());
    }
    watcher.CatchStopSignals();
    run->Thread().OnRunEnded = [&watcher](const std::string&) { watcher.NotifyRunEnded(); };

    // As tcpdump does: the capture is open, traffic from now on is seen.
    if (live && !options.Quiet)
        err << "listening on " << sourceName << "\n" << std::flush;
    bool stopRequested = WatchRun(*run, watcher, state, live, options.Quiet, err);
    return ReportRunEnd(run->Thread(), state, sourceName, live, !options.Filter.empty(), stopRequested,
                        options.Quiet, err);
}

} // namespace

int RunCli(const TCliOptions& options, std::ostream& out, std::ostream& err)
{
    try {
        if (!BindPcap())
            throw TCliError("libpcap: cannot be loaded (is libpcap0.8 installed?)");
        int status = options.Mode == TCliMode::ListDevices ? ListDevices(out) : Capture(options, err);
        return status;
    } catch (const std::exception& e) {
        err << CliProgramName << ": " << e.what() << "\n";
        return 1;
    }
}
