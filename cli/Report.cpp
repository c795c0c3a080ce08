#include "cli/Report.h"

#include <cstdio>

int32_t ShareReadPercent(uint64_t fileSize, bool pcapng, uint64_t frames, uint64_t capturedBytes)
{
    if (fileSize == 0)
        return -1;
    // File header plus one record header per frame; pcapng blocks also carry padding and
    // options, so this is an estimate, kept below 100 until the end.
    uint64_t header = pcapng ? 28 : 24;
    uint64_t perFrame = pcapng ? 32 : 16;
    uint64_t position = header + frames * perFrame + capturedBytes;
    uint64_t percent = position * 100 / fileSize;
    return static_cast<int32_t>(percent > 99 ? 99 : percent);
}

std::string ProgressLine(const TRunTotals& totals, int32_t percent, double elapsedSeconds)
{
    char where[32];
    if (percent >= 0)
        std::snprintf(where, sizeof where, "%3d%% read", percent);
    else
        std::snprintf(where, sizeof where, "%s", ElapsedText(elapsedSeconds, false).c_str());
    double rate = elapsedSeconds > 0 ? static_cast<double>(totals.CapturedBytes) / 1e6 / elapsedSeconds : 0;
    char line[160];
    std::snprintf(line, sizeof line, "%s  %llu frames  %llu files  %.1f MB/s", where,
                  static_cast<unsigned long long>(totals.Frames), static_cast<unsigned long long>(totals.FilesSaved),
                  rate);
    return line;
}

std::string ElapsedText(double seconds, bool tenths)
{
    const auto tenthsOfSecond = static_cast<unsigned long long>(seconds > 0 ? seconds * 10 : 0);
    const unsigned long long s = tenthsOfSecond / 10;
    char text[48];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    std::string result = text;
    if (tenths)
        result += "." + std::to_string(tenthsOfSecond % 10);
    return result;
}

std::string IncompleteDownloadText(const TSavedFile& file)
{
    std::string text = file.Incomplete.substr(0, file.Incomplete.find(':')) + ": " + file.Host + file.Path +
                       file.Incomplete.substr(file.Incomplete.find(':'));
    if (!file.FinalPath.empty())
        text += file.Error.empty() ? ", kept as " + file.FinalPath : ", not kept: " + file.Error;
    return text;
}

std::string SummaryText(const TRunTotals& totals)
{
    std::string text;
    auto add = [&text](const char* name, uint64_t value) {
        char line[96];
        std::snprintf(line, sizeof line, "%-24s %llu\n", name, static_cast<unsigned long long>(value));
        text += line;
    };
    text += "elapsed                  " + ElapsedText(totals.ElapsedSeconds, true) + "\n";
    add("frames", totals.Frames);
    add("TCP segments", totals.Segments);
    if (totals.FramesCutBySnapLen)
        add("frames cut by snaplen", totals.FramesCutBySnapLen);
    add("connections", totals.Connections);
    add("files saved", totals.FilesSaved);
    add("bytes saved", totals.BytesSaved);
    if (totals.DecodedCopies)
        add("decoded copies", totals.DecodedCopies);
    if (totals.Replacing)
        add("files replaced", totals.FilesReplaced);
    for (const auto& [status, count] : totals.NotSavedByStatus)
        add(("not saved: status " + std::to_string(status)).c_str(), count);
    if (totals.FilesFailed)
        add("files not written", totals.FilesFailed);
    if (totals.DownloadsIncomplete)
        add("downloads incomplete", totals.DownloadsIncomplete);
    if (totals.TlsDecrypting) {
        add("TLS decrypted", totals.TlsDecrypted);
        add("TLS not decrypted", totals.TlsNotDecrypted);
    }
    add("body bytes lost", totals.LostBodyBytes);
    auto addIfAny = [&add](const char* name, uint64_t value) {
        if (value)
            add(name, value);
    };
    addIfAny("connections evicted", totals.ConnectionsEvicted);
    addIfAny("connections out of mem", totals.ConnectionsOutOfMemory);
    addIfAny("connections reset", totals.ConnectionsReset);
    addIfAny("resets outside window", totals.ResetsNotTaken);
    addIfAny("segments outside window", totals.SegmentsOutsideWindow);
    addIfAny("segments over conn limit", totals.SegmentsOverConnectionLimit);
    addIfAny("segments over run limit", totals.SegmentsOverRunLimit);
    if (totals.UnplacedRangeParts)
        add("range parts not placed", totals.UnplacedRangeParts);
    addIfAny("gaps given up", totals.GapsGivenUp);
    addIfAny("requests not followed", totals.RequestsNotFollowed);
    addIfAny("bytes outside responses", totals.BytesOutsideResponses);
    if (totals.Live) {
        if (totals.KernelDropsKnown)
            add("dropped by the kernel", totals.KernelDrops);
        else
            text += "dropped by the kernel    unknown\n";
    }
    return text;
}
