#include "cli/Run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>

#include "capture/CaptureRun.h"
#include "cli/Index.h"
#include "cli/Interfaces.h"
#include "cli/OutputFolder.h"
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

struct TRunState {
    std::unique_ptr<TIndexWriter> Index;
    std::atomic<uint64_t> FilesSaved{0};
    std::atomic<uint64_t> BytesSaved{0};
    std::atomic<uint64_t> FilesFailed{0};
    std::atomic<uint64_t> DownloadsIncomplete{0};
    std::atomic<uint64_t> TlsNotDecrypted{0};
    std::atomic<uint64_t> DecodedCopies{0};
    std::atomic<bool> IndexFailed{false};
    bool Replacing = false;
    double ElapsedSeconds = 0;
    // Responses dropped for their status, by status; reported from the capture thread.
    mutable std::mutex NotSavedLock;
    std::map<int32_t, uint64_t> NotSavedByStatus;
};

TRunTotals TotalsOf(TSniffThread& run, const TRunState& state, bool live)
{
    TRunTotals t;
    const TRunCounters& c = run.Counters();
    t.Frames = c.Frames;
    t.Segments = c.Segments;
    t.CapturedBytes = c.CapturedBytes;
    t.FramesCutBySnapLen = c.FramesCutBySnapLen;
    TConList& table = run.Engine().Table();
    const THttpRun& http = run.Engine().Http();
    t.Connections = table.ConnectionsOpened;
    t.LostBodyBytes = http.Reports.LostBodyBytes;
    t.ConnectionsEvicted = table.ConnectionsEvicted;
    t.ConnectionsOutOfMemory = table.ConnectionsOutOfMemory;
    t.ConnectionsReset = table.ConnectionsReset;
    t.ResetsNotTaken = table.ResetsNotTaken;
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
    const TTlsRun& tls = run.Engine().Tls();
    t.TlsDecrypting = tls.Enabled();
    t.TlsDecrypted = tls.ConnectionsDecrypted;
    t.TlsNotDecrypted = state.TlsNotDecrypted;
    t.DecodedCopies = state.DecodedCopies;
    t.Replacing = state.Replacing;
    t.FilesReplaced = http.Bodies.FilesReplaced;
    t.ElapsedSeconds = state.ElapsedSeconds;
    {
        std::lock_guard<std::mutex> hold(state.NotSavedLock);
        t.NotSavedByStatus = state.NotSavedByStatus;
    }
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
    http.Bodies.NoReplace = !options.Overwrite;
    state.Replacing = options.Overwrite;
    if (!options.IndexFile.empty())
        http.Reports.OnNewBodyDigest = [] { return std::make_unique<TSha256Digest>(); };
    http.Reports.OnHttpStatus = [&state](const std::string&, const std::string&, int32_t status) {
        std::lock_guard<std::mutex> hold(state.NotSavedLock);
        ++state.NotSavedByStatus[status];
    };
    TSniffThread* runPtr = &run;
    http.Bodies.KeepIncomplete = options.KeepIncomplete;
    http.Bodies.Decode = options.Decode;
    if (options.DecodeLimitMiB > 0)
        http.Bodies.DecodedBytesCap = options.DecodeLimitMiB << 20;
    std::string methodError;
    if (!http.Bodies.Methods.Parse(options.Methods, methodError))
        throw TCliError("--methods: " + methodError);
    http.Reports.OnFileSaved = [&state, &err, runPtr](const TSavedFile& file) {
        if (file.NotDecrypted) {
            ++state.TlsNotDecrypted;
            err << CliProgramName << ": " << IncompleteDownloadText(file) << "\n";
        } else if (!file.Incomplete.empty()) {
            ++state.DownloadsIncomplete;
            err << CliProgramName << ": " << IncompleteDownloadText(file) << "\n";
        } else if (file.Error.empty()) {
            ++state.FilesSaved;
            state.BytesSaved += file.Len;
            if (!file.DecodedPath.empty())
                ++state.DecodedCopies;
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
// a terminal, and keeps how long it ran in state. True when the user asked to stop.
bool WatchRun(TCaptureRun& capture, TStopWatcher& watcher, TRunState& state, bool live, bool quiet,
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
    state.ElapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
    if (status == 0 && (state.DownloadsIncomplete || state.TlsNotDecrypted))
        status = CliIncompleteExit;
    return status;
}

// The key log, when one is given: read whole for capture files; followed as it grows live,
// when the browser may not have written it yet. No download may take its name.
void OpenKeyLog(const TCliOptions& options, TEngine& engine, bool live, std::ostream& err)
{
    if (options.TlsKeyLog.empty())
        return;
    TTlsRun& tls = engine.Tls();
    engine.Http().Bodies.Protect(options.TlsKeyLog);
    if (!live) {
        if (!tls.ReadKeyLogFile(options.TlsKeyLog))
            throw TCliError(options.TlsKeyLog + ": cannot read the TLS key log");
        return;
    }
    tls.Lingers = true;
    if (!tls.FollowKeyLogFile(options.TlsKeyLog))
        err << CliProgramName << ": " << options.TlsKeyLog
            << ": warning: the TLS key log cannot be read yet; it is read as soon as it can be\n";
}

// Opens every output of the run, in an order that makes nothing on disk before the last
// one could be opened: the output folder (removed again by made when a later one fails), the
// folder of part files (removed with the engine), the index.
void OpenOutputs(const TCliOptions& options, TRunState& state, THttpRun& http, TOutputFolder& made)
{
    try {
        // Part files left by a run that was killed go now.
        http.Bodies.Open();
    } catch (const EFileError& e) {
        throw TCliError(options.OutputDir + ": cannot keep part files in the output folder: " + e.what());
    }
    if (!options.IndexFile.empty()) {
        try {
            state.Index = std::make_unique<TIndexWriter>(options.IndexFile);
        } catch (const std::runtime_error& e) {
            throw TCliError(e.what());
        }
        // A download named like the index must not replace it.
        http.Bodies.Protect(options.IndexFile);
    }
    made.Keep();
}

int Capture(const TCliOptions& options, std::ostream& err)
{
    const bool live = options.Mode == TCliMode::Live;
    // Declared before the run: the capture thread uses them until the run is destroyed, and
    // the folders made for it go, when it could not start, after its folder of part files.
    TRunState state;
    TStopWatcher watcher;
    std::unique_ptr<TOutputFolder> outputFolder;
    auto run = std::make_unique<TCaptureRun>(SourceOf(options), std::make_unique<TEngine>());
    const std::string sourceName = SourceName(run->Source());
    TOpenResult opened = run->Open();
    if (!opened.Ok())
        ThrowOpenFailure(opened);
    if (!opened.Warning.empty())
        err << CliProgramName << ": " << sourceName << ": warning: " << opened.Warning << "\n";
    THttpRun& http = run->Engine().Http();
    if (Pcap.datalink && !LinkTypeSupported(run->LinkType()))
        err << CliProgramName << ": " << sourceName << ": link type " << run->LinkType()
            << " is not supported; its frames are skipped\n";

    try {
        outputFolder = std::make_unique<TOutputFolder>(options.OutputDir);
    } catch (const std::runtime_error& e) {
        throw TCliError(e.what());
    }
    WireFileEvents(http, options, state, run->Thread(), err);
    OpenKeyLog(options, run->Engine(), live, err);
    OpenOutputs(options, state, http, *outputFolder);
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
