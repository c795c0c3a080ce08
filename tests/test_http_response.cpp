#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"

using namespace std::string_literals;

namespace {

const std::string ChunkedHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Status {
    std::string Path, Host;
    int32_t Code;
};

// A context that has seen 'GET /big.zip' from 'srv', with the run's reports recorded and
// the kept bytes of every segment appended to a buffer of the test's own.
struct ResponseHarness {
    THttpRun Http;
    std::vector<std::pair<std::string, int32_t>> Logs;
    std::vector<Status> Statuses;
    THTTPContext Ctx{Http};
    Tbuf Body{16};
    std::vector<uint8_t> Segment; // the writable copy of the last segment fed

    explicit ResponseHarness(bool withStatusEvent = true)
    {
        Http.Reports.OnLog = [this](const std::string& text, int32_t level) { Logs.emplace_back(text, level); };
        if (withStatusEvent)
            Http.Reports.OnHttpStatus = [this](const std::string& path, const std::string& host, int32_t status) {
                Statuses.push_back({path, host, status});
            };
        std::string request = "GET /big.zip HTTP/1.1\r\nHost: srv\r\n\r\n";
        Ctx.ParseRequest(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int64_t>(request.size()));
    }

    // Offset of the result in the segment, or -1 for nullptr.
    int64_t Feed(const std::string& bytes)
    {
        Segment.assign(bytes.begin(), bytes.end());
        uint8_t* r = Ctx.ParseResponse(Segment.data(), static_cast<int64_t>(Segment.size()));
        if (!r)
            return -1;
        EXPECT_GE(r, Segment.data());
        EXPECT_LE(r, Segment.data() + Segment.size());
        // The kept bytes end where the response ends in the segment.
        Body.Append(r, static_cast<uint64_t>(Segment.data() + Ctx.TakenBytes() - r));
        return r - Segment.data();
    }

    std::string Kept(int64_t offset) const
    {
        return std::string(Segment.begin() + offset, Segment.begin() + Ctx.TakenBytes());
    }
    std::string BodyText() const { return std::string(reinterpret_cast<const char*>(Body.Data), Body.Len); }
};

} // namespace

// The three worked examples, byte for byte.
TEST(ParseResponse, ChunkDataAcrossABoundary)
{
    ResponseHarness h;
    std::string seg1 = ChunkedHeader + "8\r\nABCD";
    EXPECT_EQ(h.Feed(seg1), static_cast<int64_t>(ChunkedHeader.size() + 3));
    EXPECT_EQ(h.Ctx.ChunkLen(), 4);
    EXPECT_FALSE(h.Ctx.Complete());

    std::string seg2 = "EFGH\r\n3\r\nxyz\r\n0\r\n\r\n";
    ASSERT_EQ(seg2.size(), 19u);
    int64_t at = h.Feed(seg2);
    EXPECT_EQ(at, 12);
    EXPECT_EQ(h.Kept(at), "EFGHxyz");
    EXPECT_TRUE(h.Ctx.Complete());
    EXPECT_EQ(h.Ctx.ChunkLen(), 0);
    EXPECT_EQ(h.BodyText(), "ABCDEFGHxyz");
    EXPECT_TRUE(h.Logs.empty());
}

TEST(ParseResponse, SizeLineAcrossABoundary)
{
    ResponseHarness h;
    std::string seg1 = ChunkedHeader + "4\r\nWiki\r\n1";
    int64_t at = h.Feed(seg1);
    EXPECT_EQ(at, static_cast<int64_t>(ChunkedHeader.size() + 3 + 3)); // 'Wiki' moved forward by 3
    EXPECT_EQ(h.Kept(at), "Wiki");
    EXPECT_EQ(h.Ctx.ChunkCarry(), "\r\n1");
    EXPECT_EQ(h.Ctx.ChunkLen(), 0);
    EXPECT_FALSE(h.Ctx.Complete());

    std::string seg2 = "0\r\n0123456789abcdef\r\n0\r\n\r\n";
    ASSERT_EQ(seg2.size(), 26u);
    at = h.Feed(seg2);
    EXPECT_EQ(at, 10);
    EXPECT_EQ(h.Kept(at), "0123456789abcdef");
    EXPECT_TRUE(h.Ctx.Complete());
    EXPECT_EQ(h.Ctx.ChunkCarry(), "");
    EXPECT_EQ(h.BodyText(), "Wiki0123456789abcdef");
}

