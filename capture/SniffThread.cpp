#include "capture/SniffThread.h"

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "platform/FileStream.h"
#include "platform/Process.h"

namespace {

constexpr uint32_t LogHeaderBytes = 21;

} // namespace

void WriteLogRecord(TFileStream& log, const TSegment& segment, const uint8_t* captureEnd)
{
    auto headerBytes = [captureEnd](const void* header, uint8_t (&out)[LogHeaderBytes]) {
        // The 21st byte may lie beyond the captured frame (a bare 20-byte TCP header at the
        // very end); what was not captured is written as 0.
        const auto* p = static_cast<const uint8_t*>(header);
        std::memset(out, 0, sizeof out);
        size_t available = captureEnd > p ? static_cast<size_t>(captureEnd - p) : 0;
        std::memcpy(out, p, available < LogHeaderBytes ? available : LogHeaderBytes);
    };
    uint8_t ipBytes[LogHeaderBytes];
    uint8_t tcpBytes[LogHeaderBytes];
    headerBytes(segment.IP, ipBytes);
    headerBytes(segment.TCP, tcpBytes);
    uint32_t n = segment.PayloadLen;
    uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 24)};
    log.Write(ipBytes, sizeof ipBytes);
    log.Write(tcpBytes, sizeof tcpBytes);
    log.Write(length, sizeof length);
    log.Write(segment.Payload, n);
}

namespace {

// Log files held open by runs of this process. An ending run's log may still be empty
// while its last frames wait to be written, and a new run must not empty it under it.
std::mutex LogNamesLock;
std::set<std::string> LogNamesInUse;

std::string ChooseLogFileNameLocked(const std::string& dir)
{
    std::string prefix = dir.empty() ? std::string() : (dir.back() == PathDelim ? dir : dir + PathDelim);
    std::string name;
    for (int n = 1; n <= 1000; ++n) {
        name = prefix + "Kestrup" + std::to_string(n) + ".log";
        if (!LogNamesInUse.count(name) && FileSizeOf(name) == 0)
            break;
    }
    return name;
}

// Chooses the run's log name and holds it until ReleaseLogFileName.
std::string ClaimLogFileName(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(LogNamesLock);
    std::string name = ChooseLogFileNameLocked(dir);
    LogNamesInUse.insert(name);
    return name;
}

void ReleaseLogFileName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(LogNamesLock);
    LogNamesInUse.erase(name);
}

} // namespace

std::string ChooseLogFileName(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(LogNamesLock);
    return ChooseLogFileNameLocked(dir);
}

TSniffThread::TSniffThread(std::unique_ptr<TEngine> Engine, bool CreateLog, const std::string& LogDir)
    : FEngine(std::move(Engine)), FCreateLog(CreateLog), FLogDir(LogDir)
{
}

TSniffThread::~TSniffThread()
{
    WaitFor();
    // A run that was never started still owns its handle.
    CloseHandle();
}

void TSniffThread::SetHandle(TPcapHandle Handle, std::string FileName)
{
    FPcapHandle = std::move(Handle);
    FFileName = std::move(FileName);
}

void TSniffThread::SetFollowingFiles(std::vector<std::string> Files, std::unique_ptr<TFileFilter> Filter)
{
    FFollowingFiles = std::move(Files);
    FFilter = std::move(Filter);
}

bool TSniffThread::OpenFollowingFile()
{
    while (!FFailed && FNextFile < FFollowingFiles.size() && FStopMicros == 0) {
        const std::string& name = FFollowingFiles[FNextFile++];
        std::string error;
        TPcapHandle next = OpenCaptureFile(name, error);
        if (next && FFilter && !FFilter->SetOn(next.get(), error))
            next.reset();
        std::lock_guard<std::mutex> lock(FHandleLock);
        // A stop that came while the file was opened found no loop to break.
        if (FStopMicros != 0)
            return false;
        // The one before is closed now, not at the end of the run.
        FPcapHandle = std::move(next);
        FFileName = name;
        FFileFirstFrame = FCounters.Frames;
        if (FPcapHandle) {
            FLoopEnded = false;
            return true;
        }
        // It opened when the run began; whatever changed since, the files after it go on.
        GiveUpFile(error);
    }
    return false;
}

void TSniffThread::GiveUpFile(const std::string& reason)
{
    TFileFailure failure;
    failure.FileName = FFileName;
    failure.Frames = FCounters.Frames - FFileFirstFrame;
    // libpcap's words for a file that ends inside a record, pcap and pcapng alike.
    failure.CutShort = reason.find("truncated") != std::string::npos;
    failure.Reason = reason;
    FFileFailures.push_back(std::move(failure));
}

