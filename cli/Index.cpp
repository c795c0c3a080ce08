#include "cli/Index.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/FileStream.h"
#include "platform/NetOrder.h"
#include "platform/PackedTime.h"

std::string IsoTimeUtc(const timeval& stamp)
{
    std::tm utc = UtcTimeOf(stamp.tv_sec);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(stamp.tv_usec / 1000) % 1000);
    return text;
}

std::string IndexLine(const TSavedFile& file, const timeval& stamp)
{
    nlohmann::ordered_json line;
    line["time"] = IsoTimeUtc(stamp);
    line["client"] = IPToStr(file.Endpoints.ClientIP);
    line["client_port"] = HostPort(file.Endpoints.ClientPort);
    line["server"] = IPToStr(file.Endpoints.ServerIP);
    line["server_port"] = HostPort(file.Endpoints.ServerPort);
    line["host"] = file.Host;
    line["path"] = file.Path;
    if (!file.Method.empty())
        line["method"] = file.Method;
    line["status"] = file.Status;
    if (!file.Endpoints.Tls.empty())
        line["tls"] = file.Endpoints.Tls;
    if (file.H2Stream != 0)
        line["h2_stream"] = file.H2Stream;
    line["bytes"] = file.Len;
    if (file.Announced >= 0 && !file.Incomplete.empty())
        line["announced"] = file.Announced;
    if (file.Offset != 0)
        line["offset"] = file.Offset;
    line["sha256"] = file.Digest;
    line["file"] = file.FinalPath;
    std::string error = file.Incomplete;
    if (!file.Error.empty())
        error += (error.empty() ? "" : "; ") + file.Error;
    if (!error.empty())
        line["error"] = error;
    if (!file.Encoding.empty()) {
        // A decoded copy was asked for: the file above is the body as it came.
        line["encoding"] = file.Encoding;
        if (!file.DecodedPath.empty()) {
            line["decoded_file"] = file.DecodedPath;
            line["decoded_bytes"] = file.DecodedLen;
            if (!file.DecodedDigest.empty())
                line["decoded_sha256"] = file.DecodedDigest;
        }
        if (!file.DecodeError.empty())
            line["decode_error"] = file.DecodeError;
    }
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TIndexWriter::TIndexWriter(const std::string& fileName) : FFileName(fileName)
{
    try {
        // Not emptied before it is locked: a second run must not wipe the index of a run that
        // is still writing it.
        auto file = std::make_unique<TFileStream>(fileName, TFileMode::OpenOrCreatePrivate);
        if (!file->TryLock())
            throw std::runtime_error(fileName + ": the index is being written by another run (give each run its own)");
        file->Truncate(0);
        FFile = std::move(file);
    } catch (const EFileError& e) {
        throw std::runtime_error(fileName + ": cannot create the index: " + std::strerror(e.Code()));
    }
}

TIndexWriter::~TIndexWriter() = default;

void TIndexWriter::Add(const TSavedFile& file, const timeval& stamp)
{
    std::string line = IndexLine(file, stamp);
    line += '\n';
    std::lock_guard<std::mutex> lock(FLock);
    if (!FFile)
        return;
    try {
        FFile->WriteWhole(line.data(), line.size());
    } catch (const EFileError& e) {
        throw std::runtime_error(FFileName + ": cannot write the index: " + std::strerror(e.Code()));
    }
}

void TIndexWriter::Close()
{
    std::lock_guard<std::mutex> lock(FLock);
    if (!FFile)
        return;
    std::unique_ptr<TFileStream> file = std::move(FFile);
    try {
        file->Close();
    } catch (const EFileError& e) {
        throw std::runtime_error(FFileName + ": cannot write the index: " + std::strerror(e.Code()));
    }
}
