// The HTTP/2 session as a stream consumer, fed with frames made here: header blocks come from
// nghttp2's own HPACK deflater, one per direction as a real peer keeps them, so that what the
// consumer decodes is what a real client and server send, including what clients rarely do
// (CONTINUATION, padding, pushes, resets).
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FrameBuilder.h"
#include "capture/SessionFactory.h"
#include "h2/Consumer.h"
#include "h2/Preface.h"
#include "http/HttpConsumer.h"
#include "http/SavePath.h"
#include "platform/FileStream.h"

namespace {

using TNameValues = std::vector<std::pair<std::string, std::string>>;

// One peer's frames: the bytes of each frame, header blocks through its own deflater.
class TPeer {
public:
    // The table in use starts at the 4096 bytes every peer starts with; TableSize may grow it
    // up to 64 KiB.
    TPeer() { nghttp2_hd_deflate_new(&FDeflater, 65536); }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;
    ~TPeer() { nghttp2_hd_deflate_del(FDeflater); }

    static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
    {
        std::string f;
        const uint32_t n = static_cast<uint32_t>(payload.size());
        f += static_cast<char>(n >> 16);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
        f += static_cast<char>(type);
        f += static_cast<char>(flags);
        f += Long(stream);
        return f + payload;
    }
    static std::string Long(uint32_t v)
    {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                static_cast<char>(v)};
    }

    std::string Block(const TNameValues& fields)
    {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields)
            nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        std::string out(nghttp2_hd_deflate_bound(FDeflater, nva.data(), nva.size()), '\0');
        const ssize_t n = nghttp2_hd_deflate_hd(FDeflater, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                                nva.data(), nva.size());
        EXPECT_GE(n, 0);
        out.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
        return out;
    }
    void TableSize(size_t size) { nghttp2_hd_deflate_change_table_size(FDeflater, size); }

    // HEADERS (and CONTINUATIONs when the block is longer than fragment), optionally padded
    // and with the PRIORITY fields.
    std::string Headers(uint32_t stream, const TNameValues& fields, bool endStream, size_t fragment = 1 << 20,
                        uint8_t padding = 0, bool priority = false)
    {
        return HeaderFrames(NGHTTP2_HEADERS, stream, Block(fields), endStream, fragment, padding, priority ? 5 : 0, "");
    }
    std::string PushPromise(uint32_t stream, uint32_t promised, const TNameValues& fields, size_t fragment = 1 << 20)
    {
        return HeaderFrames(NGHTTP2_PUSH_PROMISE, stream, Block(fields), false, fragment, 0, 0, Long(promised));
    }
    static std::string Data(uint32_t stream, const std::string& bytes, bool endStream, int padding = -1)
    {
        std::string payload = bytes;
        uint8_t flags = endStream ? NGHTTP2_FLAG_END_STREAM : 0;
        if (padding >= 0) {
            payload = std::string(1, static_cast<char>(padding)) + bytes + std::string(padding, '\0');
            flags |= NGHTTP2_FLAG_PADDED;
        }
        return Frame(NGHTTP2_DATA, flags, stream, payload);
    }
    static std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries = {})
    {
        std::string payload;
        for (const auto& [id, value] : entries)
            payload += std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + Long(value);
        return Frame(NGHTTP2_SETTINGS, 0, 0, payload);
    }
    static std::string SettingsAck() { return Frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""); }
    static std::string Reset(uint32_t stream, uint32_t code) { return Frame(NGHTTP2_RST_STREAM, 0, stream, Long(code)); }

private:
    static std::string HeaderFrames(uint8_t type, uint32_t stream, const std::string& block, bool endStream,
                                    size_t fragment, uint8_t padding, size_t priorityBytes, const std::string& promised)
    {
        std::string out;
        size_t at = 0;
        bool first = true;
        do {
            const std::string piece = block.substr(at, fragment);
            at += piece.size();
            const bool last = at >= block.size();
            uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
            std::string payload;
            if (first) {
                if (endStream)
                    flags |= NGHTTP2_FLAG_END_STREAM;
                if (padding > 0) {
                    flags |= NGHTTP2_FLAG_PADDED;
                    payload += static_cast<char>(padding);
                }
                if (priorityBytes > 0) {
                    flags |= NGHTTP2_FLAG_PRIORITY;
                    payload += Long(0) + std::string(1, '\x0f'); // depends on stream 0, weight 16
                }
                payload += promised + piece + std::string(padding, '\0');
                out += Frame(type, flags, stream, payload);
            } else {
                out += Frame(NGHTTP2_CONTINUATION, flags, stream, piece);
            }
            first = false;
        } while (at < block.size());
        return out;
    }

    nghttp2_hd_deflater* FDeflater = nullptr;
};

