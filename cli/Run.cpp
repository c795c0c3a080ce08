#include "cli/Run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/SniffThread.h"
#include "cli/Index.h"
#include "cli/Report.h"
#include "http/SavePath.h"
#include "platform/FileStream.h"

namespace {

// Self-pipe: the signal handler only writes a byte; the main loop asks the run to stop.
int WakePipe[2] = {-1, -1};
constexpr char WakeSignal = 's';
constexpr char WakeRunEnded = 'e';

void OnStopSignal(int)
{
    int saved = errno;
    char b = WakeSignal;
    [[maybe_unused]] ssize_t n = ::write(WakePipe[1], &b, 1);
    errno = saved;
}

void InstallStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the program at once, should the clean-up hang.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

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

TPcapHandle OpenFile(const std::string& name, uint64_t& size, bool& pcapng)
{
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            throw TCliError(name + ": no such file");
        throw TCliError(name + ": cannot be read: " + std::strerror(errno));
    }
    struct stat st {};
    ::fstat(fd, &st);
    uint32_t magic = 0;
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && ::read(fd, &magic, sizeof magic) < 0) {
        int e = errno;
        ::close(fd);
        throw TCliError(name + ": cannot be read: " + std::strerror(e));
    }
    ::close(fd);
    if (isDir)
        throw TCliError(name + ": cannot be read: " + std::strerror(EISDIR));
    size = static_cast<uint64_t>(st.st_size);
    pcapng = magic == 0x0A0D0D0A;

    std::string error;
    TPcapHandle handle = OpenCaptureFile(name, error);
    if (!handle)
        throw TCliError(name + ": not a capture file (" + error + ")");
    return handle;
}