TEST(ParseResponse, ChunkEndingExactlyAtABoundary)
{
    ResponseHarness h;
    h.Feed(ChunkedHeader + "4\r\nWiki");
    EXPECT_EQ(h.Ctx.ChunkLen(), 0);
    EXPECT_FALSE(h.Ctx.Complete());
    std::string seg2 = "\r\n0\r\n\r\n";
    EXPECT_EQ(h.Feed(seg2), static_cast<int64_t>(seg2.size()));
    EXPECT_TRUE(h.Ctx.Complete());
    EXPECT_EQ(h.BodyText(), "Wiki");
}

TEST(ParseResponse, ChunkedBodies)
{
    struct Case {
        const char* name;
        std::vector<std::string> segments; // the first one follows the header
        std::string body;
        bool complete;
        bool chunkLenError;
        bool lineTooLong = false; // the body is given up, not ended
    } cases[] = {
        {"empty right after the header", {"0\r\n\r\n"}, "", true, false},
        {"bytes after the end are not body", {"3\r\nabc\r\n0\r\n\r\nNEXT"}, "abc", true, false},
        {"header ends its segment", {"", "5\r\nhello\r\n0\r\n\r\n"}, "hello", true, false},
        {"header alone, then bytes one by one", {"", "5", "\r", "\n", "he", "llo\r", "\n0\r\n", "\r\n"}, "hello",
         true, false},
        {"first size line cut", {"1", "a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"}, std::string(26, 'z'),
         true, false},
        {"first size line cut before its LF", {"2\r", "\nhi\r\n0\r\n\r\n"}, "hi", true, false},
        {"leading bytes below '0' before the first size", {"\r\n2\r\nhi\r\n0\r\n\r\n"}, "hi", true, false},
        {"extension", {"1a;name=value\r\n" + std::string(26, 'q') + "\r\n0\r\n\r\n"}, std::string(26, 'q'), true,
         false},
        {"extension on a later line and on the last", {"2\r\nab\r\n3;x=\"y z\"\r\ncde\r\n0;end\r\n\r\n"}, "abcde",
         true, false},
        {"zero-padded sizes past 11 bytes", {"00000000000003\r\nabc\r\n000000000000000002\r\nde\r\n0000\r\n\r\n"},
         "abcde", true, false},
        {"upper and lower case hex", {"A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n"},
         "01234567890123456789a", true, false},
        {"trailers skipped", {"3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\nTAIL"}, "abc", true, false},
        // Lines ended by a bare LF, as robust parsers take them.
        {"LF only", {"3\nabc\n2\nde\n0\n\n"}, "abcde", true, false},
        {"LF only, lines cut over segments", {"3\nab", "c\n", "2", "\nde", "\n0\n", "\n"}, "abcde", true, false},
        {"LF and CR LF mixed, extension, trailer", {"3;x\nabc\r\n2\r\nde\n0\nX-T: 1\n\nNEXT"}, "abcde", true, false},
        {"trailers cut by the segment end", {"3\r\nabc\r\n0\r\nExpires: ne", "ver\r\n\r\n"}, "abc", true, false},
        {"last line ends the segment", {"3\r\nabc\r\n0\r\n", "\r\n"}, "abc", true, false},
        {"CR LF inside data", {"4\r\n\r\n\r\n\r\n0\r\n\r\n"}, "\r\n\r\n", true, false},
        {"data runs on", {"10\r\n0123", "456789", "ab"}, "0123456789ab", false, false},
        // Malformed lines end the body before them; the rest of the segment is not body.
        {"first size not hex", {"zz\r\nabc\r\n0\r\n\r\n"}, "", true, true},
        {"first size with a blank", {"8 \r\nABCDEFGH\r\n0\r\n\r\n"}, "", true, true},
        {"first size with LF only", {"3\nabc\r\n0\r\n\r\n"}, "abc", true, false},
        {"first size with CR alone", {"3\rabc\r\n0\r\n\r\n"}, "", true, true},
        {"later size with a blank", {"3\r\nabc\r\n1a x\r\n" + std::string(26, 'q') + "\r\n0\r\n\r\n"}, "abc",
         true, false},
        {"blanks before an extension", {"3 \t;a=1\r\nabc\r\n0 ;x\r\n\r\n"}, "abc", true, false},
        {"later size not hex", {"3\r\nabc\r\ng\r\nxyz"}, "abc", true, false},
        {"no CR LF after the data", {"3\r\nabcX\r\n0\r\n\r\n"}, "abc", true, false},
        {"later size empty", {"3\r\nabc\r\n\r\n0\r\n\r\n"}, "abc", true, false},
        {"malformed line read through the carry", {"3\r\nabc\r", "\n-1\r\n"}, "abc", true, false},
        {"size above 63 bits", {"3\r\nabc\r\n10000000000000000\r\nx"}, "abc", true, false},
        {"largest accepted size", {"3\r\nabc\r\n7fffffffffffffff\r\nxy"}, "abcxy", false, false},
        {"line of 1 KiB accepted",
         {"3\r\nabc\r\n2;" + std::string(1020, 'e') + "\r\nde\r\n0\r\n\r\n"}, "abcde", true, false},
        {"extension over 1 KiB passed over",
         {"3\r\nabc\r\n2;" + std::string(5000, 'e') + "\r\nde\r\n0\r\n\r\n"}, "abcde", true, false},
        {"long extension cut over segments",
         {"3\r\nabc\r\n2;" + std::string(600, 'e'), std::string(421, 'e') + "\r\nde\r\n0\r\n\r\n"}, "abcde", true,
         false},
        {"size line over 1 KiB without an extension given up",
         {"3\r\nabc\r\n" + std::string(1025, '0') + "2\r\nde\r\n0\r\n\r\n"}, "abc", true, false, true},
        {"size line cut over segments, too long",
         {"3\r\nabc\r\n" + std::string(600, '0'), std::string(425, '0') + "2\r\nde\r\n0\r\n\r\n"}, "abc", true,
         false, true},
    };
    for (const auto& c : cases) {
        ResponseHarness h;
        for (size_t i = 0; i < c.segments.size() && !h.Ctx.Complete(); i++) {
            std::string seg = i == 0 ? ChunkedHeader + c.segments[0] : c.segments[i];
            EXPECT_NE(h.Feed(seg), -1) << c.name << " segment " << i;
        }
        EXPECT_EQ(h.BodyText(), c.body) << c.name;
        EXPECT_EQ(h.Ctx.Complete(), c.complete) << c.name;
        EXPECT_EQ(h.Ctx.AwaitingFramedBody(), !c.complete) << c.name;
        if (c.chunkLenError) {
            ASSERT_EQ(h.Logs.size(), 1u) << c.name;
            EXPECT_EQ(h.Logs[0], std::make_pair("FChunkLen-error"s, 2)) << c.name;
        } else if (c.lineTooLong) {
            ASSERT_EQ(h.Logs.size(), 1u) << c.name;
            EXPECT_EQ(h.Logs[0], std::make_pair("Chunk-size line of a response over 1026 bytes, the body given up: "
                                                "srv/big.zip"s,
                                                LogLevelLostBody))
                << c.name;
        } else {
            EXPECT_TRUE(h.Logs.empty()) << c.name;
        }
    }
}

