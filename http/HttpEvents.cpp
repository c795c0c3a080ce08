#include "http/HttpEvents.h"

void THttpReports::DoFileName(std::string& path, const std::string& host, int64_t size, const std::string& target)
{
    if (OnFileName)
        OnFileName(path, host, size);
    if (OnFileNameForTarget && !path.empty())
        OnFileNameForTarget(path, host, target);
}

void THttpReports::DoLog(const std::string& text, int32_t level)
{
    if (OnLog)
        OnLog(text, level);
}

void THttpReports::DoError(const std::string& text)
{
    if (OnError)
        OnError(text);
}

void THttpReports::DoHttpStatus(const std::string& path, const std::string& host, int32_t status)
{
    if (OnHttpStatus)
        OnHttpStatus(path, host, status);
}

void THttpReports::DoFileSaved(const TSavedFile& file)
{
    if (!file.Incomplete.empty() && !file.NotDecrypted)
        ++IncompleteDownloads;
    if (OnFileSaved)
        OnFileSaved(file);
}

void THttpReports::DoBytesOutsideResponses(uint64_t count)
{
    BytesOutsideResponses += count;
}

std::string THttpReports::DoOutputFolder()
{
    return OnOutputFolder ? OnOutputFolder() : std::string();
}

std::unique_ptr<TBodyDigest> THttpReports::DoNewBodyDigest()
{
    return OnNewBodyDigest ? OnNewBodyDigest() : nullptr;
}
