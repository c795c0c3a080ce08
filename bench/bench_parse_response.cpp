// ParseResponse throughput for Content-Length and chunked bodies, each beside a plain
// memcpy of the same bytes in the same segment sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "platform/Bytes.h"

namespace {

constexpr size_t BodySize = 4 << 20;

// Kind 0: Content-Length; otherwise the chunk size of a chunked body.
std::string MakeResponse(int64_t chunk)
{
    std::string body(BodySize, '\0');
    uint32_t x = 12345;
    for (auto& c : body) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    if (chunk == 0)
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BodySize) + "\r\n\r\n" + body;
    std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    for (size_t at = 0; at < body.size(); at += static_cast<size_t>(chunk)) {
        size_t n = std::min(body.size() - at, static_cast<size_t>(chunk));
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        s += line;
        s.append(body, at, n);
        s += "\r\n";
    }
    s += "0\r\n\r\n";
    return s;
}

void BM_ParseResponse(benchmark::State& state)
{
    const int64_t chunk = state.range(0);
    const int64_t segment = state.range(1);
    const std::string response = MakeResponse(chunk);
    std::vector<uint8_t> work(response.size());
    const std::string request = "GET /big.zip HTTP/1.1\r\nHost: srv\r\n\r\n";
    THttpRun http;
    int64_t kept = 0;
    for (auto _ : state) {
        // The framing rewrites the bytes in place: start every pass from the original.
        state.PauseTiming();
        std::memcpy(work.data(), response.data(), response.size());
        THTTPContext ctx(http);
        ctx.ParseRequest(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int64_t>(request.size()));
        kept = 0;
        state.ResumeTiming();
        for (size_t at = 0; at < work.size(); at += static_cast<size_t>(segment)) {
            int64_t n = std::min<int64_t>(segment, static_cast<int64_t>(work.size() - at));
            uint8_t* r = ctx.ParseResponse(work.data() + at, n);
            if (r)
                kept += work.data() + at + n - r;
        }
        benchmark::DoNotOptimize(kept);
        if (!ctx.Complete() || kept != static_cast<int64_t>(BodySize)) {
            state.SkipWithError("body not framed as expected");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
}

void BM_Memcpy(benchmark::State& state)
{
    const int64_t segment = state.range(1);
    const std::string response = MakeResponse(state.range(0));
    std::vector<uint8_t> work(response.size());
    for (auto _ : state) {
        for (size_t at = 0; at < response.size(); at += static_cast<size_t>(segment)) {
            size_t n = std::min(static_cast<size_t>(segment), response.size() - at);
            std::memcpy(work.data() + at, response.data() + at, n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
}

void Arguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"chunk", "segment"});
    for (int64_t chunk : {0, 16, 1024, 65536})
        for (int64_t segment : {1460, 65483})
            b->Args({chunk, segment});
}

} // namespace

BENCHMARK(BM_ParseResponse)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Apply(Arguments)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