TNameValues Get(const std::string& path, const std::string& authority = "h2.test", TNameValues more = {})
{
    TNameValues fields = {{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

TNameValues Ok(size_t length, TNameValues more = {})
{
    TNameValues fields = {{":status", "200"}, {"content-length", std::to_string(length)}};
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

std::string Pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + (i * 7 + i / 253) % 26);
    return s;
}

// The bytes of a connection: each side's, and the order they went in (the client's first).
// Prior: the client opens it as HTTP/2, knowing the server speaks it; otherwise the pieces
// are the test's own from the first.
struct TTalk {
    TPeer Client, Server;
    std::vector<std::pair<TSide, std::string>> Pieces;

    explicit TTalk(bool prior = true)
    {
        if (!prior)
            return;
        C(std::string(H2ClientPreface) + TPeer::Settings());
        S(TPeer::Settings() + TPeer::SettingsAck());
        C(TPeer::SettingsAck());
    }
    void C(const std::string& bytes) { Pieces.emplace_back(TSide::Client, bytes); }
    void S(const std::string& bytes) { Pieces.emplace_back(TSide::Server, bytes); }
    std::string Side(TSide side) const
    {
        std::string all;
        for (const auto& [s, bytes] : Pieces)
            if (s == side)
                all += bytes;
        return all;
    }
};

// A run whose files go to a folder of the test's own, with every record and log line kept.
class TRecords {
public:
    explicit TRecords(const std::string& dir = "")
    {
        Dir = dir.empty() ? MakeTempDir("h2") : dir;
        Run.Reports.OnFileName = [this](std::string& path, const std::string&, int64_t) {
            path = FinalFilePath(Dir, path, true);
        };
        Run.Reports.OnFileSaved = [this](const TSavedFile& f) { Records.push_back(f); };
        Run.Reports.OnLog = [this](const std::string& text, int32_t) { Logs.push_back(text); };
        Run.Reports.OnHttpStatus = [this](const std::string& path, const std::string&, int32_t status) {
            Statuses.emplace_back(path, status);
        };
    }

    static TFlowInfo Flow()
    {
        TFlowInfo flow;
        flow.ClientPort = 0x3412;
        flow.ServerPort = 0x5000;
        flow.Number = 7;
        return flow;
    }
    std::string Saved(const std::string& rel) const
    {
        const std::string path = Dir + "/" + rel;
        return FileExists(path) ? ReadWholeFile(path) : "<missing>";
    }
    const TSavedFile* Record(const std::string& path) const
    {
        for (const TSavedFile& f : Records)
            if (f.Path == path)
                return &f;
        return nullptr;
    }
    bool Logged(const std::string& part) const
    {
        return std::any_of(Logs.begin(), Logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    std::string Dir;
    THttpRun Run;
    std::vector<TSavedFile> Records;
    std::vector<std::string> Logs;
    std::vector<std::pair<std::string, int32_t>> Statuses;
};

// A consumer fed each side's bytes in order, whatever it is.
template <class TConsumer> class TFed : public TRecords {
public:
    using TRecords::TRecords;
    ~TFed() { Consumer.reset(); }

    void Feed(TSide side, const std::string& bytes)
    {
        std::string copy = bytes;
        uint64_t& next = Next[side == TSide::Client ? 0 : 1];
        Consumer->Data(side, next, reinterpret_cast<uint8_t*>(copy.data()), static_cast<uint32_t>(copy.size()));
        next += copy.size();
        Consumer->FinishMessage();
    }
    // The talk's pieces in order, each cut into pieces of at most cut bytes.
    void Play(const TTalk& talk, size_t cut = 1 << 30)
    {
        for (const auto& [side, bytes] : talk.Pieces)
            for (size_t at = 0; at < bytes.size(); at += cut)
                Feed(side, bytes.substr(at, cut));
    }

    std::unique_ptr<TConsumer> Consumer;

private:
    uint64_t Next[2] = {0, 0};
};

// The HTTP/2 session alone.
class THarness : public TFed<TH2Consumer> {
public:
    explicit THarness(const std::string& tls = "", const std::string& dir = "") : TFed(dir)
    {
        Consumer = std::make_unique<TH2Consumer>(Run, Flow(), tls);
    }
};

// A flow with the consumer the capture run gives it: HTTP/1 first, then what its first bytes
// or a switch of protocols make of it.
class TFlowHarness : public TFed<TStreamConsumer> {
public:
    explicit TFlowHarness(const std::string& dir = "") : TFed(dir) { Consumer = Factory.Open(Flow()); }

private:
    TTlsRun Tls;
    TSessionFactory Factory{Run, Tls};
};

// The HTTP/1 session alone: what a connection that never switches to h2c must come to.
class THttp1Harness : public TFed<THttpConsumer> {
public:
    THttp1Harness() { Consumer = std::make_unique<THttpConsumer>(Run, Flow()); }
};

// The text in base64url without padding, as HTTP2-Settings carries a SETTINGS payload.
std::string Base64Url(const std::string& bytes)
{
    static const char* const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | static_cast<uint8_t>(c);
        for (held += 8; held >= 6; held -= 6)
            out += letters[(bits >> (held - 6)) & 63];
    }
    if (held > 0)
        out += letters[(bits << (6 - held)) & 63];
    return out;
}

// The SETTINGS payload of the entries, for HTTP2-Settings.
std::string SettingsPayload(const std::vector<std::pair<uint16_t, uint32_t>>& entries)
{
    return TPeer::Settings(entries).substr(9);
}

std::string UpgradeRequest(const std::string& path, const std::string& settingsLine)
{
    return "GET " + path + " HTTP/1.1\r\nHost: up.test\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n" +
           settingsLine + "\r\n";
}

const std::string SwitchingToH2c = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

// Streams 1, 3, ... 2n-1, each asked for at once and answered in DATA frames of frame bytes
// that take turns, the bodies of different lengths.
void Interleaved(TTalk& t, int n, size_t frame, std::map<std::string, std::string>& bodies)
{
    for (int i = 0; i < n; ++i) {
        const std::string path = "/f" + std::to_string(i) + ".bin";
        bodies[path] = Pattern(1000 + 777 * i, static_cast<char>('a' + i % 20));
        t.C(t.Client.Headers(1 + 2 * i, Get(path), true));
    }
    for (int i = 0; i < n; ++i)
        t.S(t.Server.Headers(1 + 2 * i, Ok(bodies["/f" + std::to_string(i) + ".bin"].size()), false));
    std::map<int, size_t> sent;
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < n; ++i) {
            const std::string& body = bodies["/f" + std::to_string(i) + ".bin"];
            if (sent[i] >= body.size())
                continue;
            const std::string piece = body.substr(sent[i], frame);
            sent[i] += piece.size();
            t.S(TPeer::Data(1 + 2 * i, piece, sent[i] >= body.size()));
            more = true;
        }
    }
}

// Bodies compared by length and first difference: a failure never prints megabytes.
testing::AssertionResult Same(const std::string& got, const std::string& want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return testing::AssertionFailure() << "got " << got.size() << " bytes (" << got.substr(0, 12) << "...), want "
                                       << want.size() << ", first difference at " << at;
}

} // namespace