void TSniffThread::StopLoop()
{
    int64_t notYet = 0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    FStopMicros.compare_exchange_strong(notYet, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    std::lock_guard<std::mutex> lock(FHandleLock);
    if (FPcapHandle && PcapLib && !FLoopEnded)
        Pcap.breakloop(FPcapHandle.get());
}

void TSniffThread::CloseHandle()
{
    std::lock_guard<std::mutex> lock(FHandleLock);
    if (!FPcapHandle)
        return;
    ReadKernelDrops();
    FPcapHandle.reset();
}

void TSniffThread::ReadKernelDrops()
{
    if (!FPcapHandle || !PcapLib || !Pcap.stats)
        return;
    pcap_stat stats {};
    if (Pcap.stats(FPcapHandle.get(), &stats) == 0) {
        // libpcap sums the kernel's counts, so this is the run's total.
        FCounters.KernelDrops = stats.ps_drop;
        FCounters.KernelReceived = stats.ps_recv;
        FCounters.KernelDropsKnown = true;
    }
}

bool TSniffThread::CapturedAfterStop(const pcap_pkthdr* header) const
{
    const int64_t stop = FStopMicros;
    if (!FLive || stop == 0)
        return false;
    const int64_t stamp = static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
    return stamp > stop;
}

void PacketHandler(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
{
    auto* run = reinterpret_cast<TSniffThread*>(user);
    if (run->FFailed)
        return;
    if (run->CapturedAfterStop(header)) {
        run->FSawFrameAfterStop = true;
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    // Nothing may unwind through the library's code: an error ends the run from here.
    try {
        run->HandleFrame(header, bytes);
    } catch (const std::exception& e) {
        run->FRunError = e.what();
        run->FFailed = true;
    } catch (...) {
        run->FRunError = "unknown error while handling a frame";
        run->FFailed = true;
    }
    if (run->FFailed)
        run->StopLoop();
    run->AfterFrame(started);
}

void TSniffThread::HandleFrame(const pcap_pkthdr* header, const u_char* bytes)
{
    ++FCounters.Frames;
    FCounters.CapturedBytes += header->caplen;
    if (header->caplen < header->len)
        ++FCounters.FramesCutBySnapLen;
    FFrameStamp = header->ts;
    TLinkHeader link = ReadLinkHeader(FLinkType, bytes, header->caplen);
    if (link.Length < 0)
        return;
    TSegment segment;
    if (!DecodeFrame(bytes, header->caplen, static_cast<uint32_t>(link.Length), segment, link.IPVersion, header->len))
        return;
    ++FCounters.Segments;
    if (FLogStream)
        WriteLogRecord(*FLogStream, segment, bytes + header->caplen);
    DispatchSegment(FEngine->Table(), segment);
}

void TSniffThread::AfterFrame(std::chrono::steady_clock::time_point started)
{
    const auto now = std::chrono::steady_clock::now();
    const auto micros =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - started).count());
    if (micros > FCounters.LongestFrameMicros)
        FCounters.LongestFrameMicros = micros;
    // A steady stream may keep the loop from returning for long; drops are read in it too.
    HousekeepNowAndThen(now);
}

int TSniffThread::SelectableDescriptor()
{
    if (!Pcap.get_selectable_fd || !Pcap.setnonblock)
        return -1;
    const int fd = Pcap.get_selectable_fd(FPcapHandle.get());
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // Non-blocking, a read takes what is ready and returns; a stop request (breakloop) is
    // seen at the next read, within one wait.
    if (fd < 0 || Pcap.setnonblock(FPcapHandle.get(), 1, errbuf) != 0)
        return -1;
    return fd;
}

void TSniffThread::HousekeepNowAndThen(std::chrono::steady_clock::time_point now)
{
    if (!FLive || now < FNextHousekeep || FFailed)
        return;
    FNextHousekeep = now + std::chrono::milliseconds(HousekeepingMs);
    ReadKernelDrops();
    try {
        FEngine->Housekeep();
    } catch (const std::exception& e) {
        FRunError = e.what();
        FFailed = true;
        StopLoop();
    }
}

void TSniffThread::TakeFramesCapturedBeforeStop()
{
    // A live capture hands frames over in blocks that the kernel closes at the read timeout,
    // so the last second before Stop has not reached the loop yet: a download that ended just
    // before Stop would be lost. Wait for those blocks, then take what is ready without
    // blocking, up to the first frame captured after Stop. A capture file has nothing waiting.
    if (!FLive || !Pcap.dispatch || !Pcap.setnonblock)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(PcapReadTimeoutMs + 200));
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (Pcap.setnonblock(FPcapHandle.get(), 1, errbuf) != 0)
        return;
    // The frames before Stop may be a full kernel buffer; the limit only keeps a clock that
    // was set back from making Stop endless.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A loop that waited on its own saw the stop request before the library did: the first
    // read may answer it now, and the frames are read on after it.
    bool breakAnswered = false;
    while (!FFailed && !FSawFrameAfterStop && std::chrono::steady_clock::now() < deadline) {
        const int rc = Pcap.dispatch(FPcapHandle.get(), -1, PacketHandler, reinterpret_cast<u_char*>(this));
        if (rc == PCAP_ERROR_BREAK && !breakAnswered) {
            breakAnswered = true;
            continue;
        }
        if (rc <= 0)
            break;
    }
}

