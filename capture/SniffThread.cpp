#include "capture/SniffThread.h"

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "platform/FileStream.h"
#include "platform/NetOrder.h"
#include "platform/PackedTime.h"

namespace {

constexpr uint32_t LogHeaderBytes = 21;

// Link-layer types as pcap_datalink reports them.
constexpr int32_t DltNull = 0;
constexpr int32_t DltEthernet = 1;
constexpr int32_t DltRaw = 12;
constexpr int32_t DltRawLinktype = 101;
constexpr int32_t DltLoop = 108;
constexpr int32_t DltLinuxSll = 113;
constexpr int32_t DltIPv4 = 228;
constexpr int32_t DltLinuxSll2 = 276;

} // namespace

bool DecodeFrame(const uint8_t* frame, uint32_t caplen, uint32_t linkHeaderSize, TSegment& segment)
{
    // The datagram must lie within the captured bytes, and both fixed headers within it.
    int64_t r = static_cast<int64_t>(caplen) - linkHeaderSize;
    if (r < 20)
        return false;
    const uint8_t* ipStart = frame + linkHeaderSize;
    const auto* ip = reinterpret_cast<const TIPHeader*>(ipStart);
    int64_t t = ip->TotalLength();
    if (t > r)
        return false;
    if ((ip->VersionIHL() >> 4) != 4)
        return false;
    int64_t ihl = ip->VersionIHL() & 0x0F;
    if (ihl < 5)
        return false;
    int64_t s = t - ihl * 4;
    if (s <= 0)
        return false;
    if (ip->Protocol() != 6)
        return false;
    // The data offset byte and the 20-byte TCP header must be inside the datagram.
    if (s < 20)
        return false;
    const auto* tcp = reinterpret_cast<const TTCPHeader*>(ipStart + ihl * 4);
    int64_t d = tcp->DataOffset() >> 4;
    if (d < 5)
        return false;
    int64_t p = s - d * 4;
    if (p < 0)
        return false;
    segment.IP = ip;
    segment.TCP = tcp;
    segment.Payload = ipStart + ihl * 4 + d * 4;
    segment.PayloadLen = static_cast<uint32_t>(p);
    return true;
}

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

bool LinkTypeSupported(int32_t linkType)
{
    switch (linkType) {
    case -1:
    case DltEthernet:
    case DltLinuxSll:
    case DltLinuxSll2:
    case DltRaw:
    case DltRawLinktype:
    case DltIPv4:
    case DltNull:
    case DltLoop:
        return true;
    default:
        return false;
    }
}

int32_t LinkHeaderLength(int32_t linkType, const uint8_t* frame, uint32_t caplen)
{
    switch (linkType) {
    case -1:
        return LinkHeaderSize;
    case DltEthernet: {
        // Up to two 802.1Q / 802.1ad tags sit between the addresses and the type field.
        uint32_t offset = 12;
        for (int tags = 0; tags <= 2; ++tags) {
            if (caplen < offset + 2)
                return -1;
            uint16_t type = ReadWordBE(frame + offset);
            if (type != 0x8100 && type != 0x88A8)
                return static_cast<int32_t>(offset + 2);
            offset += 4;
        }
        return -1;
    }
    case DltLinuxSll:
        return 16;
    case DltLinuxSll2:
        return 20;
    case DltRaw:
    case DltRawLinktype:
    case DltIPv4:
        return 0;
    case DltNull:
    case DltLoop:
        return 4;
    default:
        return -1;
    }
}

TSniffThread::TSniffThread(std::unique_ptr<TConList> List, bool CreateLog, const std::string& LogDir)
    : FConList(std::move(List)), FCreateLog(CreateLog), FLogDir(LogDir)
{
}

TSniffThread::~TSniffThread()
{
    WaitFor();
    // A run that was never started still owns its handle.
    CloseHandle();
}

void TSniffThread::SetHandle(TPcapHandle Handle)
{
    FPcapHandle = std::move(Handle);
}

