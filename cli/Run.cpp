#include "cli/Run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <ostream>

#include "capture/SniffThread.h"
#include "cli/Index.h"
#include "cli/Report.h"
#include "http/SavePath.h"
#include "platform/FileStream.h"
#include "platform/Process.h"

namespace {

class TCliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int ListDevices(std::ostream& out)
{
    TPcapDevices devices = ListPcapDevices();
    if (!devices.Listed)
        throw TCliError("interfaces: cannot be listed: " + devices.Error);
    for (const std::string& name : devices.Names)
        out << name << "\n";
    return 0;
}

bool DeviceKnown(const std::string& name)
{
    TPcapDevices devices = ListPcapDevices();
    if (!devices.Listed)
        return true; // let the open say what is wrong
    return std::find(devices.Names.begin(), devices.Names.end(), name) != devices.Names.end();
}

// A capture to read, live or from a file.
struct TSource {
    TPcapHandle Handle;
    uint64_t FileSize = 0; // of a capture file
    bool Pcapng = false;
};

TSource OpenFile(const std::string& name)
{
    // The library says little about why it cannot open a file; the system says more.
    TFileProbe probe = ProbeFile(name);
    if (probe.Missing)
        throw TCliError(name + ": no such file");
    if (!probe.Error.empty())
        throw TCliError(name + ": cannot be read: " + probe.Error);

    TSource source;
    source.FileSize = probe.Size;
    source.Pcapng = probe.FirstWord == 0x0A0D0D0A;
    std::string error;
    source.Handle = OpenCaptureFile(name, error);
    if (!source.Handle)
        throw TCliError(name + ": not a capture file (" + error + ")");
    return source;
}

TPcapHandle OpenDevice(const std::string& name, int bufferMiB, std::ostream& err)
{
    if (!DeviceKnown(name))
        throw TCliError(name + ": no such capture interface (kestrup-cli -D lists them)");
    std::string error;
    std::string warning;
    TPcapHandle handle = OpenLiveCapture(name, error, bufferMiB, &warning);
    if (handle && !warning.empty())
        err << CliProgramName << ": " << name << ": warning: " << warning << "\n";
    if (!handle) {
        std::string e = Lower(error);
        if (e.find("permission") != std::string::npos || e.find("not permitted") != std::string::npos)
            throw TCliError(name + ": no permission to capture (run as root, or give kestrup-cli "
                                   "cap_net_raw,cap_net_admin with setcap)");
        if (e.find("no such device") != std::string::npos)
            throw TCliError(name + ": no such capture interface (kestrup-cli -D lists them)");
        throw TCliError(name + ": cannot capture: " + error);
    }
    return handle;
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
    t.Connections = run.ConList().ConnectionsOpened;
    t.LostBodyBytes = run.ConList().LostBodyBytes;
    t.ConnectionsEvicted = run.ConList().ConnectionsEvicted;
    t.ConnectionsOutOfMemory = run.ConList().ConnectionsOutOfMemory;
    const TParkBudget& parked = run.ConList().ParkBudget;
    t.SegmentsOutsideWindow = parked.RefusedOutsideWindow;
    t.SegmentsOverConnectionLimit = parked.RefusedConnectionBytes + parked.RefusedConnectionSegments;
    t.SegmentsOverRunLimit = parked.RefusedRunBytes;
    t.UnplacedRangeParts = run.ConList().Bodies().UnplacedRangeParts;
    t.GapsGivenUp = parked.GapsGivenUp;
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
void WireFileEvents(TConList& table, const TCliOptions& options, TRunState& state, TSniffThread& run,
                    std::ostream& err)
{
    const std::string folder = options.OutputDir;
    const bool subfolders = options.Subfolders;
    table.OnFileName = [folder, subfolders](std::string& path, const std::string&, int64_t) {
        path = FinalFilePath(folder, path, subfolders);
    };
    table.OnOutputFolder = [folder] { return folder; };
    if (options.NoOverwrite) {
        // Each URL (host, path and query) keeps the name it got first; another URL that would
        // take a name already given gets the first free number. Range parts of one URL thus
        // still meet in one file.
        struct TNames {
            std::map<std::string, std::string> ByUrl;
            std::set<std::string> Given;
        };
        auto names = std::make_shared<TNames>();
        table.OnFileNameForTarget = [names](std::string& path, const std::string& host, const std::string& target) {
            // The name proposed counts too: an unfinished download of a URL is named apart.
            const std::string url = host + "\n" + target + "\n" + path;
            auto known = names->ByUrl.find(url);
            if (known != names->ByUrl.end()) {
                path = known->second;
                return;
            }
            std::string name = path;
            for (int n = 2; names->Given.count(name); ++n)
                name = NumberedFileName(path, n);
            names->Given.insert(name);
            names->ByUrl.emplace(url, name);
            path = name;
        };
    }
    if (state.Index)
        table.OnNewBodyDigest = [] { return std::make_unique<TSha256Digest>(); };
    TSniffThread* runPtr = &run;
    table.Bodies().KeepIncomplete = options.KeepIncomplete;
    table.OnFileSaved = [&state, &err, runPtr](const TSavedFile& file) {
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
bool WatchRun(TSniffThread& run, TStopWatcher& watcher, const TRunState& state, const TSource& source, bool live,
              bool quiet, std::ostream& err)
{
    const bool showProgress = !quiet && StandardErrorIsTerminal();
    const auto started = std::chrono::steady_clock::now();
    bool stopRequested = false;
    bool progressShown = false;
    run.Start();
    for (bool ended = false; !ended;) {
        TStopWatcher::TWake wake = watcher.Wait(250);
        if (wake.StopRequested) {
            stopRequested = true;
            run.StopLoop();
        }
        ended = wake.RunEnded;
        if (!ended && showProgress) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            TRunTotals now = TotalsOf(run, state, live);
            int32_t percent =
                live ? -1 : ShareReadPercent(source.FileSize, source.Pcapng, now.Frames, now.CapturedBytes);
            err << "\r" << ProgressLine(now, percent, elapsed) << "\033[K" << std::flush;
            progressShown = true;
        }
    }
    run.WaitFor();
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

// The summary and the exit status of an ended run.
int ReportRunEnd(TSniffThread& run, TRunState& state, const std::string& sourceName, bool live, bool stopRequested,
                 bool quiet, std::ostream& err)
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

    const std::string& runError = run.RunError();
    if (!runError.empty()) {
        status = 1;
        if (state.IndexFailed)
            err << CliProgramName << ": " << runError << "\n";
        else if (!live && Lower(runError).find("truncated") != std::string::npos)
            err << CliProgramName << ": " << sourceName << ": the capture file was cut short\n";
        else
            err << CliProgramName << ": " << sourceName << ": " << runError << "\n";
    } else if (stopRequested && !live) {
        err << CliProgramName << ": " << sourceName << ": stopped before the end of the file\n";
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
    const std::string sourceName = live ? options.Interface : options.CaptureFile;
    const int bufferMiB = options.BufferMiB > 0 ? options.BufferMiB : DefaultCaptureBufferMiB;
    TSource source = live ? TSource{OpenDevice(options.Interface, bufferMiB, err)} : OpenFile(options.CaptureFile);
    // Read before the run takes the handle.
    const int32_t linkType = Pcap.datalink ? Pcap.datalink(source.Handle.get()) : -1;

    // Declared before the run: the capture thread uses them until the run is destroyed.
    TRunState state;
    TStopWatcher watcher;
    auto list = std::make_unique<TConList>();
    TConList& table = *list;
    auto run = std::make_unique<TSniffThread>(std::move(list), options.Log, options.OutputDir);
    // From here the run owns the handle and closes it, started or not.
    run->SetHandle(std::move(source.Handle));

    PrepareOutputFolder(options.OutputDir);
    if (!options.IndexFile.empty()) {
        try {
            state.Index = std::make_unique<TIndexWriter>(options.IndexFile);
        } catch (const std::runtime_error& e) {
            throw TCliError(e.what());
        }
        // A download named like the index must not replace it.
        table.Bodies().Protect(options.IndexFile);
    }
    if (Pcap.datalink && !LinkTypeSupported(linkType))
        err << CliProgramName << ": " << sourceName << ": link type " << linkType
            << " is not supported; its frames are skipped\n";

    WireFileEvents(table, options, state, *run, err);
    try {
        // Part files left by a run that was killed go now.
        table.Bodies().Open();
    } catch (const EFileError& e) {
        throw TCliError(options.OutputDir + ": cannot keep part files in the output folder: " + e.what());
    }
    watcher.CatchStopSignals();
    run->OnRunEnded = [&watcher](const std::string&) { watcher.NotifyRunEnded(); };

    // As tcpdump does: the capture is open, traffic from now on is seen.
    if (live && !options.Quiet)
        err << "listening on " << sourceName << "\n" << std::flush;
    bool stopRequested = WatchRun(*run, watcher, state, source, live, options.Quiet, err);
    return ReportRunEnd(*run, state, sourceName, live, stopRequested, options.Quiet, err);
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