void TSniffThread::Execute()
{
    if (!FPcapHandle) {
        FRunError = "no capture handle";
        EndRun();
        return;
    }
    if (!OpenLog()) {
        CloseHandle();
        EndRun();
        return;
    }
    // Connections time out by the frames' own time stamps: the capture clock of a live run,
    // the recorded time of a replay, which may be read far faster than it was captured.
    FEngine->Table().Clock = [this] { return std::chrono::seconds(FFrameStamp.tv_sec); };
    FLive = !(Pcap.file && Pcap.file(FPcapHandle.get()));
    ReadLinkType();
    int rc = RunLoop();
    // A capture file read to its end: the next one goes on with the same connections.
    while (rc == 0 && OpenFollowingFile()) {
        ReadLinkType();
        rc = RunLoop();
    }
    if (rc == PCAP_ERROR_BREAK && !FFailed)
        TakeFramesCapturedBeforeStop();
    CleanUp();
    EndRun();
}

bool TSniffThread::OpenLog()
{
    if (!FCreateLog)
        return true;
    try {
        FLogFileName = ClaimLogFileName(FLogDir);
        // It holds captured traffic: the owner's alone, and never the target of a download.
        FLogStream = std::make_unique<TFileStream>(FLogFileName, TFileMode::CreatePrivate);
        FEngine->Http().Bodies.Protect(FLogFileName);
        return true;
    } catch (const std::exception& e) {
        // Without its log the run does not capture at all.
        FRunError = e.what();
        if (!FLogFileName.empty())
            ReleaseLogFileName(FLogFileName);
        return false;
    }
}

void TSniffThread::ReadLinkType()
{
    if (!PcapLib || !Pcap.datalink)
        return;
    FLinkType = Pcap.datalink(FPcapHandle.get());
    if (!LinkTypeSupported(FLinkType))
        FEngine->Http().Reports.DoLog("Unsupported link type " + std::to_string(FLinkType) + ": its frames are skipped",
                        LogLevelAnomaly);
}

int TSniffThread::RunLoop()
{
    auto* self = reinterpret_cast<u_char*>(this);
    int rc;
    if (FLive && Pcap.dispatch) {
        // The library waits for frames as long as none come; when the engine has work on a
        // clock of its own (a key log to read), the run waits itself, a while at a time.
        const int wakeFd = FEngine->WantsHousekeeping() ? SelectableDescriptor() : -1;
        // Between batches the run reads the kernel's drop count, so drops show while it goes
        // on, also those at the end of a burst after which the interface falls quiet.
        do {
            if (wakeFd >= 0)
                WaitUntilReadable(wakeFd, HousekeepingMs);
            rc = Pcap.dispatch(FPcapHandle.get(), -1, PacketHandler, self);
            // A read that finds nothing does not look at a stop request: the run does.
            if (wakeFd >= 0 && rc >= 0 && FStopMicros.load() != 0)
                rc = PCAP_ERROR_BREAK;
            ReadKernelDrops();
            HousekeepNowAndThen(std::chrono::steady_clock::now());
        } while (rc >= 0);
    } else {
        rc = Pcap.loop(FPcapHandle.get(), 0, PacketHandler, self);
    }
    if (rc == PCAP_ERROR && !FFailed) {
        std::string error = Pcap.geterr ? Pcap.geterr(FPcapHandle.get()) : "the capture library reported an error";
        if (FLive) {
            FRunError = error;
            FFailed = true;
        } else {
            // A damaged capture file costs only itself: its frames so far count, and the
            // files after it are read.
            GiveUpFile(error);
            rc = 0;
        }
    }
    std::lock_guard<std::mutex> lock(FHandleLock);
    FLoopEnded = true;
    return rc;
}

void TSniffThread::CleanUp()
{
    try {
        if (FLogStream)
            FLogStream->Close();
    } catch (const std::exception& e) {
        if (FRunError.empty())
            FRunError = e.what();
    }
    if (FLogStream) {
        FLogStream.reset();
        ReleaseLogFileName(FLogFileName);
    }
    try {
        FEngine->DestroyAll();
    } catch (const std::exception& e) {
        if (FRunError.empty())
            FRunError = e.what();
    }
    FFilter.reset();
    CloseHandle();
}

void TSniffThread::EndRun()
{
    if (OnRunEnded)
        OnRunEnded(FRunError);
}