TEST(TH2Save, InterleavedStreamsEachGoToTheirOwnFileWithTheirStreamInTheRecord)
{
    std::map<std::string, std::string> bodies;
    TTalk talk;
    Interleaved(talk, 24, 300, bodies);
    THarness h("TLS 1.3 TLS_AES_128_GCM_SHA256");
    h.Play(talk);
    ASSERT_EQ(h.Records.size(), bodies.size());
    for (const auto& [path, body] : bodies) {
        EXPECT_TRUE(Same(h.Saved("h2.test" + path), body)) << path;
        const TSavedFile* r = h.Record(path);
        ASSERT_NE(r, nullptr) << path;
        EXPECT_EQ(r->H2Stream, static_cast<uint32_t>(1 + 2 * std::stoi(path.substr(2)))) << path;
        EXPECT_EQ(r->Host, "h2.test");
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Endpoints.Tls, "TLS 1.3 TLS_AES_128_GCM_SHA256");
        EXPECT_TRUE(r->Incomplete.empty()) << r->Incomplete;
    }
    EXPECT_TRUE(h.Logs.empty()) << h.Logs.front();
}

// However a peer frames the same response, the same file comes out.
TEST(TH2Save, HowTheFramesAreLaidOutDoesNotChangeTheFile)
{
    const std::string body = Pattern(5000, 'k');
    struct TCase {
        const char* Name;
        std::function<void(TTalk&)> Serve;
    };
    const std::vector<TCase> cases = {
        {"plain", [&](TTalk& t) {
             t.S(t.Server.Headers(1, Ok(body.size()), false) + TPeer::Data(1, body, true));
         }},
        {"headers in CONTINUATION frames of 3 bytes, padded, with priority", [&](TTalk& t) {
             t.S(t.Server.Headers(1, Ok(body.size(), {{"server", "test"}, {"cache-control", "no-cache"}}), false, 3,
                                  9, true));
             t.S(TPeer::Data(1, body, true));
         }},
        {"padded DATA frames, one empty, END_STREAM on an empty frame", [&](TTalk& t) {
             t.S(t.Server.Headers(1, Ok(body.size()), false));
             t.S(TPeer::Data(1, body.substr(0, 1000), false, 200) + TPeer::Data(1, "", false, 0) +
                 TPeer::Data(1, body.substr(1000), false, 255) + TPeer::Data(1, "", true));
         }},
        {"frames passed over in between", [&](TTalk& t) {
             t.S(t.Server.Headers(1, Ok(body.size()), false));
             t.S(TPeer::Frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')) + TPeer::Data(1, body.substr(0, 10), false) +
                 TPeer::Frame(NGHTTP2_WINDOW_UPDATE, 0, 0, TPeer::Long(1000)) +
                 TPeer::Frame(NGHTTP2_PRIORITY, 0, 1, TPeer::Long(0) + "\x10") +
                 TPeer::Frame(0xfa, 0x3, 1, "an extension frame") + TPeer::Data(1, body.substr(10), true));
             t.C(TPeer::Frame(NGHTTP2_WINDOW_UPDATE, 0, 1, TPeer::Long(70000)));
         }},
        {"trailers end the body", [&](TTalk& t) {
             t.S(t.Server.Headers(1, Ok(body.size()), false) + TPeer::Data(1, body, false));
             t.S(t.Server.Headers(1, {{"grpc-status", "0"}, {"x-checksum", "abc"}}, true));
         }},
        {"an interim 103 before the response, no length", [&](TTalk& t) {
             t.S(t.Server.Headers(1, {{":status", "103"}, {"link", "</a.css>; rel=preload"}}, false));
             t.S(t.Server.Headers(1, {{":status", "200"}}, false) + TPeer::Data(1, body, true));
         }},
        {"reset after END_STREAM", [&](TTalk& t) {
             t.S(t.Server.Headers(1, Ok(body.size()), false) + TPeer::Data(1, body, true) +
                 TPeer::Reset(1, NGHTTP2_NO_ERROR));
             t.C(TPeer::Reset(1, NGHTTP2_CANCEL));
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTalk t;
        t.C(t.Client.Headers(1, Get("/dir/file.bin"), true));
        c.Serve(t);
        THarness h;
        h.Play(t);
        EXPECT_TRUE(Same(h.Saved("h2.test/dir/file.bin"), body));
        ASSERT_EQ(h.Records.size(), 1u);
        EXPECT_TRUE(h.Records[0].Incomplete.empty()) << h.Records[0].Incomplete;
        EXPECT_TRUE(h.Consumer->GaveUp().empty()) << h.Consumer->GaveUp();
    }
}

TEST(TH2Save, FramesCutAtEveryByteGiveTheSameFiles)
{
    std::map<std::string, std::string> bodies;
    TTalk talk;
    Interleaved(talk, 3, 700, bodies);
    talk.S(talk.Server.Headers(5, {{"trailer-field", "x"}}, true)); // a stream ended: passed over
    talk.C(talk.Client.Headers(7, Get("/last.txt", "h2.test", {{"cookie", "a=b"}}), true, 5, 4, true));
    talk.S(talk.Server.Headers(7, {{":status", "200"}}, false, 4, 3) + TPeer::Data(7, "the end", true, 2));
    bodies["/last.txt"] = "the end";
    const std::string client = talk.Side(TSide::Client), server = talk.Side(TSide::Server);

    // Each direction's bytes in two pieces cut at every byte, and one byte at a time.
    const std::string dir = MakeTempDir("h2-cuts");
    for (size_t cut = 0; cut <= std::max(client.size(), server.size()); ++cut) {
        // A file left by the cut before must not pass for this one's.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        THarness h("", dir);
        h.Feed(TSide::Client, client.substr(0, cut));
        h.Feed(TSide::Client, client.substr(std::min(cut, client.size())));
        h.Feed(TSide::Server, server.substr(0, cut));
        h.Feed(TSide::Server, server.substr(std::min(cut, server.size())));
        ASSERT_EQ(h.Records.size(), bodies.size()) << "cut at " << cut;
        for (const auto& [path, body] : bodies)
            ASSERT_TRUE(Same(h.Saved("h2.test" + path), body)) << path << " cut at " << cut;
    }
    THarness h;
    h.Play(talk, 1);
    for (const auto& [path, body] : bodies)
        EXPECT_TRUE(Same(h.Saved("h2.test" + path), body)) << path << " one byte at a time";
}

TEST(TH2Save, APushedResponseIsNamedFromItsPromise)
{
    TTalk t;
    t.C(t.Client.Headers(1, Get("/index.html"), true));
    t.S(t.Server.PushPromise(1, 2, Get("/style.css", "static.h2.test"), 4));
    t.S(t.Server.Headers(1, Ok(5), false) + TPeer::Data(1, "<html", true));
    t.S(t.Server.Headers(2, Ok(9), false) + TPeer::Data(2, "p{x:1}\n/*", true));
    THarness h;
    h.Play(t);
    EXPECT_TRUE(Same(h.Saved("h2.test/index.html"), "<html"));
    EXPECT_TRUE(Same(h.Saved("static.h2.test/style.css"), "p{x:1}\n/*"));
    const TSavedFile* pushed = h.Record("/style.css");
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->H2Stream, 2u);
}

TEST(TH2Save, ABodyCutByAResetOrTheConnectionsEndIsNamedIncomplete)
{
    struct TCase {
        const char* Name;
        std::function<void(TTalk&)> Cut; // after 600 of the 1000 bytes
        std::function<void(THarness&)> End;
        const char* Incomplete;
    };
    const std::vector<TCase> cases = {
        {"reset by the server", [](TTalk& t) { t.S(TPeer::Reset(1, NGHTTP2_INTERNAL_ERROR)); }, [](THarness&) {},
         "incomplete: 600 of 1000 bytes received, stream reset by the server (INTERNAL_ERROR)"},
        {"reset by the client", [](TTalk& t) { t.C(TPeer::Reset(1, NGHTTP2_CANCEL)); }, [](THarness&) {},
         "incomplete: 600 of 1000 bytes received, stream reset by the client (CANCEL)"},
        {"the connection ends", [](TTalk&) {}, [](THarness& h) { h.Consumer->End(TEndReason::TimedOut); },
         "incomplete: 600 of 1000 bytes received"},
        {"a server gap", [](TTalk&) {},
         [](THarness& h) { h.Consumer->Gap(TSide::Server, 0, 100, TGapCause::NotCaptured); },
         "incomplete: 600 of 1000 bytes received, HTTP/2 connection given up (server bytes not captured)"},
        {"END_STREAM before the announced length", [](TTalk& t) { t.S(TPeer::Data(1, "", true)); },
         [](THarness&) {}, "incomplete: 600 of 1000 bytes received, the stream ended before it"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTalk t;
        t.C(t.Client.Headers(1, Get("/cut.bin"), true));
        t.S(t.Server.Headers(1, Ok(1000), false) + TPeer::Data(1, Pattern(600, 'c'), false));
        c.Cut(t);
        THarness h;
        h.Play(t);
        c.End(h);
        // A connection given up is named after its download.
        const bool givenUp = std::string(c.Incomplete).find("connection given up") != std::string::npos;
        ASSERT_EQ(h.Records.size(), givenUp ? 2u : 1u);
        EXPECT_EQ(h.Records[0].Incomplete, c.Incomplete);
        EXPECT_EQ(h.Records[0].H2Stream, 1u);
        EXPECT_TRUE(Same(h.Saved("h2.test/cut.bin"), "<missing>"));
        EXPECT_EQ(h.Run.Reports.LostBodyBytes.load(), 600u);
        EXPECT_TRUE(h.Logged("Lost Bytes: h2.test/cut.bin Len: 600")) << c.Name;
    }
}

TEST(TH2Save, AResetStreamLeavesTheOthersWhole)
{
    TTalk t;
    // One block at a time: each goes through the peer's table in the order it is sent.
    t.C(t.Client.Headers(1, Get("/a.txt"), true));
    t.C(t.Client.Headers(3, Get("/b.txt"), true));
    t.S(t.Server.Headers(1, Ok(4), false));
    t.S(t.Server.Headers(3, Ok(4), false));
    t.S(TPeer::Data(1, "aa", false) + TPeer::Data(3, "bb", false) + TPeer::Reset(1, NGHTTP2_CANCEL) +
        TPeer::Data(3, "BB", true));
    THarness h;
    h.Play(t);
    EXPECT_TRUE(Same(h.Saved("h2.test/b.txt"), "bbBB"));
    EXPECT_TRUE(Same(h.Saved("h2.test/a.txt"), "<missing>"));
}

// The same rules as HTTP/1: the method filter, statuses never saved, decoded copies.
TEST(TH2Save, FollowsTheRunsRulesOnMethodsStatusesAndCodings)
{
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x27\x75\x14\x52"
                         "\x52\x93\xf3\x53\x52\x53\x14\x92\xf3\x0b\x2a\xb9\x32\xa8\xa8\x0a\x00\xe8\x0b\x22\xef\x72\x00"
                         "\x00\x00",
                         47);
    TTalk t;
    t.C(t.Client.Headers(1, {{":method", "POST"}, {":authority", "h2.test"}, {":path", "/form.txt"}}, false) +
        TPeer::Data(1, "a=1", true));
    t.C(t.Client.Headers(3, Get("/gone.txt"), true));
    t.C(t.Client.Headers(5, Get("/moved.txt"), true));
    t.C(t.Client.Headers(7, Get("/page.txt"), true));
    t.S(t.Server.Headers(1, Ok(2), false) + TPeer::Data(1, "ok", true));
    t.S(t.Server.Headers(3, {{":status", "404"}, {"content-length", "3"}}, false) + TPeer::Data(3, "no!", true));
    t.S(t.Server.Headers(5, {{":status", "301"}, {"location", "/x.txt"}}, true));
    t.S(t.Server.Headers(7, Ok(gz.size(), {{"content-encoding", "gzip"}}), false) + TPeer::Data(7, gz, true));

    THarness h;
    h.Run.Bodies.Decode = true;
    h.Play(t);
    EXPECT_TRUE(Same(h.Saved("h2.test/form.txt"), "<missing>")) << "POST is not followed by default";
    EXPECT_TRUE(Same(h.Saved("h2.test/gone.txt"), "<missing>"));
    EXPECT_EQ(h.Statuses, (std::vector<std::pair<std::string, int32_t>>{{"/gone.txt", 404}, {"/moved.txt", 301}}));
    EXPECT_TRUE(Same(h.Saved("h2.test/page.txt.gz"), gz));
    const TSavedFile* page = h.Record("/page.txt");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Encoding, "gzip");
#ifndef _WIN32 // the Windows build has no decoding libraries: the body stays as it came
    EXPECT_EQ(ReadWholeFile(page->DecodedPath), [] {
        std::string s;
        for (int i = 0; i < 3; ++i)
            s += "hello hello hello hello, decoded copy\n";
        return s;
    }());
#endif

    THarness all;
    std::string error;
    ASSERT_TRUE(all.Run.Bodies.Methods.Parse("GET,POST", error));
    all.Play(t);
    const TSavedFile* form = all.Record("/form.txt");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->Method, "POST");
    EXPECT_EQ(ReadWholeFile(form->FinalPath), "ok");
}

