#pragma once
// What the HTTP side reports: the records of saved files, the events the front ends set, and
// the totals of a run. The HTTP side knows nothing of the layers above.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Bytes.h"
#include "platform/LogLevel.h"
#include "platform/NetOrder.h"

// The two ends of a connection as they stand in the headers (network byte order), and the
// TLS that carried its HTTP when it was decrypted.
struct TEndpoints {
    TIPAddress ClientIP;
    TIPAddress ServerIP;
    uint16_t ClientPort = 0;
    uint16_t ServerPort = 0;
    // The version and suite ("TLS 1.3 TLS_AES_128_GCM_SHA256"); empty for plain HTTP.
    std::string Tls;
};

// One finished response that SaveFile handled. Its body is on disk, not in memory.
struct TSavedFile {
    TEndpoints Endpoints;
    std::string Host;
    std::string Path;
    std::string Method;     // of the request, as sent
    int32_t Status = 0;
    uint32_t H2Stream = 0;  // the HTTP/2 stream it came on; 0 for HTTP/1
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
    // Not a download: a TLS connection whose bytes could not be decrypted (in whole or from
    // some point on). Host is the name its ClientHello gave, else the server's address;
    // Incomplete says why, after NotDecryptedText.
    bool NotDecrypted = false;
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
// TSavedFile::Incomplete of a response that came after a request body whose end could not be
// known: its request is not known, so its body is framed and thrown away, and it is named
// with the connection's host and no path.
constexpr const char* RequestUnknownText = "incomplete: request unknown, a request body before it could not be framed";

// TSavedFile::Incomplete of a connection not decrypted begins with this, then ": " and why.
constexpr const char* NotDecryptedText = "not decrypted";

// Appended to TSavedFile::Incomplete of a download whose bytes the capture's snapshot length
// cut off their frames.
constexpr const char* CutBySnapLenText = "frames cut by the snapshot length";

// Sees every body byte once, in order, as it is written; its value is read at the end.
class TBodyDigest {
public:
    virtual ~TBodyDigest() = default;
    virtual void Update(const uint8_t* data, uint64_t len) = 0;
    virtual std::string Final() = 0;
};

// What the HTTP side reports, set by the front ends. Each event is called only when set.
// May change path into the final one; an empty path means the file is not written.
using TFileNameEvent = std::function<void(std::string& path, const std::string& host, int64_t size)>;
// After OnFileName, with the request target (path and query as sent): may change the final
// path once more, so that responses to different URLs keep apart.
using TFileNameForTargetEvent =
    std::function<void(std::string& path, const std::string& host, const std::string& target)>;
using TErrorEvent = std::function<void(const std::string& text)>;
using THttpStatusEvent = std::function<void(const std::string& path, const std::string& host, int32_t status)>;
using TFileSavedEvent = std::function<void(const TSavedFile& file)>;
// The folder files are saved into, asked for when a body begins and when it is saved.
using TOutputFolderEvent = std::function<std::string()>;
using TBodyDigestEvent = std::function<std::unique_ptr<TBodyDigest>()>;

// The reports of one run's HTTP side and its running totals. The HTTP contexts and the body
// store write only here; the front ends set the events before the run starts.
class THttpReports {
public:
    TFileNameEvent OnFileName;
    TFileNameForTargetEvent OnFileNameForTarget;
    TLogEvent OnLog;
    TErrorEvent OnError;
    THttpStatusEvent OnHttpStatus;
    TFileSavedEvent OnFileSaved;
    // Unset: the current folder.
    TOutputFolderEvent OnOutputFolder;
    // Unset: bodies are saved without a digest.
    TBodyDigestEvent OnNewBodyDigest;

    // Running totals, readable from other threads.
    std::atomic<uint64_t> LostBodyBytes{0};        // body bytes thrown away with their connection
    std::atomic<uint64_t> IncompleteDownloads{0};  // named as incomplete when their connection ended
    std::atomic<uint64_t> BytesOutsideResponses{0}; // server bytes after a response that begin none
    std::atomic<uint64_t> RequestsNotFollowed{0};  // no room among the requests waiting their turn

    // target is the request target as sent (path and query), with the method and a blank in
    // front when the method is not GET.
    void DoFileName(std::string& path, const std::string& host, int64_t size, const std::string& target);
    void DoLog(const std::string& text, int32_t level);
    // A file that cannot be written: "Cannot create " and its path.
    void DoError(const std::string& text);
    // A response dropped for its status (301, 302, 304, 404).
    void DoHttpStatus(const std::string& path, const std::string& host, int32_t status);
    void DoFileSaved(const TSavedFile& file);
    // Server bytes after a response's end that begin no response: never part of a file.
    void DoBytesOutsideResponses(uint64_t count);
    // The folder files are saved into; "" is the current folder. Part files live inside it.
    std::string DoOutputFolder();
    // A digest for one body, or nullptr when none is wanted.
    std::unique_ptr<TBodyDigest> DoNewBodyDigest();
};
