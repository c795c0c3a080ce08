#pragma once
// The index of saved files: one JSON object per line.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "http/HttpEvents.h"

// SHA-256 taken piece by piece as a body is written; Final gives lower-case hex.
class TSha256Digest : public TBodyDigest {
public:
    // Raises std::runtime_error when the system offers no SHA-256.
    TSha256Digest();
    ~TSha256Digest() override;
    void Update(const uint8_t* data, uint64_t len) override;
    std::string Final() override;

private:
    struct TContext;
    std::unique_ptr<TContext> FContext;
};

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const uint8_t* data, uint64_t len);
// ISO 8601 in UTC with milliseconds, e.g. "2024-05-01T12:00:00.250Z".
std::string IsoTimeUtc(const timeval& stamp);
// The JSON line of one saved file, without the line end; sha256 is the file's Digest. Bytes that are not UTF-8 in host,
// path or file name become U+FFFD: the index stays valid JSON.
std::string IndexLine(const TSavedFile& file, const timeval& stamp);

class TIndexWriter {
public:
    // Creates (or empties) the file, readable by its owner only: it tells what was
    // downloaded. Raises std::runtime_error naming it and the reason.
    explicit TIndexWriter(const std::string& fileName);
    TIndexWriter(const TIndexWriter&) = delete;
    TIndexWriter& operator=(const TIndexWriter&) = delete;
    ~TIndexWriter();

    // Appends one line and flushes it, so that the lines written so far survive an abort.
    // Raises std::runtime_error naming the file when it cannot be written.
    void Add(const TSavedFile& file, const timeval& stamp);
    // Raises when the last bytes cannot be written.
    void Close();
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    std::FILE* FFile = nullptr;
    std::mutex FLock;
};
