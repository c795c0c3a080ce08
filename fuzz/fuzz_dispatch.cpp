// Frame decoding and dispatch through one connection table: frames of any link type, many
// connections, the clock moving between frames. Files are written to a real temporary folder
// (so folder creation runs), and every name saved must stay inside it.
//
// Input: one byte of settings (low nibble: link type, bit 4: subfolders, bit 5: TLS decrypted
// with a small key log, bit 6: and, as live, connections waiting for keys linger on the clock,
// under a low cap on waiting records), then records of a
// 16-bit little-endian frame length, one byte (its low 6 bits: seconds by which the clock
// moves; its top 2 bits: 700 bytes each that the frame had on the wire beyond those given, as
// a capture's snapshot length cuts them), and the frame.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "capture/Engine.h"
#include "capture/FrameDecoder.h"
#include "capture/SniffThread.h"
#include "http/SavePath.h"
#include "platform/PackedTime.h"

namespace {

const int32_t LinkTypes[] = {-1, 1, 113, 276, 12, 101, 228, 0, 108};

std::string Folder;     // as the run is given it
std::string RealFolder; // the same, resolved, with a separator at the end

int RemoveOne(const char* path, const struct stat*, int, struct FTW*)
{
    std::remove(path);
    return 0;
}

void EmptyFolder()
{
    nftw(Folder.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(Folder.c_str(), 0700);
}

bool Below(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

void CheckSaved(const TSavedFile& file)
{
    // A download named as incomplete whose bytes were not kept wrote nothing.
    if (!file.Incomplete.empty() && file.FinalPath.empty())
        return;
    if (!Below(file.FinalPath, Folder + "/"))
        __builtin_trap();
    if (!file.Error.empty())
        return;
    char resolved[PATH_MAX];
    if (!realpath(file.FinalPath.c_str(), resolved) || !Below(resolved, RealFolder))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/kestrup-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    Folder = pattern;
    char resolved[PATH_MAX];
    if (!realpath(Folder.c_str(), resolved))
        std::abort();
    RealFolder = std::string(resolved) + "/";
    std::atexit([] {
        nftw(Folder.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int32_t linkType = LinkTypes[(data[0] & 0x0F) % std::size(LinkTypes)];
    const bool subfolders = data[0] & 0x10;
    const bool tls = data[0] & 0x20;
    const bool lingers = data[0] & 0x40;
    std::chrono::seconds clock{1766000000}; // a fixed day, so runs repeat

    {
        TEngine engine;
        TConList& list = engine.Table();
        THttpReports& reports = engine.Http().Reports;
        list.Clock = [&clock] { return clock; };
        reports.OnFileName = [subfolders](std::string& path, const std::string&, int64_t) {
            path = FinalFilePath(Folder, path, subfolders);
            if (!Below(path, Folder + "/"))
                __builtin_trap();
        };
        reports.OnFileSaved = CheckSaved;
        if (tls) {
            // Secrets for the all-zero client random: a hello the input makes finds them.
            static const std::string keyLog =
                "CLIENT_RANDOM " + std::string(64, '0') + " " + std::string(96, '1') + "\n" +
                "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + std::string(64, '0') + " " + std::string(64, '2') + "\n" +
                "SERVER_HANDSHAKE_TRAFFIC_SECRET " + std::string(64, '0') + " " + std::string(64, '3') + "\n";
            TTlsRun& run = engine.Tls();
            run.TakeKeyLogText(keyLog.data(), keyLog.size());
            run.Lingers = lingers;
            run.MaxWaitingBytes = 64 * 1024;
            run.Clock = [&clock] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock); };
        }

        size_t at = 1;
        while (at + 3 <= size) {
            size_t len = data[at] | data[at + 1] << 8;
            clock += std::chrono::seconds(data[at + 2] & 0x3F);
            const uint32_t cut = (data[at + 2] >> 6) * 700u;
            at += 3;
            if (len > size - at)
                len = size - at;
            // The frame in a block of its own, so that a read past the captured bytes is seen.
            std::unique_ptr<uint8_t[]> frame(new uint8_t[len ? len : 1]);
            std::copy(data + at, data + at + len, frame.get());
            at += len;

            TLinkHeader link = ReadLinkHeader(linkType, frame.get(), static_cast<uint32_t>(len));
            if (link.Length < 0)
                continue;
            TSegment segment;
            if (!DecodeFrame(frame.get(), static_cast<uint32_t>(len), static_cast<uint32_t>(link.Length), segment,
                             link.IPVersion, static_cast<uint32_t>(len) + cut))
                continue;
            DispatchSegment(list, segment);
            engine.Housekeep();
        }
    }
    EmptyFolder();
    return 0;
}
