#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FrameBuilder.h"
#include "http/SavePath.h"
#include "http/http.h"

using namespace std::string_literals;

namespace {

struct RequestHarness {
    THttpRun Http;
    std::vector<std::pair<std::string, int32_t>> Logs;
    THTTPContext Ctx{Http};

    RequestHarness()
    {
        Http.Reports.OnLog = [this](const std::string& text, int32_t level) { Logs.emplace_back(text, level); };
    }

    // Offset of the result in the payload, or -1 for nullptr.
    int64_t Parse(const std::string& request)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(request.data());
        const uint8_t* r = Ctx.ParseRequest(p, static_cast<int64_t>(request.size()));
        return r ? r - p : -1;
    }
};

} // namespace

TEST(ParseRequest, Table)
{
    struct Case {
        std::string request;
        int64_t result;     // -1: nullptr, -2: just past the whole request
        bool seen;
        std::string path, host;
    } cases[] = {
        {"GET /dir/a.htm HTTP/1.1\r\nHost: srv:81\r\n\r\n", -2, true, "/dir/a.htm", "srv:81"},
        // The path is kept as sent, up to the blank before the version; the file name
        // decodes it (RelativeFilePath).
        {"GET /a+b.htm HTTP/1.0\r\n\r\n", -2, true, "/a+b.htm", ""},
        {"GET /a%20b.htm HTTP/1.0\r\n\r\n", -2, true, "/a%20b.htm", ""},
        {"GET /a%2Fb.htm?q=a+b HTTP/1.0\r\n\r\n", -2, true, "/a%2Fb.htm?q=a+b", ""},
        {"GET /x\r\nHost: h\r\n\r\n", -2, true, "", "h"}, // the blank of a later line is not the one
        // Bare LF line ends.
        {"GET /lf.txt HTTP/1.1\nHost: lf\n\n", -2, true, "/lf.txt", "lf"},
        {"GET /mixed HTTP/1.1\r\nHost: m\n\r\nrest", 31, true, "/mixed", "m"},
        // The Host field's name without case, with or without a blank after the colon.
        {"GET / HTTP/1.1\r\nhost: lower\r\n\r\n", -2, true, "/", "lower"},
        {"GET / HTTP/1.1\r\nHOST: upper\r\n\r\n", -2, true, "/", "upper"},
        {"GET /x\r\n\r\n", -2, true, "", ""},            // no blank after the path
        {"GET\r\n\r\n", -2, true, "", ""},
        {"GETX/p HTTP/1.1\r\n\r\n", -2, true, "/p", ""}, // the fourth byte is not looked at
        {"GETX /p HTTP/1.1\r\n\r\n", -2, true, "", ""},  // the path starts at the fifth
        {"get / HTTP/1.1\r\nHost: h\r\n\r\n", -2, false, "", ""},
        {"POST /form HTTP/1.1\r\nHost: p\r\n\r\n", -2, false, "", ""},
        {"GET / HTTP/1.1\r\nHost: h\r\n", -1, false, "", ""},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\nrest", 27, true, "/", "h"},
        {"GET / HTTP/1.1\r\nX-Forwarded-Host: a\r\nHost: b\r\n\r\n", -2, true, "/", "b"}, // a field of its own
        {"GET / HTTP/1.1\r\nHost:b\r\n\r\n", -2, true, "/", "b"},
        // Fields are read as sent: an escaped line end makes no field of its own, an
        // escaped name is no name, and a value keeps its escapes.
        {"GET / HTTP/1.1\r\nX: 1%0D%0AHost: e\r\n\r\n", -2, true, "/", ""},
        {"GET / HTTP/1.1\r\nX: 1%0aHost: e\r\n\r\n", -2, true, "/", ""},
        {"GET / HTTP/1.1\r\nHo%73t: e\r\n\r\n", -2, true, "/", ""},
        {"GET / HTTP/1.1\r\nHost: a%2Eb+c\r\n\r\n", -2, true, "/", "a%2Eb+c"},
        {"G%45T /a HTTP/1.1\r\nHost: h\r\n\r\n", -2, false, "", ""},
        // A NUL after '%' is taken as data.
        {"GET /a%\0b HTTP/1.1\r\nHost: n\r\n\r\n"s, -2, true, "/a%\0b"s, "n"},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        int64_t expected = c.result == -2 ? static_cast<int64_t>(c.request.size()) : c.result;
        EXPECT_EQ(h.Parse(c.request), expected) << c.request;
        EXPECT_EQ(h.Ctx.Exchange().FRequestSeen, c.seen) << c.request;
        EXPECT_EQ(h.Ctx.Exchange().FPath, c.path) << c.request;
        EXPECT_EQ(h.Ctx.Exchange().FHost, c.host) << c.request;
        EXPECT_EQ(h.Ctx.Exchange().FRangeStart, 0) << c.request;
        EXPECT_TRUE(h.Logs.empty()) << c.request;
    }
}