// What a broken connection says, and that it says no header value (a cookie may be a secret).
TEST(TH2Save, AConnectionThatCannotBeReadIsGivenUpAndNamed)
{
    struct TCase {
        const char* Name;
        std::function<void(TTalk&)> Break;
        const char* Reason;
    };
    const std::vector<TCase> cases = {
        {"HPACK index beyond the tables",
         [](TTalk& t) { t.S(TPeer::Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "\xbf\x7f")); },
         "server: header compression out of step"},
        {"a frame longer than the client allows",
         [](TTalk& t) { t.S(TPeer::Data(1, std::string(16385, 'x'), false)); },
         "server: frame of 16385 bytes, more than the 16384 allowed"},
        {"a DATA frame inside a header block",
         [](TTalk& t) {
             std::string block = t.Server.Headers(1, Ok(100, {{"x-long", std::string(40, 'v')}}), false, 10);
             t.S(block.substr(0, 19) + TPeer::Data(1, "x", false));
         },
         "server: DATA inside a header block of stream 1"},
        {"padding beyond the frame",
         [](TTalk& t) { t.S(TPeer::Frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1, "\x09" "abc")); },
         "server: DATA padded beyond its length on stream 1"},
        {"a header table larger than is followed",
         [](TTalk& t) { t.C(TPeer::Settings({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 1 << 20}})); },
         "client: asks for a header table of 1048576 bytes, more than the 65536 followed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTalk t;
        t.C(t.Client.Headers(1, Get("/x.txt", "h2.test", {{"cookie", "session=SECRET-COOKIE"}}), true));
        t.S(t.Server.Headers(1, Ok(100), false) + TPeer::Data(1, "0123456789", false));
        c.Break(t);
        t.S(TPeer::Data(1, std::string(90, 'z'), true));
        THarness h;
        h.Play(t);
        EXPECT_EQ(h.Consumer->GaveUp().rfind(c.Reason, 0), 0u) << h.Consumer->GaveUp();
        // The download under way, then the connection, whose later streams are not known.
        ASSERT_EQ(h.Records.size(), 2u);
        EXPECT_NE(h.Records[0].Incomplete.find("HTTP/2 connection given up"), std::string::npos);
        EXPECT_EQ(h.Records[1].Incomplete,
                  "incomplete: HTTP/2 connection given up (" + h.Consumer->GaveUp() + "), no later stream of it is read");
        EXPECT_EQ(h.Records[1].Host, "h2.test");
        EXPECT_EQ(h.Records[1].Path, "");
        EXPECT_TRUE(h.Logged("HTTP/2 connection given up"));
        for (const std::string& line : h.Logs)
            EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_FALSE(h.Consumer->Awaits(TSide::Server));
    }
}