TEST(ParseResponse, ContentLengthCountDown)
{
    struct Case {
        std::vector<size_t> sizes;
        std::vector<int64_t> remaining;
        size_t completeAt;
        bool overrun;
    } cases[] = {
        {{400, 400, 200}, {600, 200, 0}, 2, false},
        {{400, 400, 300}, {600, 200, 0}, 2, true},
        {{0, 1000}, {1000, 0}, 1, false},  // header alone first
        {{1000}, {0}, 0, false},
        {{1001}, {0}, 0, true},
    };
    for (const auto& c : cases) {
        ResponseHarness h;
        std::string expected;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            std::string part(c.sizes[i], static_cast<char>('a' + i));
            expected += part;
            std::string seg = i == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part : part;
            int64_t at = h.Feed(seg);
            ASSERT_NE(at, -1);
            // Bytes past the length are left to the next response: TakenBytes ends at it.
            const size_t over = c.overrun && i + 1 == c.sizes.size() ? expected.size() - 1000 : 0;
            EXPECT_EQ(h.Kept(at), part.substr(0, part.size() - over));
            EXPECT_EQ(h.Ctx.TakenBytes(), static_cast<int64_t>(seg.size() - over));
            EXPECT_EQ(h.Ctx.Remaining(), c.remaining[i]);
            EXPECT_EQ(h.Ctx.Complete(), i >= c.completeAt);
        }
        EXPECT_EQ(h.Ctx.Response().ContentLength, 1000);
        EXPECT_EQ(h.BodyText(), expected.substr(0, 1000));
        EXPECT_TRUE(h.Logs.empty());
    }
}

