// Response framing fed in arbitrary cuts: a server stream after a GET request is handed to
// the HTTP context once whole and once cut into pieces. Neither may touch memory outside
// its bytes, and unless an anomaly was reported both must end with the same first body,
// whole or not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdlib.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"

namespace {

// The run's reports: nothing is written (the name is taken away) and an anomaly is noted.
// An anomaly (more bytes than the announced length, a bad chunk line) is handled segment by
// segment, so the outcome may then depend on the cuts.
struct TSink {
    bool Anomaly = false;
    std::string SavedPath;
    // Last, so that it goes first: its end still reports into the fields above.
    THttpRun Http;
    TSink()
    {
        static const std::string folder = [] {
            char name[] = "/tmp/kestrup-fuzz-response-XXXXXX";
            return std::string(mkdtemp(name) ? name : "/tmp");
        }();
        Http.Reports.OnOutputFolder = [] { return folder; };
        // Bodies go to disk as they arrive: the saved file is what the response gave.
        Http.Reports.OnFileName = [](std::string& path, const std::string&, int64_t) { path = folder + "/body.bin"; };
        Http.Reports.OnFileSaved = [this](const TSavedFile& file) {
            if (file.Error.empty())
                SavedPath = file.FinalPath;
        };
        Http.Reports.OnLog = [this](const std::string&, int32_t) { Anomaly = true; };
    }
};

const char* const Requests[] = {
    "GET /file.bin HTTP/1.1\r\nHost: fuzz.test\r\n\r\n",
    "GET /dir/page HTTP/1.1\r\nHost: fuzz.test:8080\r\nRange: bytes=100-\r\n\r\n",
    "GET / HTTP/1.0\r\n\r\n",
};

struct TOutcome {
    bool Complete = false;
    bool Parked = false; // the context refused bytes as not beginning a response
    bool Anomaly = false;
    std::string Body;
};

TOutcome Feed(const std::string& request, const std::string& stream, const std::vector<size_t>& cuts, bool close)
{
    TSink sink;
    THTTPContext ctx(sink.Http);
    ctx.TakeClientBytes(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
    TOutcome out;
    size_t at = 0;
    for (size_t i = 0; at < stream.size() && !out.Complete; ++i) {
        size_t n = i < cuts.size() ? cuts[i] : stream.size() - at;
        if (n > stream.size() - at)
            n = stream.size() - at;
        // Each piece in a block of its own, as a segment copied out of a frame, so that a
        // read past its end is seen.
        std::vector<uint8_t> piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                   stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (!ctx.TakeServerBytes(piece.data(), static_cast<uint32_t>(n)))
            out.Parked = true;
        at += n;
        if (ctx.Complete())
            out.Complete = true;
    }
    if (!out.Complete && close) {
        ctx.ServerClosed();
        out.Complete = ctx.Complete();
    }
    out.Anomaly = sink.Anomaly;
    if (out.Complete) {
        ctx.SaveFile();
        if (!sink.SavedPath.empty()) {
            std::ifstream saved(sink.SavedPath, std::ios::binary);
            out.Body.assign(std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>());
            std::remove(sink.SavedPath.c_str());
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 60000)
        return 0; // longer header blocks are given up only when they come in pieces
    FuzzedDataProvider fdp(data, size);
    const std::string request = Requests[fdp.ConsumeIntegralInRange<size_t>(0, std::size(Requests) - 1)];
    const bool close = fdp.ConsumeBool();
    std::vector<size_t> cuts(fdp.ConsumeIntegralInRange<size_t>(0, 24));
    for (size_t& cut : cuts)
        cut = fdp.ConsumeIntegralInRange<size_t>(1, 700);
    const std::string stream = fdp.ConsumeRemainingBytesAsString();

    TOutcome whole = Feed(request, stream, {}, close);
    TOutcome cut = Feed(request, stream, cuts, close);
    const bool comparable = !whole.Parked && !cut.Parked && !whole.Anomaly && !cut.Anomaly;
    // A body ends where its framing says, whatever follows it in the same piece: the whole
    // stream and its cuts must give the same body.
    if (comparable && (whole.Complete != cut.Complete || whole.Body != cut.Body)) {
        std::fprintf(stderr, "whole: complete %d, %zu body bytes; in %zu cuts:", whole.Complete, whole.Body.size(),
                     cuts.size());
        for (size_t c : cuts)
            std::fprintf(stderr, " %zu", c);
        std::fprintf(stderr, ": complete %d, %zu body bytes\n", cut.Complete, cut.Body.size());
        __builtin_trap();
    }
    return 0;
}