TEST(TH2Save, AClientWithoutThePrefaceIsNoHttp2Connection)
{
    THarness h;
    h.Feed(TSide::Client, "GET / HTTP/1.1\r\nHost: h2.test\r\n\r\n");
    EXPECT_EQ(h.Consumer->GaveUp(), "client: no HTTP/2 client preface");
    const std::string preface(H2ClientPreface);
    EXPECT_TRUE(BeginsWithH2Preface(reinterpret_cast<const uint8_t*>(preface.data()), 24));
    EXPECT_FALSE(BeginsWithH2Preface(reinterpret_cast<const uint8_t*>(preface.data()), 23));
    THarness settingsFirst;
    settingsFirst.Feed(TSide::Client, preface + TPeer::Frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')));
    EXPECT_EQ(settingsFirst.Consumer->GaveUp(), "client: the first frame is PING, not SETTINGS");
}

// What each side's SETTINGS allow the other: larger frames and HPACK tables once asked for,
// smaller tables once acknowledged.
TEST(TH2Save, EachSidesSettingsBoundTheOthersFramesAndTable)
{
    const std::string big = Pattern(40000, 'q');
    TTalk t;
    t.C(TPeer::Settings({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 65536}, {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 16384}}));
    t.S(TPeer::SettingsAck());
    // The server's encoder grows its table to what the client allows and fills it past 4096.
    t.Server.TableSize(16384);
    const TNameValues fat = {{"x-a", std::string(3000, 'a')}, {"x-b", std::string(3000, 'b')}};
    t.C(t.Client.Headers(1, Get("/big.txt"), true));
    t.C(t.Client.Headers(3, Get("/small.txt"), true));
    t.S(t.Server.Headers(1, Ok(big.size(), fat), false) + TPeer::Data(1, big, true));
    t.S(t.Server.Headers(3, Ok(2, fat), false) + TPeer::Data(3, "ok", true));
    // Then the client shrinks the table: the encoder says so in its next block.
    t.C(TPeer::Settings({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0}}));
    t.S(TPeer::SettingsAck());
    t.Server.TableSize(0);
    t.C(t.Client.Headers(5, Get("/after.txt"), true));
    t.S(t.Server.Headers(5, Ok(1), false) + TPeer::Data(5, "!", true));
    THarness h;
    h.Play(t, 1000);
    EXPECT_TRUE(h.Consumer->GaveUp().empty()) << h.Consumer->GaveUp();
    EXPECT_TRUE(Same(h.Saved("h2.test/big.txt"), big));
    EXPECT_TRUE(Same(h.Saved("h2.test/small.txt"), "ok"));
    EXPECT_TRUE(Same(h.Saved("h2.test/after.txt"), "!"));
}