TEST(ParseResponse, HeaderFields)
{
    struct Case {
        std::string header; // the lines between the status line and the blank line
        int64_t contentLength;
        bool chunked, gzip;
    } cases[] = {
        {"Content-Length: 1234\r\n", 1234, false, false},
        {"Content-Length: 1234 \r\n", 1234, false, false}, // the digits before the blank count
        {"Content-length: 77\r\n", 77, false, false},
        // Field names match without case; values as they are.
        {"content-length: 77\r\n", 77, false, false},
        {"CONTENT-LENGTH: 78\r\n", 78, false, false},
        {"Content-Length:79\r\n", 79, false, false},
        {"transfer-encoding: chunked\r\n", -1, true, false},
        {"TRANSFER-ENCODING: chunked\r\n", -1, true, false},
        {"content-encoding: gzip\r\nContent-Length: 4\r\n", 4, false, true},
        {"CONTENT-ENCODING: gzip\r\nContent-Length: 4\r\n", 4, false, true},
        {"Content-Length: 4\nContent-Encoding: gzip\n", 4, false, true}, // bare LF line ends
        {"X-Content-Length: 5\r\n", -1, false, false}, // another field's name ends the same way
        {"Content-Length: 3000000000\r\n", 3000000000LL, false, false},
        {"Content-Length: 5\r\nContent-length: 9\r\n", 5, false, false},
        {"Content-length: 9\r\nContent-Length: 5\r\n", 9, false, false}, // the first one counts
        {"Transfer-Encoding: chunked\r\n", -1, true, false},
        // Coding names without case, blanks around them, chunked last in a list.
        {"Transfer-Encoding: Chunked\r\n", -1, true, false},
        {"Transfer-Encoding: chunked \r\n", -1, true, false},
        {"Transfer-Encoding: gzip, chunked\r\n", -1, true, false},
        {"Transfer-Encoding: chunked, gzip\r\n", -1, false, false},
        {"Content-Encoding: gzip\r\nContent-Length: 4\r\n", 4, false, true},
        {"Content-Encoding: gzip, br\r\nContent-Length: 4\r\n", 4, false, false},
        {"Content-Encoding: GZIP\r\nContent-Length: 4\r\n", 4, false, true}, // coding names without case
    };
    for (const auto& c : cases) {
        ResponseHarness h;
        std::string seg = "HTTP/1.1 200 OK\r\n" + c.header + (c.header.find("\r") == std::string::npos ? "\n" : "\r\n");
        EXPECT_EQ(h.Feed(seg), static_cast<int64_t>(seg.size())) << c.header;
        EXPECT_TRUE(h.Ctx.ResponseSeen()) << c.header;
        EXPECT_EQ(h.Ctx.Response().Status, 200) << c.header;
        EXPECT_EQ(h.Ctx.Response().ContentLength, c.contentLength) << c.header;
        EXPECT_EQ(h.Ctx.Remaining(), c.contentLength) << c.header;
        EXPECT_EQ(h.Ctx.Response().Chunked, c.chunked) << c.header;
        EXPECT_EQ(h.Ctx.Response().Coding == TContentCoding::Gzip, c.gzip) << c.header;
        EXPECT_FALSE(h.Ctx.Complete()) << c.header;
    }
}

TEST(ParseResponse, LargeContentLengthCountsIn64Bits)
{
    ResponseHarness h;
    h.Feed("HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n" + std::string(1000, 'x'));
    EXPECT_EQ(h.Ctx.Remaining(), 3000000000LL - 1000);
    EXPECT_FALSE(h.Ctx.Complete());
    EXPECT_TRUE(h.Ctx.AwaitingFramedBody());
}

TEST(ParseResponse, DroppedStatuses)
{
    for (int32_t code : {301, 302, 304, 404}) {
        for (bool withEvent : {true, false}) {
            ResponseHarness h(withEvent);
            h.Ctx.AppendBody(reinterpret_cast<const uint8_t*>("old"), 3);
            std::string seg = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 5\r\n\r\nabcde";
            EXPECT_EQ(h.Feed(seg), -1) << code;
            EXPECT_EQ(h.Ctx.BodyLength(), 0u) << code;
            EXPECT_FALSE(h.Ctx.Exchange().FRequestSeen || h.Ctx.ResponseSeen() || h.Ctx.Complete()) << code;
            if (withEvent) {
                ASSERT_EQ(h.Statuses.size(), 1u) << code;
                EXPECT_EQ(h.Statuses[0].Path, "/big.zip");
                EXPECT_EQ(h.Statuses[0].Host, "srv");
                EXPECT_EQ(h.Statuses[0].Code, code);
            }
            // The rest of that response adds nothing.
            EXPECT_EQ(h.Feed("more body"), -1) << code;
        }
    }
}