// Which requests are followed under each method list, and the method and target taken.
TEST(ParseRequest, MethodListsChooseTheRequestsFollowed)
{
    struct Case {
        std::string methods;
        std::string request;
        bool seen;
        std::string method;
        std::string path;
    } cases[] = {
        {"GET", "POST /form HTTP/1.1\r\n\r\n", false, "", ""},
        {"GET,POST", "POST /form HTTP/1.1\r\n\r\n", true, "POST", "/form"},
        {"get,post", "POST /form HTTP/1.1\r\n\r\n", true, "POST", "/form"},
        {"POST", "GET /a HTTP/1.1\r\n\r\n", false, "", ""},
        {"POST", "POSTX /a HTTP/1.1\r\n\r\n", false, "", ""}, // a name other than GET stands alone
        {"all", "PROPFIND /dav/ HTTP/1.1\r\n\r\n", true, "PROPFIND", "/dav/"},
        {"all", "DELETE /x?y=1 HTTP/1.1\r\n\r\n", true, "DELETE", "/x?y=1"},
        {"all", "GETX/p HTTP/1.1\r\n\r\n", true, "GET", "/p"},   // GET stays as lenient as ever
        {"all", "post /a HTTP/1.1\r\n\r\n", true, "post", "/a"}, // a token, as sent
        {"all", "/a HTTP/1.1\r\n\r\n", false, "", ""},           // no method token
        {"all", "HTTP/1.1 200 OK\r\n\r\n", false, "", ""},         // a status line: "/" is no token byte
    };
    for (const auto& c : cases) {
        RequestHarness h;
        std::string error;
        ASSERT_TRUE(h.Http.Bodies.Methods.Parse(c.methods, error)) << c.methods << ": " << error;
        h.Parse(c.request);
        EXPECT_EQ(h.Ctx.Exchange().FRequestSeen, c.seen) << c.methods << " " << c.request;
        EXPECT_EQ(h.Ctx.Exchange().FMethod, c.method) << c.methods << " " << c.request;
        EXPECT_EQ(h.Ctx.Exchange().FPath, c.path) << c.methods << " " << c.request;
    }
    for (const std::string bad : {"", ",", "GET,", "GET POST", "G\x01T"}) {
        TMethodList list;
        std::string error;
        EXPECT_FALSE(list.Parse(bad, error)) << bad;
        EXPECT_NE(error.find("is not a list of methods"), std::string::npos) << bad;
        EXPECT_TRUE(list.Accepts(reinterpret_cast<const uint8_t*>("GET / "), 6)) << "unchanged: " << bad;
    }
}