TEST(TH2Save, WhatTheConnectionHoldsIsBounded)
{
    // More downloads at once than are followed: those past the bound are named.
    {
        TTalk t;
        const size_t n = TH2Consumer::MaxDownloads + 3;
        for (size_t i = 0; i < n; ++i)
            t.C(t.Client.Headers(static_cast<uint32_t>(1 + 2 * i), Get("/s" + std::to_string(i) + ".txt"), true));
        for (size_t i = 0; i < n; ++i)
            t.S(t.Server.Headers(static_cast<uint32_t>(1 + 2 * i), Ok(1), false) +
                TPeer::Data(static_cast<uint32_t>(1 + 2 * i), "x", true));
        THarness h;
        h.Play(t);
        size_t saved = 0, notFollowed = 0;
        for (const TSavedFile& r : h.Records) {
            saved += r.Incomplete.empty();
            notFollowed += r.Incomplete.rfind(RequestNotFollowedText, 0) == 0;
        }
        EXPECT_EQ(saved, TH2Consumer::MaxDownloads);
        EXPECT_EQ(notFollowed, 3u);
        EXPECT_EQ(h.Run.Reports.RequestsNotFollowed.load(), 3u);
        EXPECT_TRUE(Same(h.Saved("h2.test/s" + std::to_string(n - 1) + ".txt"), "<missing>"));
    }
    // Header fields past their bound give the stream up, the table stays in step for the next.
    {
        TTalk t;
        TNameValues huge;
        for (int i = 0; i < 80; ++i)
            huge.push_back({"x-f" + std::to_string(i), std::string(4000, static_cast<char>('a' + i % 26))});
        t.C(t.Client.Headers(1, Get("/huge.txt", "h2.test", huge), true, 16000));
        t.C(t.Client.Headers(3, Get("/fine.txt"), true));
        t.S(t.Server.Headers(1, Ok(1), false) + TPeer::Data(1, "h", true));
        t.S(t.Server.Headers(3, Ok(1), false) + TPeer::Data(3, "f", true));
        THarness h;
        h.Play(t);
        EXPECT_TRUE(h.Consumer->GaveUp().empty()) << h.Consumer->GaveUp();
        EXPECT_TRUE(h.Logged("HTTP/2 stream 1 given up (request header fields of more than 262144 bytes)"));
        EXPECT_TRUE(Same(h.Saved("h2.test/huge.txt"), "<missing>"));
        EXPECT_TRUE(Same(h.Saved("h2.test/fine.txt"), "f"));
    }
    // A header block without end: CONTINUATION frames past the bound give the connection up.
    {
        TTalk t;
        // :method GET, then the same field again and again, never ending the block.
        t.C(TPeer::Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, "\x82"));
        std::string flood;
        for (int i = 0; i < 80; ++i)
            flood += TPeer::Frame(NGHTTP2_CONTINUATION, 0, 1, std::string(16000, '\x82'));
        THarness h;
        h.Play(t);
        h.Feed(TSide::Client, flood);
        EXPECT_NE(h.Consumer->GaveUp().find("longer than 1048576 bytes"), std::string::npos) << h.Consumer->GaveUp();
    }
}

// A client gap loses the client's HPACK table: no later request can be read, but the
// downloads already asked for still come whole.
TEST(TH2Save, AClientGapStopsNewRequestsNotTheDownloadsUnderWay)
{
    TTalk before;
    before.C(before.Client.Headers(1, Get("/under-way.bin"), true));
    before.S(before.Server.Headers(1, Ok(6), false) + TPeer::Data(1, "abc", false));
    THarness h;
    h.Play(before);
    h.Consumer->Gap(TSide::Client, 0, 50, TGapCause::NotCaptured);
    h.Feed(TSide::Client, before.Client.Headers(3, Get("/after-gap.bin"), true));
    h.Feed(TSide::Server, TPeer::Data(1, "def", true));
    h.Feed(TSide::Server, before.Server.Headers(3, Ok(1), false) + TPeer::Data(3, "x", true));
    EXPECT_TRUE(h.Consumer->GaveUp().empty()) << h.Consumer->GaveUp();
    EXPECT_TRUE(Same(h.Saved("h2.test/under-way.bin"), "abcdef"));
    EXPECT_TRUE(Same(h.Saved("h2.test/after-gap.bin"), "<missing>"));
    EXPECT_TRUE(h.Logged("HTTP/2 client bytes lost, no later request is read (bytes not captured)"));
    EXPECT_FALSE(h.Consumer->Awaits(TSide::Server));
}

// An HTTP/1.1 connection that a 101 switches to h2c: the response on stream 1 is the
// HTTP/1 request's; later streams are asked for in HTTP/2. The upgraded request's
// HTTP2-Settings let the server's HPACK table grow past 4096 bytes before the client's
// SETTINGS frame says anything.
struct TUpgradeTalk {
    TTalk Talk{false};
    std::map<std::string, std::string> Bodies; // by host and path