TEST(ParseResponse, OtherStatusesAreFramed)
{
    for (int32_t code : {200, 206, 403, 500}) {
        ResponseHarness h;
        std::string seg = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 5\r\n\r\nabcde";
        int64_t at = h.Feed(seg);
        ASSERT_NE(at, -1) << code;
        EXPECT_EQ(h.Kept(at), "abcde");
        EXPECT_EQ(h.Ctx.Response().Status, code);
        EXPECT_TRUE(h.Ctx.Complete()) << code;
        EXPECT_TRUE(h.Statuses.empty());
    }
}

TEST(ParseResponse, EmptyBodiesCompleteAtOnce)
{
    for (std::string seg : {"HTTP/1.1 204 No Content\r\n\r\n"s, "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"s,
                            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"s,
                            "HTTP/1.1 200 OK\r\nContent-Length: 0 \r\n\r\n"s,
                            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK"s}) {
        ResponseHarness h;
        int64_t at = h.Feed(seg);
        // The response is its header: what follows it in the segment is the next one's.
        const int64_t header = static_cast<int64_t>(seg.find("\r\n\r\n") + 4);
        EXPECT_EQ(at, header) << seg;
        EXPECT_EQ(h.Ctx.TakenBytes(), header) << seg;
        EXPECT_TRUE(h.Ctx.Complete()) << seg;
        EXPECT_FALSE(h.Ctx.AwaitingFramedBody()) << seg;
        EXPECT_EQ(h.Body.Len, 0u) << seg;
        EXPECT_TRUE(h.Logs.empty()) << seg;
    }
}

TEST(ParseResponse, UnframedBodyEndsWhenTheServerCloses)
{
    ResponseHarness h;
    h.Feed("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst ");
    h.Feed("second");
    EXPECT_FALSE(h.Ctx.Complete());
    EXPECT_FALSE(h.Ctx.AwaitingFramedBody());
    h.Ctx.ServerClosed();
    EXPECT_TRUE(h.Ctx.Complete());
    EXPECT_EQ(h.BodyText(), "first second");
}

TEST(ParseResponse, ServerCloseDoesNotCompleteAFramedBody)
{
    for (std::string seg : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"s, ChunkedHeader + "a\r\nabc"s,
                            ChunkedHeader}) {
        ResponseHarness h;
        h.Feed(seg);
        EXPECT_TRUE(h.Ctx.AwaitingFramedBody()) << seg;
        h.Ctx.ServerClosed();
        EXPECT_FALSE(h.Ctx.Complete()) << seg;
    }
    // Before any response header the close means nothing to the body.
    ResponseHarness idle;
    idle.Ctx.ServerClosed();
    EXPECT_FALSE(idle.Ctx.Complete());
}

TEST(ParseResponse, InterimResponsesAreTakenInALoopUpToACap)
{
    // A few interim blocks before the final header in one segment: the body follows them.
    ResponseHarness few;
    std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    std::string segment;
    for (int i = 0; i < 5; ++i)
        segment += interim;
    segment += "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    few.Feed(segment);
    EXPECT_TRUE(few.Ctx.Complete());
    EXPECT_EQ(few.BodyText(), "body");

    // Thousands of them: no recursion to exhaust the stack; the response is given up and said so.
    ResponseHarness many;
    std::string flood;
    for (int i = 0; i < 20000; ++i)
        flood += "HTTP/1.1 100 Continue\r\n\r\n";
    flood += "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    EXPECT_EQ(many.Feed(flood), -1);
    EXPECT_FALSE(many.Ctx.Exchange().FRequestSeen);
    EXPECT_EQ(many.Body.Len, 0u);
    ASSERT_EQ(many.Logs.size(), 1u);
    EXPECT_EQ(many.Logs[0], std::make_pair(std::string("Too many interim responses, response given up: srv/big.zip"),
                                           LogLevelAnomaly));
}

TEST(ParseResponse, NothingBeforeTheHeader)
{
    {
        // No request seen: every segment is ignored.
        THttpRun http;
        THTTPContext ctx(http);
        std::string seg = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
        EXPECT_EQ(ctx.ParseResponse(reinterpret_cast<uint8_t*>(seg.data()), static_cast<int64_t>(seg.size())),
                  nullptr);
        EXPECT_FALSE(ctx.ResponseSeen());
    }
    for (std::string seg : {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"s, "http/1.1 200 OK\r\n\r\nx"s,
                            "XHTTP/1.1 200 OK\r\n\r\nx"s}) {
        ResponseHarness h;
        EXPECT_EQ(h.Feed(seg), -1) << seg;
        EXPECT_FALSE(h.Ctx.ResponseSeen()) << seg;
    }
}

// ---------------------------------------------------------------------------------------
// Differential tests: the framing fed in segments against a plain decoder of the whole
// stream.

