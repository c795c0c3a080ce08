#pragma once
// The progress line and the summary of a run.
#include <cstdint>
#include <map>
#include <string>

#include "http/HttpEvents.h"

struct TRunTotals {
    uint64_t Frames = 0;
    uint64_t Segments = 0;
    uint64_t CapturedBytes = 0;
    uint64_t FramesCutBySnapLen = 0; // captured shorter than on the wire; shown when not 0
    uint64_t Connections = 0;
    uint64_t FilesSaved = 0;
    uint64_t BytesSaved = 0;
    uint64_t FilesFailed = 0;   // responses whose file could not be written
    uint64_t DecodedCopies = 0; // decoded copies saved beside bodies as they came
    bool Replacing = false;     // a saved file may replace one of the same name
    uint64_t FilesReplaced = 0;
    // Responses dropped for their status (301, 302, 304, 404), by status.
    std::map<int32_t, uint64_t> NotSavedByStatus;
    double ElapsedSeconds = 0;  // of the whole run, on the wall clock
    uint64_t LostBodyBytes = 0;
    uint64_t DownloadsIncomplete = 0; // connections that ended before their body did
    // TLS, when a key log was given: connections whose plaintext was read, and those named
    // not decrypted (in whole or from some point on).
    bool TlsDecrypting = false;
    uint64_t TlsDecrypted = 0;
    uint64_t TlsNotDecrypted = 0;
    // What the engine's limits turned away; shown when not 0.
    uint64_t ConnectionsEvicted = 0;     // pushed out of a full connection table
    uint64_t ConnectionsOutOfMemory = 0; // given up when memory ran out
    uint64_t ConnectionsReset = 0;       // ended at once by a reset
    uint64_t ResetsNotTaken = 0;         // resets outside their sender's window, ignored
    uint64_t SegmentsOutsideWindow = 0;  // too far ahead of the expected number to wait
    uint64_t SegmentsOverConnectionLimit = 0; // beyond what one connection may have waiting
    uint64_t SegmentsOverRunLimit = 0;   // beyond what the whole run may have waiting
    uint64_t UnplacedRangeParts = 0; // 206 parts kept beside their file: never placed in it
    uint64_t GapsGivenUp = 0;        // server bytes the capture lost for good
    uint64_t RequestsNotFollowed = 0;   // pipelined beyond what a connection keeps
    uint64_t BytesOutsideResponses = 0; // server bytes after a response that begin none
    bool Live = false;
    bool KernelDropsKnown = false;
    uint64_t KernelDrops = 0;
};

// The share of a capture file read so far, from the captured bytes and frames (the file
// itself is read inside the library): 0..99 until the run has ended, -1 when unknown.
int32_t ShareReadPercent(uint64_t fileSize, bool pcapng, uint64_t frames, uint64_t capturedBytes);

// One progress line without line end: the share of the file read (percent >= 0) or the
// elapsed time (live), frames, files saved and the rate of captured bytes.
std::string ProgressLine(const TRunTotals& totals, int32_t percent, double elapsedSeconds);

// The line that names a download whose connection ended before its body did: host and path,
// bytes received of bytes announced, and where its bytes were kept.
std::string IncompleteDownloadText(const TSavedFile& file);

// A span of time as hours, minutes and seconds: "00:01:05", with tenths of a second
// ("00:01:05.3") when tenths is set.
std::string ElapsedText(double seconds, bool tenths);

// The summary at the end of a run, one "name value" pair per line.
std::string SummaryText(const TRunTotals& totals);