TPcapHandle OpenDevice(const std::string& name)
{
    if (!DeviceKnown(name))
        throw TCliError(name + ": no such capture interface (kestrup-cli -D lists them)");
    std::string error;
    TPcapHandle handle = OpenLiveCapture(name, error);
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
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw TCliError(dir + ": cannot be the output folder: it is not a folder");
    try {
        ForceDirectories(dir);
    } catch (const EFileError& e) {
        // A regular file somewhere up the chain makes mkdir say "File exists" about it;
        // the clearer reason is that the path does not lead through folders.
        for (std::string p = ExtractFileDir(dir); !p.empty(); p = ExtractFileDir(p)) {
            struct stat up {};
            if (::stat(p.c_str(), &up) == 0) {
                if (!S_ISDIR(up.st_mode))
                    throw TCliError(dir + ": cannot create the output folder: " + std::strerror(ENOTDIR));
                break;
            }
            if (p == ExtractFileDir(p))
                break;
        }
        // Otherwise the engine's text ends with the system's reason.
        std::string text = e.what();
        size_t colon = text.rfind(": ");
        throw TCliError(dir + ": cannot create the output folder: " +
                        (colon == std::string::npos ? text : text.substr(colon + 2)));
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw TCliError(dir + ": the output folder is not writable: " + std::strerror(errno));
}

struct TRunState {
    std::unique_ptr<TIndexWriter> Index;
    std::atomic<uint64_t> FilesSaved{0};
    std::atomic<uint64_t> BytesSaved{0};
    std::atomic<uint64_t> FilesFailed{0};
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
    t.FilesSaved = state.FilesSaved;
    t.BytesSaved = state.BytesSaved;
    t.FilesFailed = state.FilesFailed;
    t.Live = live;
    t.KernelDropsKnown = c.KernelDropsKnown;
    t.KernelDrops = c.KernelDrops;
    return t;
}

int Capture(const TCliOptions& options, std::ostream& err)
{
    const bool live = options.Mode == TCliMode::Live;
    const std::string source = live ? options.Interface : options.CaptureFile;
    uint64_t fileSize = 0;
    bool pcapng = false;
    TPcapHandle handle = live ? OpenDevice(options.Interface) : OpenFile(options.CaptureFile, fileSize, pcapng);

    // Declared before the run: the capture thread uses it until the run is destroyed.
    TRunState state;
    auto list = std::make_unique<TConList>();
    TConList& table = *list;
    auto run = std::make_unique<TSniffThread>(std::move(list), options.Log, options.OutputDir);
    // Read before the run takes the handle; the run closes it, started or not.
    const int32_t linkType = Pcap.datalink ? Pcap.datalink(handle.get()) : -1;
    run->SetHandle(std::move(handle));
    run->UseCaptureClock = !live;

    PrepareOutputFolder(options.OutputDir);
    if (!options.IndexFile.empty()) {
        try {
            state.Index = std::make_unique<TIndexWriter>(options.IndexFile);
        } catch (const std::runtime_error& e) {
            throw TCliError(e.what());
        }
    }

    if (Pcap.datalink && !LinkTypeSupported(linkType))
        err << CliProgramName << ": " << source << ": link type " << linkType
            << " is not supported; its frames are skipped\n";

    const std::string folder = options.OutputDir;
    const bool subfolders = options.Subfolders;
    TSniffThread* runPtr = run.get();
    table.OnFileName = [folder, subfolders](std::string& path, const std::string&, int64_t) {
        path = FinalFilePath(folder, path, subfolders);
    };
    table.OnFileSaved = [&state, &err, runPtr](const TSavedFile& file) {
        if (file.Error.empty()) {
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

    if (::pipe2(WakePipe, O_CLOEXEC) != 0)
        throw TCliError(std::string("pipe: ") + std::strerror(errno));
    InstallStopSignals();
    run->OnRunEnded = [](const std::string&) {
        char b = WakeRunEnded;
        [[maybe_unused]] ssize_t n = ::write(WakePipe[1], &b, 1);
    };

    // As tcpdump does: the capture is open, traffic from now on is seen.
    if (live && !options.Quiet)
        err << "listening on " << source << "\n" << std::flush;
    const bool showProgress = !options.Quiet && ::isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    bool stopRequested = false;
    bool progressShown = false;
    run->Start();
    for (bool ended = false; !ended;) {
        pollfd p {WakePipe[0], POLLIN, 0};
        if (::poll(&p, 1, 250) > 0) {
            char bytes[16];
            ssize_t n = ::read(WakePipe[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == WakeSignal) {
                    stopRequested = true;
                    run->StopLoop();
                } else if (bytes[i] == WakeRunEnded) {
                    ended = true;
                }
            }
        }
        if (!ended && showProgress) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            TRunTotals now = TotalsOf(*run, state, live);
            int32_t percent = live ? -1 : ShareReadPercent(fileSize, pcapng, now.Frames, now.CapturedBytes);
            err << "\r" << ProgressLine(now, percent, elapsed) << "\033[K" << std::flush;
            progressShown = true;
        }
    }
    run->WaitFor();
    if (progressShown)
        err << "\r\033[K" << std::flush;

    int status = 0;
    if (state.Index) {
        try {
            state.Index->Close();
        } catch (const std::runtime_error& e) {
            err << CliProgramName << ": " << e.what() << "\n";
            status = 1;
        }
    }
    if (!options.Quiet) {
        err << SummaryText(TotalsOf(*run, state, live));
        if (!run->LogFileName().empty())
            err << "capture log              " << run->LogFileName() << "\n";
    }

    const std::string& runError = run->RunError();
    if (!runError.empty()) {
        status = 1;
        if (state.IndexFailed)
            err << CliProgramName << ": " << runError << "\n";
        else if (!live && Lower(runError).find("truncated") != std::string::npos)
            err << CliProgramName << ": " << source << ": the capture file was cut short\n";
        else
            err << CliProgramName << ": " << source << ": " << runError << "\n";
    } else if (stopRequested && !live) {
        err << CliProgramName << ": " << source << ": stopped before the end of the file\n";
        status = 130;
    }
    if (status == 0 && state.FilesFailed)
        status = 1;
    return status;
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
