#pragma once
// What the HTTP side reports upward, and the one question it asks about other connections.
// The connection table implements it; the HTTP side knows nothing else of the layers above.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Bytes.h"
#include "platform/NetOrder.h"

// Levels of diagnostic texts.
constexpr int32_t LogLevelLostBody = 1; // body bytes thrown away with their connection
constexpr int32_t LogLevelAnomaly = 2;  // something unusual in a stream or a refused segment

// The two ends of a connection as they stand in the headers (network byte order).
struct TEndpoints {
    TIPAddress ClientIP;
    TIPAddress ServerIP;
    uint16_t ClientPort = 0;
    uint16_t ServerPort = 0;
};

// One finished response that SaveFile handled. Its body is on disk, not in memory.
struct TSavedFile {
    TEndpoints Endpoints;
    std::string Host;
    std::string Path;
    std::string Method;     // of the request, as sent
    int32_t Status = 0;
    uint64_t Len = 0;
    int64_t Offset = 0;     // where the body went in the file (a 206 written into a file)
    // A range part that found no place in its file: kept beside it under FinalPath.
    bool KeptApart = false;
    std::string FinalPath;
    std::string Digest;     // of the body bytes, when the table was given a digest to take
    std::string Error;      // empty when the file was written whole
    // Why the download is not whole ("incomplete: ..."), empty when it is: its connection
    // ended before the body did. FinalPath is then where the bytes received were kept under a
    // name that says so, or empty when they were not kept.
    std::string Incomplete;
    int64_t Announced = -1; // the body's length as the response announced it; -1 when unknown
    // A decoded copy was asked for (the body came with this Content-Encoding): where it went,
    // its length and digest; DecodeError says why there is none (the raw file stays).
    std::string Encoding;
    std::string DecodedPath;
    uint64_t DecodedLen = 0;
    std::string DecodedDigest;
    std::string DecodeError;
};

// TSavedFile::Incomplete of a request that found no room among those waiting their turn:
// its response is framed and thrown away.
constexpr const char* RequestNotFollowedText = "incomplete: request not followed";

// Sees every body byte once, in order, as it is written; its value is read at the end.
class TBodyDigest {
public:
    virtual ~TBodyDigest() = default;
    virtual void Update(const uint8_t* data, uint64_t len) = 0;
    virtual std::string Final() = 0;
};

class TBodyStore;
class TPartFile;
class THTTPContext;

class THTTPEvents {
public:
    virtual ~THTTPEvents() = default;

    // May change path into the final one; an empty path means the file is not written.
    // target is the request target as sent (path and query), with the method and a blank in
    // front when the method is not GET.
    virtual void DoFileName(std::string& path, const std::string& host, int64_t size, const std::string& target) = 0;
    virtual void DoLog(const std::string& text, int32_t level) = 0;
    // A file that cannot be written: "Cannot create " and its path.
    virtual void DoError(const std::string& text) = 0;
    // A response dropped for its status (301, 302, 304, 404).
    virtual void DoHttpStatus(const std::string& path, const std::string& host, int32_t status) = 0;
    virtual void DoFileSaved(const TSavedFile& file) = 0;
    // Server bytes after a response's end that begin no response: never part of a file.
    virtual void DoBytesOutsideResponses(uint64_t count) = 0;

    // The folder files are saved into; "" is the current folder. Part files live inside it.
    virtual std::string DoOutputFolder() = 0;
    // A digest for one body, or nullptr when none is wanted.
    virtual std::unique_ptr<TBodyDigest> DoNewBodyDigest() = 0;
    // Where bodies are kept on disk while they arrive.
    virtual TBodyStore& Bodies() = 0;

    // A resumed download asks for the earlier part: the first connection other than the
    // requester with exactly this host and path whose body holds at least rangeStart bytes
    // hands its part file over. nullptr when there is none.
    virtual std::unique_ptr<TPartFile> FindPartial(const std::string& host, const std::string& path,
                                                   int64_t rangeStart, const THTTPContext* requester) = 0;
};
