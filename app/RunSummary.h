#pragma once
// The figures of the latest capture run for the line above the downloads list: what the
// engine reported, not what the list still holds (it keeps only the newest rows).
#include <atomic>
#include <cstdint>

#include <QString>

#include "http/HttpEvents.h"

class TSniffThread;

// Counts the saved-file events of one run on the capture thread that reports them.
class TRunTally {
public:
    // replacing: the run lets a body replace a file of the same name.
    explicit TRunTally(bool replacing) : FReplacing(replacing) {}

    void Count(const TSavedFile& file);

    bool Replacing() const { return FReplacing; }
    uint64_t FilesSaved() const { return FFilesSaved; }
    uint64_t BytesSaved() const { return FBytesSaved; }
    uint64_t FilesFailed() const { return FFilesFailed; }

private:
    const bool FReplacing;
    std::atomic<uint64_t> FFilesSaved{0};
    std::atomic<uint64_t> FBytesSaved{0};
    std::atomic<uint64_t> FFilesFailed{0};
};

struct TRunFigures {
    uint64_t FilesSaved = 0;
    uint64_t BytesSaved = 0;
    uint64_t FilesFailed = 0;
    uint64_t Incomplete = 0; // downloads whose connection ended before their body
    uint64_t TlsNotDecrypted = 0; // TLS connections named not decrypted; shown when not 0
    uint64_t KeptApart = 0;  // range parts kept beside their file, never placed in it
    uint64_t KernelDrops = 0;
    bool KernelDropsKnown = false;
    uint64_t FramesCut = 0; // captured shorter than on the wire; shown when not 0
    bool Replacing = false;
    uint64_t FilesReplaced = 0; // files that took the place of one of the same name
};

// The figures of a run: its tally (nullptr: no files counted) and its engine's counters.
TRunFigures FiguresOf(TSniffThread& run, const TRunTally* tally);
// One line: "12 files saved, 3.4 MB; 2 incomplete; 1 TLS not decrypted; 1 response kept apart;
// 0 kernel drops".
QString SummaryText(const TRunFigures& figures);