    TUpgradeTalk()
    {
        const std::string before = Pattern(700, 'b'), first = Pattern(30000, 'f'), second = Pattern(2500, 's');
        Bodies = {{"up.test/before.txt", before}, {"up.test/first.bin", first}, {"up.test/second.txt", second}};
        // An HTTP/1 exchange on the connection before it asks for h2c.
        Talk.C("GET /before.txt HTTP/1.1\r\nHost: up.test\r\n\r\n");
        Talk.S("HTTP/1.1 200 OK\r\nContent-Length: 700\r\n\r\n" + before);
        Talk.C(
            UpgradeRequest("/first.bin", "HTTP2-Settings: " +
                                             Base64Url(SettingsPayload({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                                                        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 16384}})) +
                                             "\r\n"));
        Talk.Server.TableSize(16384);
        const TNameValues fat = {{"x-a", std::string(3000, 'a')}, {"x-b", std::string(3000, 'b')}};
        // The 101, the server's SETTINGS and the response to the HTTP/1 request in one piece,
        // as a server writes them.
        Talk.S(SwitchingToH2c + TPeer::Settings() + Talk.Server.Headers(1, Ok(first.size(), fat), false) +
               TPeer::Data(1, first.substr(0, 16000), false));
        Talk.C(std::string(H2ClientPreface) + TPeer::Settings() + TPeer::SettingsAck());
        Talk.S(TPeer::SettingsAck() + TPeer::Data(1, first.substr(16000), true));
        Talk.C(Talk.Client.Headers(3, Get("/second.txt", "up.test"), true));
        Talk.S(Talk.Server.Headers(3, Ok(second.size(), fat), false) + TPeer::Data(3, second, true));
    }
};

void ExpectUpgradeSaved(const TFlowHarness& h, const TUpgradeTalk& talk, const std::string& how)
{
    SCOPED_TRACE(how);
    ASSERT_EQ(h.Records.size(), talk.Bodies.size());
    for (const auto& [path, body] : talk.Bodies)
        EXPECT_TRUE(Same(h.Saved(path), body)) << path;
    const std::map<std::string, uint32_t> streams = {{"/before.txt", 0}, {"/first.bin", 1}, {"/second.txt", 3}};
    for (const auto& [path, stream] : streams) {
        const TSavedFile* r = h.Record(path);
        ASSERT_NE(r, nullptr) << path;
        EXPECT_EQ(r->H2Stream, stream) << path;
        EXPECT_EQ(r->Host, "up.test") << path;
        EXPECT_EQ(r->Method, "GET") << path;
        EXPECT_EQ(r->Status, 200) << path;
        EXPECT_TRUE(r->Incomplete.empty()) << path << ": " << r->Incomplete;
    }
    for (const std::string& line : h.Logs)
        ADD_FAILURE() << line;
}

TEST(TH2Upgrade, TheHttp1RequestIsAnsweredOnStream1AndLaterStreamsFollow)
{
    const TUpgradeTalk talk;
    for (const size_t cut : {size_t(1) << 30, size_t(1000), size_t(1)}) {
        TFlowHarness h;
        h.Play(talk.Talk, cut);
        ExpectUpgradeSaved(h, talk, "pieces of at most " + std::to_string(cut) + " bytes");
        EXPECT_EQ(h.Consumer->Describe().rfind("HTTP/2 up.test/", 0), 0u) << h.Consumer->Describe();
    }
    // The server's bytes up to stream 3's response in two pieces, cut at every byte: the
    // 101's head split anywhere, the switch at a piece's end or inside it. The client's
    // HTTP/2 waits for the 101, as a client's does, and stream 3's response for its request.
    const std::string client = talk.Talk.Side(TSide::Client), server = talk.Talk.Side(TSide::Server);
    const size_t upgraded = client.find(H2ClientPreface);
    ASSERT_NE(upgraded, std::string::npos);
    const size_t lastAnswer = server.size() - talk.Talk.Pieces.back().second.size();
    const std::string dir = MakeTempDir("h2-upgrade-cuts");
    for (size_t cut = 0; cut <= lastAnswer; cut += cut < 1200 ? 1 : 97) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        TFlowHarness h(dir);
        h.Feed(TSide::Client, client.substr(0, upgraded));
        h.Feed(TSide::Server, server.substr(0, cut));
        h.Feed(TSide::Server, server.substr(cut, lastAnswer - cut));
        h.Feed(TSide::Client, client.substr(upgraded));
        h.Feed(TSide::Server, server.substr(lastAnswer));
        ExpectUpgradeSaved(h, talk, "the server's bytes cut at " + std::to_string(cut));
        if (HasFailure())
            break;
    }
}

// HTTP2-Settings as the client's first settings: the server's table may grow to the size it
// allows; without the field, or empty, the table stays at its 4096 bytes.
TEST(TH2Upgrade, Http2SettingsBindTheServersTableFromTheFirstFrame)
{
    struct TCase {
        const char* Name;
        std::string Line;
        size_t ServerTable;
    };
    const std::string table16k = Base64Url(SettingsPayload({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 16384}}));
    const std::vector<TCase> cases = {
        {"a larger table", "HTTP2-Settings: " + table16k + "\r\n", 16384},
        {"the field named in lower case, blanks around its value", "http2-settings:   " + table16k + " \r\n", 16384},
        {"a smaller table",
         "HTTP2-Settings: " + Base64Url(SettingsPayload({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 512}})) + "\r\n", 512},
        {"no settings in it", "HTTP2-Settings: \r\n", 4096},
        {"no field", "", 4096},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTalk t(false);
        t.C(UpgradeRequest("/big.txt", c.Line));
        t.Server.TableSize(c.ServerTable);
        const TNameValues fat = {{"x-a", std::string(3000, 'a')}, {"x-b", std::string(3000, 'b')}};
        t.S(SwitchingToH2c + TPeer::Settings() + t.Server.Headers(1, Ok(3, fat), false) + TPeer::Data(1, "big", true));
        t.C(std::string(H2ClientPreface) + TPeer::Settings() + TPeer::SettingsAck());
        t.C(t.Client.Headers(3, Get("/next.txt", "up.test"), true));
        t.S(t.Server.Headers(3, Ok(4, fat), false) + TPeer::Data(3, "next", true));
        TFlowHarness h;
        h.Play(t);
        EXPECT_TRUE(Same(h.Saved("up.test/big.txt"), "big"));
        EXPECT_TRUE(Same(h.Saved("up.test/next.txt"), "next"));
        for (const std::string& line : h.Logs)
            ADD_FAILURE() << line;
    }
}