void TSniffThread::StopLoop()
{
    std::lock_guard<std::mutex> lock(FHandleLock);
    if (FPcapHandle && PcapLib && !FLoopEnded)
        Pcap.breakloop(FPcapHandle.get());
}

void TSniffThread::CloseHandle()
{
    std::lock_guard<std::mutex> lock(FHandleLock);
    if (!FPcapHandle)
        return;
    if (PcapLib && Pcap.stats) {
        pcap_stat stats {};
        if (Pcap.stats(FPcapHandle.get(), &stats) == 0) {
            FCounters.KernelDrops = stats.ps_drop;
            FCounters.KernelDropsKnown = true;
        }
    }
    FPcapHandle.reset();
}

void PacketHandler(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
{
    auto* run = reinterpret_cast<TSniffThread*>(user);
    if (run->FFailed)
        return;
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
}

void TSniffThread::HandleFrame(const pcap_pkthdr* header, const u_char* bytes)
{
    ++FCounters.Frames;
    FCounters.CapturedBytes += header->caplen;
    FFrameStamp = header->ts;
    int32_t linkHeader = LinkHeaderLength(FLinkType, bytes, header->caplen);
    if (linkHeader < 0)
        return;
    TSegment segment;
    if (!DecodeFrame(bytes, header->caplen, static_cast<uint32_t>(linkHeader), segment))
        return;
    ++FCounters.Segments;
    if (FLogStream)
        WriteLogRecord(*FLogStream, segment, bytes + header->caplen);
    if (UseCaptureClock && header->ts.tv_sec != FFrameSecond) {
        // Converting to local time costs more than the rest of a frame; it changes once a second.
        FFrameSecond = header->ts.tv_sec;
        FFrameTime = PackedTimeOf(static_cast<std::time_t>(FFrameSecond));
    }
    DispatchSegment(*FConList, segment.IP, segment.TCP, segment.Payload, segment.PayloadLen);
}

void TSniffThread::TakeFramesCapturedBeforeStop()
{
    // A live capture hands frames over in blocks that the kernel closes at the read timeout,
    // so the last second before Stop has not reached the loop yet: a download that ended just
    // before Stop would be lost. Wait for those blocks, then take what is ready without
    // blocking. A capture file has nothing waiting.
    if (!Pcap.dispatch || !Pcap.setnonblock || !Pcap.file || Pcap.file(FPcapHandle.get()))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(PcapReadTimeoutMs + 200));
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (Pcap.setnonblock(FPcapHandle.get(), 1, errbuf) != 0)
        return;
    // A busy interface never runs dry: take at most one more second of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PcapReadTimeoutMs);
    while (!FFailed && std::chrono::steady_clock::now() < deadline &&
           Pcap.dispatch(FPcapHandle.get(), -1, PacketHandler, reinterpret_cast<u_char*>(this)) > 0) {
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
    if (UseCaptureClock)
        FConList->Clock = [this] { return FFrameTime; };
    ReadLinkType();
    int rc = RunLoop();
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
        FConList->Bodies().Protect(FLogFileName);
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
        FConList->DoLog("Unsupported link type " + std::to_string(FLinkType) + ": its frames are skipped",
                        LogLevelAnomaly);
}

int TSniffThread::RunLoop()
{
    int rc = Pcap.loop(FPcapHandle.get(), 0, PacketHandler, reinterpret_cast<u_char*>(this));
    if (rc == PCAP_ERROR && !FFailed) {
        FRunError = Pcap.geterr ? Pcap.geterr(FPcapHandle.get()) : "the capture library reported an error";
        FFailed = true;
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
        FConList->DestroyAll();
    } catch (const std::exception& e) {
        if (FRunError.empty())
            FRunError = e.what();
    }
    CloseHandle();
}

void TSniffThread::EndRun()
{
    if (OnRunEnded)
        OnRunEnded(FRunError);
}
