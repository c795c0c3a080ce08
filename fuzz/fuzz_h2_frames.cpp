// The HTTP/2 session fed arbitrary bytes from both sides in arbitrary cuts: nothing may touch
// memory outside its bytes or grow past the session's bounds, and the downloads it reports
// (stream, host, path, status, length, digest of the body, why one is incomplete) must be
// the same when every piece is cut in two.
//
// Input: one byte n, then n pieces' descriptors of two bytes each (little-endian: the top bit
// names the side, 1 for the server; the rest is the piece's length), then the bytes the
// pieces take in turn; what they leave over goes to the server. The client's bytes begin with
// the preface, which the target puts in front of them.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "h2/Consumer.h"
#include "h2/Preface.h"

namespace {

struct TPiece {
    TSide Side;
    std::vector<uint8_t> Bytes;
};

// FNV-1a over the body, as the body store's digest hook sees it.
class TFnvDigest : public TBodyDigest {
public:
    void Update(const uint8_t* data, uint64_t len) override
    {
        for (uint64_t i = 0; i < len; ++i)
            FHash = (FHash ^ data[i]) * 1099511628211ull;
    }
    std::string Final() override { return std::to_string(FHash); }

private:
    uint64_t FHash = 1469598103934665603ull;
};

std::vector<std::string> Play(const std::vector<TPiece>& pieces, bool halves)
{
    static const std::string folder = [] {
        char name[] = "/tmp/kestrup-fuzz-h2-XXXXXX";
        return std::string(mkdtemp(name) ? name : "/tmp");
    }();
    std::vector<std::string> outcome;
    THttpRun run;
    run.Reports.OnOutputFolder = [] { return folder; };
    run.Reports.OnFileName = [](std::string& path, const std::string&, int64_t) { path = folder + "/body.bin"; };
    run.Reports.OnNewBodyDigest = [] { return std::make_unique<TFnvDigest>(); };
    run.Reports.OnFileSaved = [&outcome](const TSavedFile& f) {
        outcome.push_back(std::to_string(f.H2Stream) + " " + f.Host + " " + f.Path + " " + std::to_string(f.Status) +
                          " " + std::to_string(f.Len) + " " + f.Digest + " " + f.Incomplete);
    };
    {
        TH2Consumer consumer(run, TFlowInfo{});
        uint64_t offset[2] = {0, 0};
        auto feed = [&](TSide side, const uint8_t* data, size_t length) {
            std::vector<uint8_t> copy(data, data + length);
            consumer.Data(side, offset[side == TSide::Server], copy.data(), static_cast<uint32_t>(copy.size()));
            offset[side == TSide::Server] += length;
            consumer.FinishMessage();
        };
        const std::string preface(H2ClientPreface);
        feed(TSide::Client, reinterpret_cast<const uint8_t*>(preface.data()), preface.size());
        for (const TPiece& p : pieces) {
            const size_t half = halves ? p.Bytes.size() / 2 : p.Bytes.size();
            feed(p.Side, p.Bytes.data(), half);
            if (half < p.Bytes.size())
                feed(p.Side, p.Bytes.data() + half, p.Bytes.size() - half);
        }
        consumer.End(TEndReason::RunEnded);
        outcome.push_back("gave up: " + consumer.GaveUp());
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t n = data[0];
    size_t at = 1 + 2 * n;
    if (at > size)
        return 0;
    std::vector<TPiece> pieces;
    for (size_t i = 0; i < n && at < size; ++i) {
        const uint16_t d = static_cast<uint16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
        const size_t length = std::min<size_t>(d & 0x7fff, size - at);
        pieces.push_back({d & 0x8000 ? TSide::Server : TSide::Client, {data + at, data + at + length}});
        at += length;
    }
    if (at < size)
        pieces.push_back({TSide::Server, {data + at, data + size}});
    if (Play(pieces, false) != Play(pieces, true))
        std::abort();
    return 0;
}