TEST(TH2Upgrade, AnHttp2SettingsThatCannotBeReadGivesTheConnectionUp)
{
    struct TCase {
        const char* Name;
        std::string Line;
        const char* Why;
    };
    const std::string table16k = Base64Url(SettingsPayload({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 16384}}));
    const std::vector<TCase> cases = {
        {"a byte outside base64url", "HTTP2-Settings: AAEAAE+A\r\n",
         "HTTP2-Settings of the upgrade request is not base64url: a byte outside its alphabet"},
        {"a length no base64 has", "HTTP2-Settings: AAEAA\r\n",
         "HTTP2-Settings of the upgrade request is not base64url: 5 letters"},
        {"a setting cut short", "HTTP2-Settings: " + table16k.substr(0, 7) + "\r\n",
         "HTTP2-Settings of the upgrade request holds 5 bytes, not whole settings of 6"},
        {"the field twice", "HTTP2-Settings: " + table16k + "\r\nHTTP2-Settings: " + table16k + "\r\n",
         "HTTP2-Settings of the upgrade request is not base64url: a byte outside its alphabet"},
        {"a table past the bound",
         "HTTP2-Settings: " + Base64Url(SettingsPayload({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 1 << 20}})) + "\r\n",
         "client: HTTP2-Settings asks for a header table of 1048576 bytes, more than the 65536 followed"},
        {"a frame size below the least",
         "HTTP2-Settings: " + Base64Url(SettingsPayload({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 100}})) + "\r\n",
         "client: HTTP2-Settings SETTINGS_MAX_FRAME_SIZE of 100"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTalk t(false);
        t.C(UpgradeRequest("/first.bin", c.Line));
        t.S(SwitchingToH2c + TPeer::Settings() + t.Server.Headers(1, Ok(3), false) + TPeer::Data(1, "abc", true));
        t.C(std::string(H2ClientPreface) + TPeer::Settings());
        TFlowHarness h;
        h.Play(t);
        EXPECT_TRUE(h.Logged(std::string("HTTP/2 connection given up (") + c.Why + "): up.test/first.bin"));
        ASSERT_EQ(h.Records.size(), 1u);
        EXPECT_EQ(h.Records[0].Host, "up.test");
        EXPECT_EQ(h.Records[0].Incomplete,
                  std::string("incomplete: HTTP/2 connection given up (") + c.Why + "), no later stream of it is read");
        EXPECT_TRUE(Same(h.Saved("up.test/first.bin"), "<missing>"));
    }
}

// A 101 to another protocol, one the request did not ask h2c for, and an upgrade the server
// passes over: the connection goes on exactly as the HTTP/1 session alone has it.
TEST(TH2Upgrade, AnythingButASwitchToH2cGoesOnAsHttp1)
{
    const std::string h2Bytes = TPeer::Settings() + TPeer::Frame(NGHTTP2_HEADERS, 0x5, 1, "\x88");
    const std::string second = "GET /second.txt HTTP/1.1\r\nHost: up.test\r\n\r\n";
    struct TCase {
        const char* Name;
        std::string Request;
        std::string Response;
        std::vector<std::string> Saved; // host and path, each holding its own name
    };
    const std::string asksH2c = UpgradeRequest("/first.txt", "HTTP2-Settings: \r\n");
    const std::vector<TCase> cases = {
        {"the upgrade passed over: 200 as HTTP/1, and a second request",
         asksH2c + second,
         "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nup.test/first.txtHTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n"
         "up.test/second.txt",
         {"up.test/first.txt", "up.test/second.txt"}},
        {"101 to websocket for a request asking h2c",
         asksH2c,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + h2Bytes,
         {}},
        {"101 with Upgrade: h2c to a request asking websocket",
         "GET /ws HTTP/1.1\r\nHost: up.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         SwitchingToH2c + h2Bytes,
         {}},
        {"101 with Upgrade: h2c to a request asking nothing",
         "GET /plain HTTP/1.1\r\nHost: up.test\r\n\r\n",
         SwitchingToH2c + h2Bytes,
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTalk t(false);
        t.C(c.Request);
        t.S(c.Response);
        t.C(std::string(H2ClientPreface) + TPeer::Settings());
        TFlowHarness flow;
        THttp1Harness alone;
        flow.Play(t);
        alone.Play(t);
        flow.Consumer->End(TEndReason::Fin);
        alone.Consumer->End(TEndReason::Fin);
        EXPECT_EQ(flow.Consumer->Describe(), alone.Consumer->Describe());
        ASSERT_EQ(flow.Records.size(), alone.Records.size());
        for (size_t i = 0; i < flow.Records.size(); ++i) {
            EXPECT_EQ(flow.Records[i].Path, alone.Records[i].Path);
            EXPECT_EQ(flow.Records[i].Incomplete, alone.Records[i].Incomplete);
            EXPECT_EQ(flow.Records[i].H2Stream, 0u);
        }
        EXPECT_EQ(flow.Logs, alone.Logs);
        EXPECT_EQ(flow.Records.size(), c.Saved.size());
        for (const std::string& path : c.Saved)
            EXPECT_TRUE(Same(flow.Saved(path), path));
    }
}