namespace {

// What a chunked stream holds, read in one piece: which bytes are body data, where the last
// size line ends (ZeroEnd) and where the message ends after the trailers (End), or where a
// malformed size line begins.
struct RefChunked {
    std::vector<size_t> DataOffsets;
    size_t ZeroEnd = 0;
    size_t End = 0;
    bool Malformed = false;
    size_t MalformedAt = 0;
    bool FirstMalformed = false;
};

int RefHex(char c)
{
    const std::string digits = "0123456789abcdef";
    size_t at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

enum class Ref { Ok, Bad, Short };

// Reads "hex [;ext] CR LF" at s[i]. Short: the stream ends inside a line that fits so far.
Ref RefSizeLine(const std::string& s, size_t& i, uint64_t& size)
{
    size_t start = i;
    size = 0;
    while (i < s.size() && RefHex(s[i]) >= 0) {
        if (size >> 59)
            return Ref::Bad;
        size = size * 16 + static_cast<uint64_t>(RefHex(s[i]));
        i++;
    }
    if (i == s.size())
        return Ref::Short;
    if (i == start)
        return Ref::Bad;
    size_t blanks = i;
    while (blanks < s.size() && (s[blanks] == ' ' || s[blanks] == '\t'))
        blanks++;
    if (blanks > i) {
        if (blanks == s.size())
            return Ref::Short;
        if (s[blanks] != ';')
            return Ref::Bad;
        i = blanks;
    }
    if (s[i] == ';')
        while (i < s.size() && s[i] != '\r' && s[i] != '\n')
            i++;
    if (i == s.size())
        return Ref::Short;
    if (s[i] == '\n') { // a bare LF ends a line too
        i += 1;
        return Ref::Ok;
    }
    if (s[i] != '\r')
        return Ref::Bad;
    if (i + 1 == s.size())
        return Ref::Short;
    if (s[i + 1] != '\n')
        return Ref::Bad;
    i += 2;
    return Ref::Ok;
}

RefChunked DecodeChunkedReference(const std::string& s)
{
    RefChunked r;
    r.ZeroEnd = std::string::npos; // until the last chunk is found
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < '0')
        i++;
    uint64_t size = 0;
    Ref first = RefSizeLine(s, i, size);
    if (first == Ref::Bad)
        r.Malformed = r.FirstMalformed = true;
    if (first != Ref::Ok)
        return r;
    while (size > 0) {
        for (uint64_t k = 0; k < size && i + k < s.size(); k++)
            r.DataOffsets.push_back(i + k);
        if (size > s.size() - i)
            return r;
        i += size;
        size_t lineStart = i;
        Ref line = Ref::Short;
        if (s.size() - i >= 2 && s.compare(i, 2, "\r\n") == 0) {
            i += 2;
            line = RefSizeLine(s, i, size);
        } else if (s.size() - i >= 1 && s[i] == '\n') {
            i += 1;
            line = RefSizeLine(s, i, size);
        } else if (s.size() - i >= 1 && s[i] != '\r') {
            line = Ref::Bad;
        } else if (s.size() - i >= 2) {
            line = Ref::Bad; // CR without LF
        }
        if (line == Ref::Bad) {
            r.Malformed = true;
            r.MalformedAt = lineStart;
        }
        if (line != Ref::Ok)
            return r;
    }
    r.ZeroEnd = i;
    // Trailer fields, each ended by CR LF or LF, then the empty line.
    for (;;) {
        if (s.compare(i, 2, "\r\n") == 0 || s.compare(i, 1, "\n") == 0) {
            r.End = i + (s[i] == '\n' ? 1 : 2);
            break;
        }
        size_t lf = s.find('\n', i);
        if (lf == std::string::npos) {
            r.End = std::string::npos; // the message never ends in this stream
            break;
        }
        i = lf + 1;
    }
    return r;
}

} // namespace

namespace {

std::string RandomBytes(std::mt19937& rng, size_t n)
{
    // Plenty of CR, LF and digits, so that data looks like framing now and then.
    static const std::string alphabet = "\r\n0123456789abcdefXYZ;: \x00\xff"s;
    std::string out(n, '\0');
    for (auto& c : out)
        c = alphabet[rng() % alphabet.size()];
    return out;
}

std::string SizeText(std::mt19937& rng, uint64_t size)
{
    static const char* lower = "0123456789abcdef";
    static const char* upper = "0123456789ABCDEF";
    const char* digits = rng() % 2 ? lower : upper;
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[size % 16]);
        size /= 16;
    } while (size);
    if (rng() % 4 == 0)
        hex.insert(0, rng() % 12, '0');
    if (rng() % 5 == 0)
        hex += rng() % 2 ? ";ext" : ";name=\"a value\";q=1";
    return hex;
}

