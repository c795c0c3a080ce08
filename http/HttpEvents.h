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

// One finished response that SaveFile handled. Data is valid only during the event.
struct TSavedFile {
    TEndpoints Endpoints;
    std::string Host;
    std::string Path;
    int32_t Status = 0;
    const uint8_t* Data = nullptr;
    uint64_t Len = 0;
    int64_t Offset = 0;     // where the body went in the file (a 206 written into a file)
    std::string FinalPath;
    std::string Error;      // empty when the file was written
};

class THTTPEvents {
public:
    virtual ~THTTPEvents() = default;

    // May change path into the final one; an empty path means the file is not written.
    virtual void DoFileName(std::string& path, const std::string& host, int64_t size) = 0;
    virtual void DoLog(const std::string& text, int32_t level) = 0;
    // A file that cannot be written: "Cannot create " and its path.
    virtual void DoError(const std::string& text) = 0;
    // A response dropped for its status (301, 302, 304, 404).
    virtual void DoHttpStatus(const std::string& path, const std::string& host, int32_t status) = 0;
    virtual void DoFileSaved(const TSavedFile& file) = 0;

    // A resumed download asks for the earlier part: the first other connection with exactly
    // this host and path whose body holds at least rangeStart bytes exchanges its body
    // buffer with body. True when one did.
    virtual bool FindPartial(const std::string& host, const std::string& path, int64_t rangeStart,
                             std::unique_ptr<Tbuf>& body) = 0;
};
