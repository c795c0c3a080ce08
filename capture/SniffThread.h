#pragma once
// The capture thread of one run, the frame decoder and the raw capture log. Decoded
// segments go to the run's connection table through DispatchSegment.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/FrameDecoder.h"
#include "capture/PcapNet.h"
#include "platform/FileStream.h"
#include "platform/Thread.h"
#include "capture/Engine.h"
#include "tcp/Headers.h"

// One raw log record: 21 bytes of IP header, 21 of TCP header, the payload length as 32-bit
// little-endian, the payload. Header bytes at or beyond captureEnd are written as 0. For
// IPv6 the IP bytes are the first 21 of its fixed header (version nibble 6, addresses cut).
void WriteLogRecord(TFileStream& log, const TSegment& segment, const uint8_t* captureEnd);

// The first of Kestrup1.log .. Kestrup1000.log in directory dir ("" for the current one)
// that is missing or empty and not held by a run that is still writing it; Kestrup1000.log
// when all are taken.
std::string ChooseLogFileName(const std::string& dir = "");

// Counters of one run, readable from any thread.
struct TRunCounters {
    std::atomic<uint64_t> Frames{0};
    std::atomic<uint64_t> Segments{0};
    std::atomic<uint64_t> CapturedBytes{0};
    // Frames captured shorter than they were on the wire: the snapshot length cut them.
    std::atomic<uint64_t> FramesCutBySnapLen{0};
    // Frames the kernel dropped, read from the library before the handle is closed.
    std::atomic<uint64_t> KernelDrops{0};
    // Frames the kernel let into the buffer (after its filter), as the library counts them.
    std::atomic<uint64_t> KernelReceived{0};
    std::atomic<bool> KernelDropsKnown{false};
    // The longest time one frame kept the capture thread away from the library; meanwhile
    // the kernel buffer alone holds what arrives.
    std::atomic<uint64_t> LongestFrameMicros{0};
};

// A capture file the run could not read whole. The run gave up only that file and went on
// with the next.
struct TFileFailure {
    std::string FileName; // as given
    uint64_t Frames = 0;  // the frames the run took from it (after the filter, when one is set)
    bool CutShort = false; // it ends inside a frame's record
    std::string Reason;    // otherwise why it could not be read, in the library's words
};

class TSniffThread : public TThread {
public:
    // The run owns its engine; the thread is created suspended.
    TSniffThread(std::unique_ptr<TEngine> Engine, bool CreateLog, const std::string& LogDir = "");
    ~TSniffThread() override;

    // Before Start: the capture handle the run reads and then closes; for a capture file, its
    // name as given, for the messages.
    void SetHandle(TPcapHandle Handle, std::string FileName = "");
    // Before Start: capture files read after the handle's, in this order, as one run (a
    // connection goes on from one into the next); each gets the filter, when there is one,
    // which the run frees at its end. A file that cannot be read whole, the handle's too, is
    // given up alone (FileFailures).
    void SetFollowingFiles(std::vector<std::string> Files, std::unique_ptr<TFileFilter> Filter);
    // Asks the loop to end; harmless once the run has ended and its handle is closed. A live
    // run takes no frame captured after the first request.
    void StopLoop();

    // Called on the capture thread as the run's last act; empty text after a clean end,
    // otherwise why the run ended early.
    std::function<void(const std::string& error)> OnRunEnded;

    TEngine& Engine() { return *FEngine; }
    const std::string& LogFileName() const { return FLogFileName; }
    const std::string& RunError() const { return FRunError; }
    // The capture files given up, in the order read; read it once the run has ended.
    const std::vector<TFileFailure>& FileFailures() const { return FFileFailures; }
    const TRunCounters& Counters() const { return FCounters; }
    // The capture time stamp of the frame being handled; read it on the capture thread only
    // (from the table's events).
    const timeval& FrameStamp() const { return FFrameStamp; }

protected:
    void Execute() override;

private:
    friend void PacketHandler(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
    void HandleFrame(const pcap_pkthdr* header, const u_char* bytes);
    // After each frame: the longest handling time, and now and then the kernel's drops.
    void AfterFrame(std::chrono::steady_clock::time_point started);
    // Frames of a live run stamped after the stop request are not taken.
    bool CapturedAfterStop(const pcap_pkthdr* header) const;
    // Reads the kernel's drop count of the open handle (capture thread, or under the lock).
    void ReadKernelDrops();
    // Now and then in a live run: the kernel's drops and the engine's housekeeping (the key
    // log read for what it gained). A failure of the engine's reports ends the run.
    void HousekeepNowAndThen(std::chrono::steady_clock::time_point now);
    static constexpr int HousekeepingMs = 250;
    // The capture handle's descriptor, the handle made non-blocking, for a loop that waits on
    // its own; -1 when the library gives none.
    int SelectableDescriptor();
    // The phases of Execute. False when the run cannot capture without its log.
    bool OpenLog();
    void ReadLinkType();
    // Runs the capture loop until it ends or is stopped; returns its result code.
    int RunLoop();
    // Opens the next of the following files that opens, once the one before has ended; those
    // that do not are given up. False when none is left or the run was stopped.
    bool OpenFollowingFile();
    void GiveUpFile(const std::string& reason);
    void TakeFramesCapturedBeforeStop();
    // However the loop ended: closes the log, destroys the connections, closes the handle.
    void CleanUp();
    void EndRun();
    void CloseHandle();

    std::mutex FHandleLock; // serialises pcap_breakloop with pcap_close
    TPcapHandle FPcapHandle;
    std::vector<std::string> FFollowingFiles;
    size_t FNextFile = 0;
    std::string FFileName;       // the capture file being read; empty live
    uint64_t FFileFirstFrame = 0; // the run's frame count when it was opened
    std::vector<TFileFailure> FFileFailures;
    std::unique_ptr<TFileFilter> FFilter; // of the following files; none: every frame
    // Set once the loop has returned: a later stop request must not cut short the taking
    // of the frames captured before the stop.
    bool FLoopEnded = false;
    // The wall-clock moment of the first stop request in microseconds, 0 before it. Frame time
    // stamps come from the same clock.
    std::atomic<int64_t> FStopMicros{0};
    bool FSawFrameAfterStop = false;
    bool FLive = false; // a device, not a capture file
    std::chrono::steady_clock::time_point FNextHousekeep{};
    std::unique_ptr<TEngine> FEngine;
    std::unique_ptr<TFileStream> FLogStream;
    bool FCreateLog;
    std::string FLogDir;
    std::string FLogFileName;
    std::string FRunError;
    bool FFailed = false;
    int32_t FLinkType = -1; // -1: unknown, frames have a 14-byte link header
    timeval FFrameStamp{};
    TRunCounters FCounters;
};

// The pcap_loop callback; user is the run's TSniffThread.
void PacketHandler(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
