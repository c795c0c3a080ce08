#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FrameBuilder.h"
#include "http/http.h"
#include "tcp/ConItem.h"
#include "tcp/ConList.h"

using namespace std::string_literals;

namespace {

struct RequestHarness {
    TConList List;
    std::vector<std::pair<std::string, int32_t>> Logs;
    THTTPContext Ctx{&List};
    std::unique_ptr<Tbuf> Body = std::make_unique<Tbuf>(64);

    RequestHarness()
    {
        List.OnLog = [this](const std::string& text, int32_t level) { Logs.emplace_back(text, level); };
    }

    // Offset of the result in the payload, or -1 for nullptr.
    int64_t Parse(const std::string& request)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(request.data());
        const uint8_t* r = Ctx.ParseRequest(p, static_cast<int64_t>(request.size()), Body);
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
        // An escaped line end becomes a real one before the search.
        {"GET / HTTP/1.1\r\nX: 1%0D%0AHost: e\r\n\r\n", -2, true, "/", "e"},
        // A NUL after '%' is taken as data.
        {"GET /a%\0b HTTP/1.1\r\nHost: n\r\n\r\n"s, -2, true, "/a%\0b"s, "n"},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        int64_t expected = c.result == -2 ? static_cast<int64_t>(c.request.size()) : c.result;
        EXPECT_EQ(h.Parse(c.request), expected) << c.request;
        EXPECT_EQ(h.Ctx.FRequestSeen, c.seen) << c.request;
        EXPECT_EQ(h.Ctx.FPath, c.path) << c.request;
        EXPECT_EQ(h.Ctx.FHost, c.host) << c.request;
        EXPECT_EQ(h.Ctx.FRangeStart, 0) << c.request;
        EXPECT_TRUE(h.Logs.empty()) << c.request;
    }
}