// A chunked body with random chunk sizes, extensions, padding, trailers and trailing bytes;
// now and then one malformed size line.
std::string MakeChunkedStream(std::mt19937& rng, size_t maxChunk, size_t maxChunks)
{
    std::string s;
    if (rng() % 8 == 0)
        s += rng() % 2 ? "\r\n" : " ";
    size_t chunks = rng() % (maxChunks + 1);
    int malformedAt = rng() % 6 == 0 ? static_cast<int>(rng() % (chunks + 1)) : -1;
    for (size_t k = 0; k <= chunks; k++) {
        bool last = k == chunks;
        uint64_t size = last ? 0 : 1 + rng() % maxChunk;
        if (static_cast<int>(k) == malformedAt) {
            static const char* bad[] = {"1a x", "zz", "-3", "3\t", "", "4 ;e"};
            s += bad[rng() % 6];
        } else {
            s += SizeText(rng, size);
        }
        s += "\r\n";
        if (last)
            break;
        s += RandomBytes(rng, size);
        s += "\r\n";
    }
    size_t trailers = rng() % 4 == 0 ? 1 + rng() % 2 : 0;
    for (size_t t = 0; t < trailers; t++)
        s += "X-Trailer-" + std::to_string(t) + ": v\r\n";
    s += "\r\n";
    s += RandomBytes(rng, rng() % 3 == 0 ? rng() % 12 : 0);
    return s;
}

// Segment starts inside the stream; the first segment carries the header and the bytes up
// to the first cut (none when the first cut is 0).
using Cuts = std::vector<size_t>;

struct FeedResult {
    std::string Kept;
    bool Complete = false;
    std::vector<std::pair<std::string, int32_t>> Logs;
    size_t FedTo = 0; // stream offset where feeding stopped
};

FeedResult FeedInSegments(const std::string& header, const std::string& stream, size_t length, Cuts cuts)
{
    ResponseHarness h;
    cuts.push_back(length);
    size_t from = 0;
    FeedResult r;
    for (size_t k = 0; k < cuts.size() && !h.Ctx.Complete(); k++) {
        size_t to = cuts[k];
        std::string seg = (k == 0 ? header : std::string()) + stream.substr(from, to - from);
        if (seg.empty())
            continue;
        EXPECT_NE(h.Feed(seg), -1);
        from = to;
    }
    r.Kept = h.BodyText();
    r.Complete = h.Ctx.Complete();
    r.Logs = h.Logs;
    r.FedTo = from;
    return r;
}

void CheckChunked(const std::string& stream, const RefChunked& ref, size_t length, const Cuts& cuts,
                  const std::string& label)
{
    FeedResult got = FeedInSegments(ChunkedHeader, stream, length, cuts);
    std::string expected;
    bool complete = false;
    if (ref.Malformed) {
        // Only whole streams are fed when a line is malformed.
        ASSERT_EQ(length, stream.size()) << label;
        for (size_t o : ref.DataOffsets)
            expected += stream[o];
        complete = true;
    } else if (ref.ZeroEnd != std::string::npos && ref.ZeroEnd <= length) {
        for (size_t o : ref.DataOffsets)
            expected += stream[o];
        // Bytes after the message's end belong to the next response, never to this body.
        complete = true;
    } else {
        for (size_t o : ref.DataOffsets)
            if (o < length)
                expected += stream[o];
    }
    ASSERT_EQ(got.Kept, expected) << label;
    ASSERT_EQ(got.Complete, complete) << label;
    if (ref.FirstMalformed) {
        ASSERT_EQ(got.Logs.size(), 1u) << label;
        EXPECT_EQ(got.Logs[0].first, "FChunkLen-error");
    } else {
        ASSERT_TRUE(got.Logs.empty()) << label;
    }
}

std::string Label(uint32_t seed, const Cuts& cuts)
{
    std::string s = "seed " + std::to_string(seed) + " cuts";
    for (size_t c : cuts)
        s += " " + std::to_string(c);
    return s;
}

Cuts RandomCuts(std::mt19937& rng, size_t length, size_t maxSegment)
{
    Cuts cuts;
    size_t at = rng() % 3 == 0 ? 0 : rng() % (maxSegment + 1);
    while (at < length) {
        cuts.push_back(at);
        at += 1 + rng() % maxSegment;
    }
    return cuts;
}

} // namespace

