#pragma once
// The index of saved files: one JSON object per line.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "http/HttpEvents.h"
#include "http/Sha256Digest.h"
#include "platform/FileStream.h"

// ISO 8601 in UTC with milliseconds, e.g. "2024-05-01T12:00:00.250Z".
std::string IsoTimeUtc(const timeval& stamp);
// The JSON line of one saved file, without the line end; sha256 is the file's Digest. Bytes that are not UTF-8 in host,
// path or file name become U+FFFD: the index stays valid JSON.
std::string IndexLine(const TSavedFile& file, const timeval& stamp);

class TIndexWriter {
public:
    // Takes the file for this run alone, then empties it (or creates it), readable by its
    // owner only: it tells what was downloaded. A file another run holds is left untouched.
    // Raises std::runtime_error naming it and the reason.
    explicit TIndexWriter(const std::string& fileName);
    TIndexWriter(const TIndexWriter&) = delete;
    TIndexWriter& operator=(const TIndexWriter&) = delete;
    ~TIndexWriter();

    // Appends one line, whole or not at all, straight to the system, so that the lines
    // written so far survive an abort and the file is always JSON lines. Raises
    // std::runtime_error naming the file when the line cannot be written.
    void Add(const TSavedFile& file, const timeval& stamp);
    // Raises when the last bytes cannot be written.
    void Close();
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    std::unique_ptr<TFileStream> FFile;
    std::mutex FLock;
};
