#pragma once
// Follows a key log file as the browser writes it: each poll reads what the file gained since
// the last one into a TKeyLog. All access to the file is here, so that TKeyLog itself is fed
// text and tested without files.
//
// A file that shrank below what was read, or whose first bytes are no longer those read
// before (the file was replaced or rewritten in place), is read again from its start and
// the log told to start over. The first bytes are compared by a SHA-256 digest of them, so
// that no text of the log is kept; a replacement whose first MaxHeadBytes are the same as the
// old file's is taken as the same file grown.
#include <array>
#include <cstdint>
#include <string>

#include "tls/KeyLog.h"

class TKeyLogFile {
public:
    // The bytes at the file's start whose digest tells one file from another.
    static constexpr uint64_t MaxHeadBytes = 4096;

    enum class TPoll {
        Read,        // what was new (perhaps nothing) went into the log
        StartedOver, // the file shrank or was replaced: it was read again from its start
        Missing,     // the file cannot be opened now (not written yet, removed): nothing read
    };

    // fileName is UTF-8.
    explicit TKeyLogFile(std::string fileName);

    TPoll Poll(TKeyLog& log);
    // Bytes of the file read so far.
    uint64_t Position() const { return FPosition; }

private:
    std::string FFileName;
    uint64_t FPosition = 0;
    uint64_t FHeadBytes = 0;                   // bytes the digest was taken over
    std::array<uint8_t, 32> FHeadDigest{};
};