TEST(ParseResponseDifferential, ChunkedSmallEveryCut)
{
    int malformed = 0, firstMalformed = 0, withTail = 0, withTrailers = 0;
    for (uint32_t seed = 1; seed <= 150; seed++) {
        std::mt19937 rng(seed);
        std::string stream = MakeChunkedStream(rng, 9, 4);
        RefChunked ref = DecodeChunkedReference(stream);
        size_t n = stream.size();
        malformed += ref.Malformed;
        firstMalformed += ref.FirstMalformed;
        withTail += !ref.Malformed && ref.End != std::string::npos && ref.End < n;
        withTrailers += stream.find("X-Trailer-") != std::string::npos;
        // One cut anywhere, the header alone included.
        for (size_t p = 0; p <= n; p++)
            CheckChunked(stream, ref, n, {p}, Label(seed, {p}));
        // Two cuts anywhere, for the shorter streams.
        if (n <= 48)
            for (size_t p = 0; p < n; p++)
                for (size_t q = p + 1; q < n; q++)
                    CheckChunked(stream, ref, n, {p, q}, Label(seed, {p, q}));
        // One byte at a time.
        Cuts each;
        for (size_t p = 0; p < n; p++)
            each.push_back(p);
        CheckChunked(stream, ref, n, each, Label(seed, {}) + " (bytewise)");
        // Streams that stop part-way (a valid message cut off by the end of the capture).
        if (!ref.Malformed && ref.ZeroEnd != std::string::npos)
            for (size_t t = 1; t < n; t += 3)
                CheckChunked(stream, ref, t, {t / 2}, Label(seed, {t / 2}) + " prefix " + std::to_string(t));
        if (HasFatalFailure())
            return;
    }
    // The generator must keep producing every kind of stream these checks are for.
    EXPECT_GT(malformed, 5);
    EXPECT_GT(firstMalformed, 1);
    EXPECT_GT(withTail, 5);
    EXPECT_GT(withTrailers, 5);
}

TEST(ParseResponseDifferential, ChunkedLargeRandomCuts)
{
    for (uint32_t seed = 1000; seed < 1060; seed++) {
        std::mt19937 rng(seed);
        size_t maxChunk = seed % 3 == 0 ? 70000 : seed % 3 == 1 ? 3000 : 40;
        std::string stream = MakeChunkedStream(rng, maxChunk, seed % 3 == 2 ? 400 : 12);
        RefChunked ref = DecodeChunkedReference(stream);
        size_t n = stream.size();
        for (size_t maxSegment : {7u, 1460u, 65483u}) {
            for (int round = 0; round < 6; round++) {
                Cuts cuts = RandomCuts(rng, n, maxSegment);
                CheckChunked(stream, ref, n, cuts, Label(seed, {}) + " max " + std::to_string(maxSegment));
            }
        }
        if (HasFatalFailure())
            return;
    }
}

namespace {

void CheckContentLength(const std::string& stream, size_t contentLength, size_t length, const Cuts& cuts,
                        const std::string& label)
{
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
    FeedResult got = FeedInSegments(header, stream, length, cuts);
    bool complete = length >= contentLength;
    // The body ends at its length wherever the segment ends: what follows is the next
    // response's, never this body's.
    ASSERT_EQ(got.Kept, stream.substr(0, std::min(length, contentLength))) << label;
    ASSERT_EQ(got.Complete, complete) << label;
    ASSERT_TRUE(got.Logs.empty()) << label;
}

} // namespace

TEST(ParseResponseDifferential, ContentLength)
{
    for (uint32_t seed = 1; seed <= 120; seed++) {
        std::mt19937 rng(seed);
        bool large = seed % 4 == 0;
        size_t contentLength = 1 + rng() % (large ? 300000 : 40);
        std::string stream = RandomBytes(rng, contentLength + (rng() % 2 ? rng() % 20 : 0));
        size_t n = stream.size();
        if (!large) {
            for (size_t p = 0; p <= n; p++)
                CheckContentLength(stream, contentLength, n, {p}, Label(seed, {p}));
            for (size_t p = 0; p < n; p++)
                for (size_t q = p + 1; q < n; q++)
                    CheckContentLength(stream, contentLength, n, {p, q}, Label(seed, {p, q}));
            for (size_t t = 1; t < n; t++)
                CheckContentLength(stream, contentLength, t, {t / 2}, Label(seed, {t / 2}) + " prefix");
        } else {
            for (size_t maxSegment : {1460u, 65483u})
                for (int round = 0; round < 5; round++)
                    CheckContentLength(stream, contentLength, n, RandomCuts(rng, n, maxSegment),
                                       Label(seed, {}) + " max " + std::to_string(maxSegment));
        }
        if (HasFatalFailure())
            return;
    }
}