TEST(ParseRequest, HostStaysUntilARequestCarriesOne)
{
    RequestHarness h;
    h.Parse("GET /one HTTP/1.1\r\nHost: first\r\n\r\n");
    h.Ctx.Reset();
    EXPECT_EQ(h.Ctx.Exchange().FHost, "first");
    EXPECT_EQ(h.Ctx.Exchange().FPath, "");
    h.Parse("GET /two HTTP/1.1\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(h.Ctx.Exchange().FPath, "/two");
    EXPECT_EQ(h.Ctx.Exchange().FHost, "first");
    h.Ctx.Reset();
    h.Parse("GET /three HTTP/1.1\r\nHost: second\r\n\r\n");
    EXPECT_EQ(h.Ctx.Exchange().FHost, "second");
}

TEST(ParseRequest, RangeStartForms)
{
    struct Case {
        std::string range;  // header line without CR LF, or empty
        int64_t start;
        std::string log;    // expected level-2 text, or empty
    } cases[] = {
        {"Range: bytes=1000-", 1000, "Partial Content File srv/big.zip"},
        {"Range: bytes= 1000-", 1000, "Partial Content File srv/big.zip"},
        {"Range: bytes=1000-1999", 1000, "Partial Content File srv/big.zip"},
        {"Range: bytes=3000000000-", 3000000000LL, "Partial Content File srv/big.zip"},
        {"Range: bytes=0-", 0, ""},
        {"Range: bytes=0-999", 0, ""},
        // The field name matches without case.
        {"range: bytes=5-", 5, "Partial Content File srv/big.zip"},
        {"RANGE: bytes=6-", 6, "Partial Content File srv/big.zip"},
        {"If-Range: bytes=7-", 0, ""}, // another field
        {"", 0, ""},
        // Not accepted: treated as not ranged, and said so.
        {"Range: bytes=-500", TExchange::UnreadableRangeStart, "Range ignored srv/big.zip"},
        {"Range: bytes=x-", TExchange::UnreadableRangeStart, "Range ignored srv/big.zip"},
        {"Range: bytes=1000", TExchange::UnreadableRangeStart, "Range ignored srv/big.zip"},           // no '-' at all
        {"Range: bytes=1000\r\nX-A: 1", TExchange::UnreadableRangeStart, "Range ignored srv/big.zip"}, // '-' of a later line
        {"Range: bytes=10 -", TExchange::UnreadableRangeStart, "Range ignored srv/big.zip"},
        // Read as sent: an escaped line end or name makes no Range field.
        {"X-A: 1%0D%0ARange: bytes=5-", 0, ""},
        {"Range%3A bytes=5-", 0, ""},
        {"Range: bytes%3D5-", 0, ""},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        std::string request = "GET /big.zip HTTP/1.1\r\nHost: srv\r\n";
        if (!c.range.empty())
            request += c.range + "\r\n";
        request += "\r\n";
        // Every request starts from 0, whatever the one before asked for.
        h.Parse("GET /before.zip HTTP/1.1\r\nHost: srv\r\nRange: bytes=77-\r\n\r\n");
        ASSERT_EQ(h.Ctx.Exchange().FRangeStart, 77);
        h.Logs.clear();
        ASSERT_EQ(h.Parse(request), static_cast<int64_t>(request.size())) << c.range;
        EXPECT_EQ(h.Ctx.Exchange().FRangeStart, c.start) << c.range;
        if (c.log.empty()) {
            EXPECT_TRUE(h.Logs.empty()) << c.range;
        } else {
            ASSERT_EQ(h.Logs.size(), 1u) << c.range;
            EXPECT_EQ(h.Logs[0].first, c.log);
            EXPECT_EQ(h.Logs[0].second, 2);
        }
    }
}

namespace {

// A stalled connection of the run that holds part of a download in its write buffer.
std::unique_ptr<THTTPContext> AddStalled(THttpRun& http, const std::string& host, const std::string& path,
                                         size_t held)
{
    auto stalled = std::make_unique<THTTPContext>(http);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    stalled->ParseRequest(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int64_t>(request.size()));
    std::string bytes;
    for (size_t i = 0; i < held; i++)
        bytes += static_cast<char>('a' + i % 26);
    stalled->AppendBody(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return stalled;
}

} // namespace

TEST(ParseRequest, ResumeJoinsTheHeldPart)
{
    struct Case {
        std::string stalledHost;
        size_t held;
        bool joined;
        uint64_t lenAfter;
    } cases[] = {
        {"srv", 1000, true, 1000},
        {"srv", 1500, true, 1000}, // cut back to the range start
        {"srv", 800, false, 0},    // too short
        {"srv:81", 1000, false, 0}, // host must match exactly
    };
    for (const auto& c : cases) {
        RequestHarness h;
        std::unique_ptr<THTTPContext> stalled = AddStalled(h.Http, c.stalledHost, "/big.zip", c.held);
        std::string request = "GET /big.zip HTTP/1.1\r\nHost: srv\r\nRange: bytes=1000-\r\n\r\n";
        h.Parse(request);
        if (c.joined) {
            // The held part's file is handed over, cut to the range start.
            EXPECT_EQ(stalled->BodyLength(), 0u);
            EXPECT_EQ(h.Ctx.BodyLength(), c.lenAfter);
            EXPECT_EQ(h.Ctx.Exchange().FRangeStart, 0);
            EXPECT_TRUE(h.Logs.empty());
            // Saved now, the file holds the held bytes up to the range start.
            std::string dir = MakeTempDir("join");
            h.Http.Reports.OnFileName = [&dir](std::string& path, const std::string&, int64_t) { path = dir + "/f.bin"; };
            std::string response = "HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n";
            h.Ctx.ParseResponse(reinterpret_cast<uint8_t*>(response.data()), static_cast<int64_t>(response.size()));
            ASSERT_TRUE(h.Ctx.Complete());
            h.Ctx.SaveFile();
            std::string saved = ReadWholeFile(dir + "/f.bin");
            ASSERT_EQ(saved.size(), c.lenAfter);
            for (size_t i = 0; i < saved.size(); i++)
                ASSERT_EQ(saved[i], static_cast<char>('a' + i % 26));
            std::filesystem::remove_all(dir);
        } else {
            EXPECT_EQ(stalled->BodyLength(), c.held);
            EXPECT_EQ(h.Ctx.Exchange().FRangeStart, 1000);
            ASSERT_EQ(h.Logs.size(), 1u);
            EXPECT_EQ(h.Logs[0], std::make_pair("Partial Content File srv/big.zip"s, 2));
        }
    }
}

TEST(ParseRequest, ConstructionAndReset)
{
    THttpRun http;
    // The empty body saved below goes to a folder of the test's own.
    const std::string dir = MakeTempDir("reset");
    http.Reports.OnFileName = [&dir](std::string& path, const std::string&, int64_t) {
        path = FinalFilePath(dir, path, true);
    };
    THTTPContext ctx(http);
    EXPECT_FALSE(ctx.Exchange().FRequestSeen || ctx.ResponseSeen() || ctx.Response().Chunked || ctx.Complete() || ctx.Response().Coding == TContentCoding::Gzip);
    EXPECT_EQ(ctx.Response().Status, 0);
    EXPECT_EQ(ctx.Response().ContentLength, -1);
    EXPECT_EQ(ctx.Remaining(), 0);
    EXPECT_EQ(ctx.ChunkLen(), -1);
    EXPECT_EQ(ctx.Exchange().FRangeStart, 0);

    // A followed request for a range, and the head of a chunked, gzip-coded 206 with a length,
    // cut inside its first chunk-size line.
    std::string request = "GET /p HTTP/1.1\r\nHost: h\r\nRange: bytes=100-\r\n\r\n";
    ctx.ParseRequest(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int64_t>(request.size()));
    std::string response = "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\nContent-Encoding: gzip\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n1";
    ctx.ParseResponse(reinterpret_cast<uint8_t*>(response.data()), static_cast<int64_t>(response.size()));
    EXPECT_TRUE(ctx.Exchange().FRequestSeen && ctx.ResponseSeen() && ctx.Response().Chunked && ctx.Response().Coding == TContentCoding::Gzip);
    EXPECT_EQ(ctx.Response().ContentLength, 5);
    EXPECT_EQ(ctx.Remaining(), 5);
    EXPECT_EQ(ctx.Exchange().FRangeStart, 100);
    EXPECT_EQ(ctx.Exchange().FPath, "/p");
    EXPECT_EQ(ctx.ChunkCarry(), "1");
    ctx.Reset();
    EXPECT_FALSE(ctx.Exchange().FRequestSeen || ctx.ResponseSeen() || ctx.Response().Chunked || ctx.Complete() || ctx.Response().Coding == TContentCoding::Gzip);
    EXPECT_EQ(ctx.ChunkLen(), -1);
    EXPECT_EQ(ctx.Response().ContentLength, -1);
    EXPECT_EQ(ctx.Exchange().FRangeStart, 0);
    EXPECT_EQ(ctx.Exchange().FPath, "");
    EXPECT_EQ(ctx.ChunkCarry(), "");
    // Kept until the next response or request overwrites them.
    EXPECT_EQ(ctx.Response().Status, 206);
    EXPECT_EQ(ctx.Remaining(), 5);
    EXPECT_EQ(ctx.Exchange().FHost, "h");

    // Saving a finished response leaves the context idle too.
    request = "GET /q HTTP/1.1\r\nRange: bytes=7-\r\n\r\n";
    ctx.ParseRequest(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int64_t>(request.size()));
    ASSERT_EQ(ctx.Exchange().FRangeStart, 7);
    response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ctx.ParseResponse(reinterpret_cast<uint8_t*>(response.data()), static_cast<int64_t>(response.size()));
    ASSERT_TRUE(ctx.Complete());
    ctx.SaveFile();
    EXPECT_FALSE(ctx.Exchange().FRequestSeen || ctx.Complete());
    EXPECT_EQ(ctx.Exchange().FRangeStart, 0);
    EXPECT_TRUE(ctx.Exchange().FPath.empty());
    EXPECT_EQ(ctx.Exchange().FHost, "h") << "a request that names no host goes to the one before";
}