TEST(ParseRequest, HostStaysUntilARequestCarriesOne)
{
    RequestHarness h;
    h.Parse("GET /one HTTP/1.1\r\nHost: first\r\n\r\n");
    h.Ctx.Reset();
    EXPECT_EQ(h.Ctx.FHost, "first");
    EXPECT_EQ(h.Ctx.FPath, "");
    h.Parse("GET /two HTTP/1.1\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(h.Ctx.FPath, "/two");
    EXPECT_EQ(h.Ctx.FHost, "first");
    h.Ctx.Reset();
    h.Parse("GET /three HTTP/1.1\r\nHost: second\r\n\r\n");
    EXPECT_EQ(h.Ctx.FHost, "second");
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
        {"Range: bytes=-500", THTTPContext::UnreadableRangeStart, "Range ignored srv/big.zip"},
        {"Range: bytes=x-", THTTPContext::UnreadableRangeStart, "Range ignored srv/big.zip"},
        {"Range: bytes=1000", THTTPContext::UnreadableRangeStart, "Range ignored srv/big.zip"},           // no '-' at all
        {"Range: bytes=1000\r\nX-A: 1", THTTPContext::UnreadableRangeStart, "Range ignored srv/big.zip"}, // '-' of a later line
        {"Range: bytes=10 -", THTTPContext::UnreadableRangeStart, "Range ignored srv/big.zip"},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        std::string request = "GET /big.zip HTTP/1.1\r\nHost: srv\r\n";
        if (!c.range.empty())
            request += c.range + "\r\n";
        request += "\r\n";
        h.Ctx.FRangeStart = 77; // every request starts from 0
        ASSERT_EQ(h.Parse(request), static_cast<int64_t>(request.size())) << c.range;
        EXPECT_EQ(h.Ctx.FRangeStart, c.start) << c.range;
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

// A stalled connection in the table that holds part of a download.
TConItem* AddStalled(TConList& list, const std::string& host, const std::string& path, size_t held)
{
    const uint8_t loopback[] = {127, 0, 0, 1};
    const TIPAddress address = TIPAddress::FromIPv4(loopback);
    auto item = std::make_unique<TConItem>(address, address, 0x3930, 0x5000, &list, list.Now());
    item->FHTTP->FHost = host;
    item->FHTTP->FPath = path;
    item->FHTTP->FRequestSeen = true;
    std::string bytes;
    for (size_t i = 0; i < held; i++)
        bytes += static_cast<char>('a' + i % 26);
    item->FBody->Append(bytes.data(), bytes.size());
    TConItem* raw = item.get();
    list.Add(std::move(item));
    return raw;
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
        TConItem* stalled = AddStalled(h.List, c.stalledHost, "/big.zip", c.held);
        Tbuf* heldBuffer = stalled->FBody.get();
        Tbuf* ownBuffer = h.Body.get();
        std::string request = "GET /big.zip HTTP/1.1\r\nHost: srv\r\nRange: bytes=1000-\r\n\r\n";
        h.Parse(request);
        if (c.joined) {
            // The held part's file is handed over, cut to the range start; each connection
            // keeps its own write buffer.
            EXPECT_EQ(h.Body.get(), ownBuffer);
            EXPECT_EQ(stalled->FBody.get(), heldBuffer);
            EXPECT_EQ(stalled->FHTTP->BodyLength(*stalled->FBody), 0u);
            EXPECT_EQ(h.Ctx.BodyLength(*h.Body), c.lenAfter);
            EXPECT_EQ(h.Ctx.FRangeStart, 0);
            EXPECT_TRUE(h.Logs.empty());
            // Saved now, the file holds the held bytes up to the range start.
            std::string dir = MakeTempDir("join");
            h.List.OnFileName = [&dir](std::string& path, const std::string&, int64_t) { path = dir + "/f.bin"; };
            h.Ctx.FStatus = 206;
            h.Ctx.SaveFile(*h.Body);
            std::string saved = ReadWholeFile(dir + "/f.bin");
            ASSERT_EQ(saved.size(), c.lenAfter);
            for (size_t i = 0; i < saved.size(); i++)
                ASSERT_EQ(saved[i], static_cast<char>('a' + i % 26));
            std::filesystem::remove_all(dir);
        } else {
            EXPECT_EQ(h.Body.get(), ownBuffer);
            EXPECT_EQ(stalled->FBody.get(), heldBuffer);
            EXPECT_EQ(stalled->FBody->Len, c.held);
            EXPECT_EQ(h.Ctx.FRangeStart, 1000);
            ASSERT_EQ(h.Logs.size(), 1u);
            EXPECT_EQ(h.Logs[0], std::make_pair("Partial Content File srv/big.zip"s, 2));
        }
        stalled->FBody->Len = 0; // nothing to report when the table goes
    }
}

TEST(ParseRequest, ConstructionAndReset)
{
    TConList list;
    THTTPContext ctx(&list);
    EXPECT_FALSE(ctx.FRequestSeen || ctx.FResponseSeen || ctx.FChunked || ctx.FComplete || ctx.FGzip);
    EXPECT_EQ(ctx.FStatus, 0);
    EXPECT_EQ(ctx.FContentLength, -1);
    EXPECT_EQ(ctx.FRemaining, 0);
    EXPECT_EQ(ctx.FChunkLen, -1);
    EXPECT_EQ(ctx.FRangeStart, 0);
    EXPECT_EQ(ctx.FEvents, &list);

    ctx.FRequestSeen = ctx.FResponseSeen = ctx.FChunked = ctx.FComplete = ctx.FGzip = true;
    ctx.FStatus = 206;
    ctx.FContentLength = 5;
    ctx.FRemaining = 3;
    ctx.FChunkLen = 9;
    ctx.FRangeStart = 100;
    ctx.FPath = "/p";
    ctx.FHost = "h";
    ctx.FChunkCarry = "\r\n1";
    ctx.Reset();
    EXPECT_FALSE(ctx.FRequestSeen || ctx.FResponseSeen || ctx.FChunked || ctx.FComplete || ctx.FGzip);
    EXPECT_EQ(ctx.FChunkLen, -1);
    EXPECT_EQ(ctx.FContentLength, -1);
    EXPECT_EQ(ctx.FRangeStart, 0);
    EXPECT_EQ(ctx.FPath, "");
    EXPECT_EQ(ctx.FChunkCarry, "");
    // Kept until the next response or request overwrites them.
    EXPECT_EQ(ctx.FStatus, 206);
    EXPECT_EQ(ctx.FRemaining, 3);
    EXPECT_EQ(ctx.FHost, "h");
}
