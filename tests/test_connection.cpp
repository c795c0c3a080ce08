// Connections fed with crafted segments through the dispatch, as the capture thread does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "FrameBuilder.h"
#include "http/SavePath.h"
#include "http/http.h"
#include "capture/Engine.h"

namespace {

std::string Header(int64_t contentLength, const std::string& extra = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\n" + extra + "\r\n";
}

std::string Pattern(size_t n, char seed = 'a')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return s;
}

class TScenario : public testing::Test {
protected:
    void SetUp() override
    {
        Dir = MakeTempDir("conn");
        Time = At(12, 0, 0);
        List.Clock = [this] { return Time; };
        Reports.OnFileName = [this](std::string& path, const std::string&, int64_t) {
            path = FinalFilePath(Dir, path, true);
        };
        Reports.OnLog = [this](const std::string& text, int32_t level) { Logs.push_back({text, level}); };
        Reports.OnError = [this](const std::string& text) { Errors.push_back(text); };
        List.OnStatus = [this](int32_t panel, const std::string& text) { Status[panel] = text; };
    }

    // Connections still open report their lost bytes into Logs, which must outlive them.
    void TearDown() override { Engine.DestroyAll(); }

    // A moment of one day on the run's clock.
    static std::chrono::seconds At(int h, int m, int s)
    {
        return std::chrono::seconds(1765756800 + h * 3600 + m * 60 + s); // 2025-12-15 00:00 UTC
    }

    void Send(const TFrameSpec& spec)
    {
        TBuiltSegment b = BuildSegment(spec);
        DispatchSegment(List, b.Segment);
    }

    // SYN and the GET request of a talk; returns the talk.
    TTcpTalk Open(const std::string& path, uint16_t clientPort = 40000, const std::string& extraHeaders = "")
    {
        return Begin("GET " + path + " HTTP/1.1\r\nHost: srv\r\n" + extraHeaders + "\r\n", clientPort);
    }

    // SYN and the client's first segment of a talk; returns the talk.
    TTcpTalk Begin(const std::string& clientBytes, uint16_t clientPort)
    {
        TTcpTalk t;
        t.Client = Client;
        t.Client.SrcPort = clientPort;
        Send(t.Syn());
        Send(t.FromClient(clientBytes));
        t.ClientSeq += static_cast<uint32_t>(clientBytes.size());
        return t;
    }

    // Sends the server's bytes in segments of the given sizes, from sequence number seq on.
    uint32_t Serve(const TTcpTalk& t, const std::string& bytes, uint32_t seq, size_t segment, bool finLast = false)
    {
        for (size_t at = 0; at < bytes.size(); at += segment) {
            std::string part = bytes.substr(at, segment);
            bool last = at + segment >= bytes.size();
            Send(t.FromServer(part, seq, last && finLast ? 0x19 : 0x18));
            seq += static_cast<uint32_t>(part.size());
        }
        return seq;
    }

    std::string Saved(const std::string& rel) { return FileExists(Dir + "/" + rel) ? ReadWholeFile(Dir + "/" + rel) : "<missing>"; }

    bool Logged(const std::string& prefix, int level)
    {
        for (auto& [text, l] : Logs)
            if (l == level && text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    TFrameSpec Client; // what Open's connections look like from the client
    std::string Dir;
    std::chrono::seconds Time{0};
    TEngine Engine;
    TConList& List = Engine.Table();
    THttpReports& Reports = Engine.Http().Reports;
    std::vector<std::pair<std::string, int32_t>> Logs;
    std::vector<std::string> Errors;
    std::map<int32_t, std::string> Status;
};

} // namespace

TEST_F(TScenario, ContentLengthDownloadFinishedByFinOnLastSegment)
{
    TTcpTalk t = Open("/dir/file.bin");
    EXPECT_EQ(Status[0], "Ports:1");
    std::string body = Pattern(5000);
    Serve(t, Header(5000) + body, 5000, 1460, true);
    EXPECT_EQ(Saved("srv/dir/file.bin"), body);
    EXPECT_EQ(List.Count(), 0) << "data with FIN completing the body finishes the connection";
    EXPECT_EQ(Status[0], "Ports:0");
    EXPECT_TRUE(Logs.empty());
}

TEST_F(TScenario, BareFinAfterwardsLeavesConnectionUntilTimeout)
{
    TTcpTalk t = Open("/a.txt");
    uint32_t end = Serve(t, Header(10) + "0123456789", 5000, 1000);
    EXPECT_EQ(Saved("srv/a.txt"), "0123456789");
    Send(t.FromServer("", end, 0x11));
    EXPECT_EQ(List.Count(), 1);
    Time = At(12, 0, 52); // silent for 52 s
    TTcpTalk other;
    other.Client.SrcPort = 41000;
    Send(other.FromClient("unrelated"));
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(Status[1], "timeout");
    EXPECT_EQ(Status[0], "Ports:0");
}

TEST_F(TScenario, TimeOutAfterFiftySecondsOfSilence)
{
    struct TCase {
        int SilentSeconds;
        bool TimedOut;
    } cases[] = {
        {10, false},
        {50, false},
        {51, true},
        {3600, true},
        {-3600, false}, // the clock was set back
    };
    for (const TCase& c : cases) {
        TEngine engine;
        TConList& list = engine.Table();
        std::chrono::seconds now = At(12, 59, 50);
        list.Clock = [&now] { return now; };
        TTcpTalk t;
        TBuiltSegment syn = BuildSegment(t.Syn());
        DispatchSegment(list, syn.Segment);
        ASSERT_EQ(list.Count(), 1);
        now += std::chrono::seconds(c.SilentSeconds);
        TTcpTalk other;
        other.Client.SrcPort = 41000;
        TBuiltSegment seg = BuildSegment(other.FromClient("x"));
        DispatchSegment(list, seg.Segment);
        EXPECT_EQ(list.Count(), c.TimedOut ? 0 : 1) << "silent for " << c.SilentSeconds << " s";
    }
}

TEST_F(TScenario, WhatOpensAConnection)
{
    TTcpTalk t;
    // A SYN with ECN bits, a bare ACK, data that begins no GET request, and a server's
    // response without a request open nothing.
    for (uint8_t flags : {uint8_t(0xC2), uint8_t(0x10), uint8_t(0x18)}) {
        TFrameSpec s = t.Syn();
        s.Flags = flags;
        Send(s);
    }
    Send(t.FromClient("POST /form HTTP/1.1\r\nHost: srv\r\n\r\n"));
    Send(t.FromServer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 5000));
    EXPECT_EQ(List.Count(), 0);
    Send(t.Syn());
    Send(t.Syn()); // retransmitted SYN goes to the same connection
    TFrameSpec reversed = t.FromServer("", 4999, 0x02);
    Send(reversed); // a bare SYN from the server side matches it too
    Send(t.FromServer("", 4999, 0x12)); // and its SYN-ACK
    EXPECT_EQ(List.Count(), 1);
}

// Connections whose SYN the capture did not hold: a capture started in the middle of a
// keep-alive connection (at a request), one started after the SYN (at the SYN-ACK), and a
// TCP Fast Open SYN that carries the request itself.
TEST_F(TScenario, ConnectionsPickedUpWithoutTheirSyn)
{
    enum class TStart { Request, SynAck, FastOpenSyn };
    uint16_t port = 45000;
    for (TStart start : {TStart::Request, TStart::SynAck, TStart::FastOpenSyn}) {
        SCOPED_TRACE(static_cast<int>(start));
        TTcpTalk t;
        t.Client.SrcPort = port++;
        const std::string name = "/pick" + std::to_string(port) + ".bin";
        const std::string request = "GET " + name + " HTTP/1.1\r\nHost: srv\r\n\r\n";
        if (start == TStart::SynAck)
            Send(t.FromServer("", 4999, 0x12));
        if (start == TStart::FastOpenSyn) {
            TFrameSpec syn = t.Syn();
            syn.Payload = request; // its first byte has the number after the SYN's
            Send(syn);
        } else {
            Send(t.FromClient(request));
        }
        ASSERT_EQ(List.Count(), 1);
        EXPECT_EQ(List.Items(0)->FClientPort, HostPort(t.Client.SrcPort));
        Serve(t, Header(3000) + Pattern(3000), 5000, 1000, true);
        EXPECT_EQ(Saved("srv" + name), Pattern(3000));
        EXPECT_EQ(List.Count(), 0);
    }
}

// A client segment that the capture lost: the client side goes on at the next request.
TEST_F(TScenario, ClientStreamGoesOnAtTheNextRequestAfterAGap)
{
    TTcpTalk t = Open("/one.txt");
    uint32_t seq = Serve(t, Header(3) + "one", 5000, 1000);
    t.ClientSeq += 700; // a request the capture never held
    std::string request = "GET /two.txt HTTP/1.1\r\nHost: srv\r\nCookie: " + std::string(1500, 'c') + "\r\n\r\n";
    Send(t.FromClient(request.substr(0, 1000))); // split over two segments
    t.ClientSeq += 1000;
    Send(t.FromClient(request.substr(1000)));
    Serve(t, Header(3) + "two", seq, 1000);
    EXPECT_EQ(Saved("srv/two.txt"), "two");
}

TEST_F(TScenario, HeaderSegmentOvertakenIsParkedThenDrained)
{
    TTcpTalk t = Open("/p.bin");
    std::string head = Header(3000);
    std::string body = Pattern(3000);
    uint32_t bodySeq = 5000 + static_cast<uint32_t>(head.size());
    Send(t.FromServer(body.substr(0, 1500), bodySeq));         // overtook the header: parked
    Send(t.FromServer(head, 5000));                             // header, then the parked one drains
    Send(t.FromServer(body.substr(1500), bodySeq + 1500));
    EXPECT_EQ(Saved("srv/p.bin"), body);
}

TEST_F(TScenario, SegmentAheadIsTakenWhenTheGapFills)
{
    TTcpTalk t = Open("/gap.bin");
    std::string bytes = Header(4000) + Pattern(4000);
    Send(t.FromServer(bytes.substr(0, 1000), 5000));
    Send(t.FromServer(bytes.substr(2000), 7000));     // ahead
    EXPECT_EQ(Saved("srv/gap.bin"), "<missing>");
    Send(t.FromServer(bytes.substr(1000, 1000), 6000)); // fills the gap; the stored one follows
    EXPECT_EQ(Saved("srv/gap.bin"), Pattern(4000));
}

TEST_F(TScenario, PartlyOldSegmentIsTrimmedAndReported)
{
    TTcpTalk t = Open("/old.bin");
    std::string head = Header(1000);
    std::string bytes = head + Pattern(1000);
    // Server bytes start at 500 so that the expected number reaches 1000 after 500 bytes.
    Send(t.FromServer(bytes.substr(0, 500), 500));
    Send(t.FromServer(bytes.substr(400, 300), 900));
    std::string expected = "<<<<<<<<<<<<< srv/old.bin10.0.0.2 Port:80 > 10.0.0.1 Port:40000 Seq:900 > "
                           "SeqPos:1000 ws: 512 Len= 300";
    ASSERT_FALSE(Logs.empty());
    EXPECT_EQ(Logs[0].first, expected);
    EXPECT_EQ(Logs[0].second, 2);
    Send(t.FromServer(bytes.substr(0, 500), 500));   // a wholly old retransmission changes nothing
    Send(t.FromServer(bytes.substr(700), 1200));
    EXPECT_EQ(Saved("srv/old.bin"), Pattern(1000));
}

// Orders in which the server's bytes arrive, as pieces [from, to) of the stream of header
// and body; each order must save the whole file.
TEST_F(TScenario, DeliveryOrdersSaveTheWholeFile)
{
    struct TPiece {
        size_t From, To;
    };
    // The stream is the header (A) and three parts of the body: B, C and D.
    const std::string head = Header(3000);
    const size_t a = head.size(), b = a + 1000, c = b + 1000, d = c + 1000;
    struct TCase {
        const char* Name;
        std::vector<TPiece> Pieces;
    } cases[] = {
        {"in order", {{0, a}, {a, b}, {b, c}, {c, d}}},
        {"D parked, then C", {{0, a}, {a, b}, {c, d}, {b, c}}},
        // A fast retransmission in smaller pieces, then the whole of C again: its new tail
        // ends exactly where the parked D begins.
        {"C's tail overlaps up to parked D", {{0, a}, {a, b}, {c, d}, {b, b + 400}, {b, c}}},
        {"retransmission reaching into parked D", {{0, a}, {a, b}, {c, d}, {b, b + 400}, {b + 200, c + 300}}},
        {"all but the header parked", {{c, d}, {a, b}, {b, c}, {0, a}}},
    };
    uint16_t port = 42000;
    for (const TCase& row : cases) {
        const std::string path = "/order" + std::to_string(port) + ".bin";
        TTcpTalk t = Open(path, port++);
        const std::string stream = head + Pattern(3000);
        for (const TPiece& piece : row.Pieces)
            Send(t.FromServer(stream.substr(piece.From, piece.To - piece.From), 5000 + static_cast<uint32_t>(piece.From)));
        EXPECT_EQ(Saved("srv" + path), Pattern(3000)) << row.Name;
    }
    EXPECT_EQ(List.ParkBudget.HeldBytes, 0u);
}

TEST_F(TScenario, KeepAliveSavesTwoResponses)
{
    TTcpTalk t = Open("/one.txt");
    uint32_t seq = Serve(t, Header(5) + "first", 5000, 1460);
    std::string second = "GET /two.txt HTTP/1.1\r\nHost: srv\r\n\r\n";
    Send(t.FromClient(second));
    Serve(t, Header(6) + "second", seq, 1460);
    EXPECT_EQ(Saved("srv/one.txt"), "first");
    EXPECT_EQ(Saved("srv/two.txt"), "second");
}

TEST_F(TScenario, SequenceNumbersAcrossTheWrap)
{
    TTcpTalk t = Open("/wrap.bin");
    std::string bytes = Header(6000) + Pattern(6000);
    uint32_t start = 0xFFFFF000u;
    // The first part crosses 2^32; the last part, sent before the middle, has wrapped.
    Send(t.FromServer(bytes.substr(0, 3000), start));
    Send(t.FromServer(bytes.substr(5000), start + 5000));
    Send(t.FromServer(bytes.substr(3000, 2000), start + 3000));
    EXPECT_EQ(Saved("srv/wrap.bin"), Pattern(6000));
}

TEST_F(TScenario, LostBytesReportedWhenTheTableEnds)
{
    TTcpTalk t = Open("/big.zip", 40123);
    Serve(t, Header(5000) + Pattern(1000), 5000, 1460);
    Engine.DestroyAll();
    ASSERT_EQ(Logs.size(), 1u);
    EXPECT_EQ(Logs[0].first, "Lost Bytes: srv/big.zip Len: 1000 Itemnr " + std::to_string(ItemCounter - 1) + " Port 40123");
    EXPECT_EQ(Logs[0].second, 1);
}

TEST_F(TScenario, ResumeJoinsThePartHeldByAStalledConnection)
{
    std::string whole = Pattern(5000);
    TTcpTalk first = Open("/big.zip", 40001);
    Serve(first, Header(5000) + whole.substr(0, 1500), 5000, 1460);
    TTcpTalk second = Open("/big.zip", 40002, "Range: bytes=1000-\r\n");
    Serve(second, "HTTP/1.1 206 Partial Content\r\nContent-Length: 4000\r\n\r\n" + whole.substr(1000), 5000, 1460);
    EXPECT_EQ(Saved("srv/big.zip"), whole);
    // The stalled connection gave its bytes away: when it goes it has none to lose.
    Engine.DestroyAll();
    EXPECT_EQ(Engine.Http().Reports.LostBodyBytes, 0u);
    EXPECT_FALSE(Logged("Lost Bytes: srv/big.zip", LogLevelLostBody));
}

TEST_F(TScenario, ResumeWithoutPartWritesAtItsOffset)
{
    struct TCase {
        size_t Existing;
        std::string Expected;
    };
    std::string part = "PART";
    std::string base = Pattern(500, 'A');
    TCase cases[] = {
        {99, base.substr(0, 99)},
        {100, base.substr(0, 100) + part},
        {500, base.substr(0, 100) + part + base.substr(104)},
    };
    uint16_t port = 42000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Existing);
        ForceDirectories(Dir + "/srv");
        WriteWholeFile(Dir + "/srv/r.bin", base.substr(0, c.Existing));
        TTcpTalk t = Open("/r.bin", port++, "Range: bytes=100-\r\n");
        Serve(t, "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\n" + part, 5000, 1460);
        EXPECT_EQ(Saved("srv/r.bin"), c.Expected);
        EXPECT_TRUE(Logged("Partial Content File srv/r.bin", 2));
    }
}

TEST_F(TScenario, UnreadableRangeStartIsNeverWrittenAtAnOffset)
{
    ForceDirectories(Dir + "/srv");
    WriteWholeFile(Dir + "/srv/s.bin", Pattern(800));
    TTcpTalk t = Open("/s.bin", 40000, "Range: bytes=-500\r\n");
    Serve(t, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nTAIL!", 5000, 1460);
    EXPECT_EQ(Saved("srv/s.bin"), Pattern(800)) << "neither written at a guessed offset nor put in its place";
    EXPECT_EQ(Logs.size(), 1u);
    // Without a file of that name the part is saved as a file of its own.
    TTcpTalk other = Open("/new.bin", 40001, "Range: bytes=-5\r\n");
    Serve(other, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nTAIL!", 5000, 1460);
    EXPECT_EQ(Saved("srv/new.bin"), "TAIL!");
}

TEST_F(TScenario, HeadersSplitAcrossSegmentsAreJoined)
{
    TTcpTalk t;
    Send(t.Syn());
    std::string request = "GET /split.txt HTTP/1.1\r\nHost: srv\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n";
    Send(t.FromClient(request.substr(0, 1460)));
    t.ClientSeq += 1460;
    Send(t.FromClient(request.substr(1460, 1460)));
    t.ClientSeq += 1460;
    Send(t.FromClient(request.substr(2920)));
    std::string response = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2000, 'p') + "\r\nContent-Length: 7\r\n\r\ncontent";
    Serve(t, response, 5000, 1000);
    EXPECT_EQ(Saved("srv/split.txt"), "content");
}

TEST_F(TScenario, BodyFramedByTheServersCloseIsSaved)
{
    TTcpTalk t = Open("/close.txt");
    std::string bytes = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + Pattern(3000);
    uint32_t end = Serve(t, bytes, 5000, 1460);
    EXPECT_EQ(Saved("srv/close.txt"), "<missing>");
    Send(t.FromServer("", end, 0x11));
    EXPECT_EQ(Saved("srv/close.txt"), Pattern(3000));
}

TEST_F(TScenario, EmptyBodiesCompleteAtOnceOnKeepAlive)
{
    TTcpTalk t = Open("/empty");
    uint32_t seq = Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 5000, 1460);
    std::string next = "GET /after.txt HTTP/1.1\r\nHost: srv\r\n\r\n";
    Send(t.FromClient(next));
    t.ClientSeq += static_cast<uint32_t>(next.size());
    seq = Serve(t, "HTTP/1.1 204 No Content\r\n\r\n", seq, 1460);
    Send(t.FromClient("GET /last.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
    Serve(t, Header(4) + "last", seq, 1460);
    EXPECT_EQ(Saved("srv/empty.htm"), "") << "a 200 with an empty body is an empty file";
    EXPECT_FALSE(FileExists(Dir + "/srv/after.txt")) << "a 204 says there is no content";
    EXPECT_EQ(Saved("srv/last.txt"), "last");
}

TEST_F(TScenario, DroppedStatusEndedByTheServersCloseLeavesNoFile)
{
    // Framed to its end like any response, yet neither its bytes nor an empty file stay.
    uint16_t port = 41000;
    for (const char* status : {"301 Moved Permanently", "302 Found", "304 Not Modified", "404 Not Found"}) {
        SCOPED_TRACE(status);
        for (const std::string body : {"", "moved"}) {
            TTcpTalk t = Open("/dropped.htm", port++);
            Serve(t, std::string("HTTP/1.0 ") + status + "\r\n\r\n" + body, 5000, 1460, true);
            EXPECT_FALSE(FileExists(Dir + "/srv/dropped.htm")) << "body \"" << body << "\"";
        }
    }
}

// A body that begins "GET " sent again by the server after its connection has ended, with
// the client's FIN or without it: what begins like a request comes from an end that
// answered as a server, so it opens no connection of its own the other way round.
TEST_F(TScenario, ServerRetransmissionThatLooksLikeARequestOpensNothing)
{
    const std::string body = "GET /inner HTTP/1.1\r\nHost: inner\r\n\r\n" + Pattern(500);
    uint16_t port = 42000;
    for (bool clientFin : {true, false}) {
        SCOPED_TRACE(clientFin ? "both sides closed" : "the server closed");
        TTcpTalk t = Open("/looks.txt", port++);
        const std::string head = Header(body.size());
        Serve(t, head, 5000, 1460);
        const TFrameSpec last = t.FromServer(body, 5000 + static_cast<uint32_t>(head.size()), 0x19);
        Send(last);
        if (clientFin)
            Send(t.FromClient("", 0x11));
        EXPECT_EQ(Saved("srv/looks.txt"), body);
        // The connection ends at the time-out when the client never closed its side.
        Time += ConnectionTimeOut + std::chrono::seconds(1);
        Send(last);
        EXPECT_EQ(List.Count(), 0) << "no connection opened by the server's bytes";
        std::filesystem::remove(Dir + "/srv/looks.txt");
    }
    Engine.DestroyAll();
    EXPECT_EQ(Reports.IncompleteDownloads, 0u) << "no download named that never was";
    EXPECT_FALSE(FileExists(Dir + "/inner/index.htm"));
}

TEST(ServerEnds, KeepsTheNewestUpToItsLimit)
{
    auto address = [](uint32_t n) {
        const uint8_t bytes[4] = {198, 18, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        return TIPAddress::FromIPv4(bytes);
    };
    TServerEnds ends;
    ends.Add(address(0), 80);
    ends.Add(address(0), 80); // known already: it does not count twice
    EXPECT_TRUE(ends.Contains(address(0), 80));
    EXPECT_FALSE(ends.Contains(address(0), 81)) << "another port of the same address";
    EXPECT_FALSE(ends.Contains(address(1), 80)) << "the same port of another address";
    for (uint32_t n = 1; n < TServerEnds::MaxEnds; ++n)
        ends.Add(address(n), 8080);
    EXPECT_TRUE(ends.Contains(address(0), 80)) << "still within the limit";
    ends.Add(address(0), 8080);
    EXPECT_FALSE(ends.Contains(address(0), 80)) << "the oldest goes beyond the limit";
    EXPECT_TRUE(ends.Contains(address(1), 8080));
    EXPECT_TRUE(ends.Contains(address(0), 8080));
}

// Limits that the engine keeps are never a silent loss: a request head over 64 KiB (a huge
// cookie) still meets its answer, saved under its URL, and the next request on the
// connection too; a chunk-size line longer than any read gives its body up as incomplete,
// where before the body so far was saved as if whole.
TEST_F(TScenario, RequestHeadOver64KiBStillMeetsItsAnswer)
{
    for (const char* lineEnd : {"\r\n", "\n"}) {
        SCOPED_TRACE(std::string("line ends ") + (lineEnd[0] == '\r' ? "CR LF" : "LF"));
        const std::string nl = lineEnd;
        TTcpTalk t;
        t.Client = Client;
        t.Client.SrcPort = lineEnd[0] == '\r' ? 44000 : 44001;
        Send(t.Syn());
        const std::string head = "GET /big-cookie.txt HTTP/1.1" + nl + "Host: srv" + nl + "Cookie: " +
                                 std::string(100000, 'c') + nl + "X-After: 1" + nl + nl;
        const std::string next = "GET /next.txt HTTP/1.1" + nl + "Host: srv" + nl + nl;
        const std::string client = head + next;
        for (size_t at = 0; at < client.size(); at += 1448) {
            Send(t.FromClient(client.substr(at, 1448)));
            t.ClientSeq += static_cast<uint32_t>(client.substr(at, 1448).size());
        }
        const uint32_t seq = Serve(t, Header(5) + "first", 5000, 1460);
        Serve(t, Header(4) + "next", seq, 1460);
        EXPECT_EQ(Saved("srv/big-cookie.txt"), "first");
        EXPECT_EQ(Saved("srv/next.txt"), "next");
        std::filesystem::remove_all(Dir + "/srv");
    }
    EXPECT_TRUE(Logged("Request header longer than 65536 bytes: the fields after its first ", LogLevelAnomaly));
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
}

// A chunk extension of any length is passed over, and the response after it keeps its own
// framing; a size line over its limit without one gives the body up and names it.
TEST_F(TScenario, ChunkSizeLinesOverTheLimit)
{
    TTcpTalk t = Open("/ext.bin");
    uint32_t seq = Serve(t, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5;" +
                                std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n",
                         5000, 1460);
    EXPECT_EQ(Saved("srv/ext.bin"), "abchello");
    const std::string request = "GET /digits.bin HTTP/1.1\r\nHost: srv\r\n\r\n";
    Send(t.FromClient(request));
    t.ClientSeq += static_cast<uint32_t>(request.size());
    Serve(t, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + std::string(5000, '0') +
                 "5\r\nhello\r\n0\r\n\r\n",
          seq, 1460);
    EXPECT_FALSE(FileExists(Dir + "/srv/digits.bin")) << "never saved as if whole";
    EXPECT_EQ(Reports.IncompleteDownloads, 1u);
    EXPECT_TRUE(
        Logged("Chunk-size line of a response over 1026 bytes, the body given up: srv/digits.bin", LogLevelLostBody));
}

TEST_F(TScenario, ServerClosingMidBodyStaysForAResume)
{
    std::string whole = Pattern(4000);
    TTcpTalk first = Open("/cut.bin", 40001);
    Serve(first, Header(4000) + whole.substr(0, 2500), 5000, 1460, true);
    EXPECT_EQ(List.Count(), 1) << "the announced body is incomplete: kept for a resume";
    TTcpTalk second = Open("/cut.bin", 40002, "Range: bytes=2500-\r\n");
    Serve(second, "HTTP/1.1 206 Partial Content\r\nContent-Length: 1500\r\n\r\n" + whole.substr(2500), 5000, 1460,
          true);
    EXPECT_EQ(Saved("srv/cut.bin"), whole);
}

// The ports of a download come back in a new connection while the old one is still in the
// table: after the client's reset, or with another initial number when the old end was not
// captured at all. The new download is saved, the old one named; the same SYN sent again is
// no new connection.
TEST_F(TScenario, BareSynOnPortsInUseStartsANewConnectionWhenTheOldOneEnded)
{
    struct TCase {
        const char* Name;
        bool Reset;          // the client resets the first connection
        uint32_t SecondIsn;  // of the second SYN; the first's is 999
        bool NewConnection;
    } cases[] = {
        {"reset, then another start", true, 70000, true},
        {"reset, then the same start", true, 999, true},
        {"no end seen, another start", false, 70000, true},
        {"the same SYN again", false, 999, false},
    };
    uint16_t port = 43000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTcpTalk first = Open("/first.bin", port);
        Serve(first, Header(4000) + Pattern(1000), 5000, 1460); // 1000 of 4000 bytes
        const uint64_t incompleteBefore = Reports.IncompleteDownloads;
        if (c.Reset)
            Send(first.FromClient("", 0x14));
        TTcpTalk second;
        second.Client = Client;
        second.Client.SrcPort = port++;
        second.ClientSeq = c.SecondIsn + 1;
        second.ServerSeq = 90000;
        const int32_t before = ItemCounter;
        Send(second.Syn());
        EXPECT_EQ(ItemCounter, before + (c.NewConnection ? 1 : 0));
        if (!c.NewConnection)
            continue;
        EXPECT_EQ(Reports.IncompleteDownloads, incompleteBefore + 1) << "the cut download is named by now";
        const std::string request = "GET /second.txt HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(second.FromClient(request));
        Serve(second, Header(6) + "second", 90000, 1460);
        EXPECT_EQ(Saved("srv/second.txt"), "second");
        std::filesystem::remove(Dir + "/srv/second.txt");
        Engine.DestroyAll();
    }
}

// A reset that its peer would take ends the connection there and then: what came whole is
// saved, the download it cuts is named at once, and what the other side still had in flight
// opens nothing. A reset whose number lies outside its sender's window (stale, or forged)
// changes nothing and is counted.
TEST_F(TScenario, ResetInItsWindowEndsTheConnectionAtOnce)
{
    struct TCase {
        const char* Name;
        bool FromClient;
        int64_t SeqOffset; // from the sender's next byte
        bool Ends;
    } cases[] = {
        {"client resets at its next byte", true, 0, true},
        {"server resets at its next byte", false, 0, true},
        {"server resets past bytes the capture lost", false, 200000, true},
        {"client reset far ahead", true, int64_t(1) << 31, false},
        {"server reset behind what it sent", false, -70000, false},
    };
    uint16_t port = 44000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string whole = Pattern(4000);
        TTcpTalk t = Open("/reset.bin", port++);
        uint32_t seq = Serve(t, Header(4000) + whole.substr(0, 1500), 5000, 1460);
        const uint64_t incompleteBefore = Reports.IncompleteDownloads, notTakenBefore = List.ResetsNotTaken;
        TFrameSpec reset = c.FromClient ? t.FromClient("", 0x14) : t.FromServer("", seq, 0x14);
        reset.Seq += static_cast<uint32_t>(c.SeqOffset);
        Send(reset);
        EXPECT_EQ(List.Count(), c.Ends ? 0 : 1);
        EXPECT_EQ(Reports.IncompleteDownloads, incompleteBefore + (c.Ends ? 1 : 0));
        EXPECT_EQ(List.ResetsNotTaken, notTakenBefore + (c.Ends ? 0 : 1));
        // The rest of the body, still in flight.
        Serve(t, whole.substr(1500), seq, 1460);
        EXPECT_EQ(List.Count(), c.Ends ? 0 : 1) << "bytes after the reset open nothing";
        EXPECT_EQ(Saved("srv/reset.bin"), c.Ends ? "<missing>" : whole);
        std::filesystem::remove(Dir + "/srv/reset.bin");
        Engine.DestroyAll();
    }
    EXPECT_TRUE(Logged("Reset outside the window, ignored: ", LogLevelAnomaly));
}

TEST_F(TScenario, ResetEndsOnlyWhatItCuts)
{
    TTcpTalk t = Open("/done.txt");
    uint32_t seq = Serve(t, Header(4) + "done", 5000, 1460);
    // A second request, answered by a body that only the close would end.
    Send(t.FromClient("GET /open.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
    t.ClientSeq += 38;
    seq = Serve(t, "HTTP/1.1 200 OK\r\n\r\nuntil the close", seq, 1460);
    Send(t.FromServer("", seq, 0x14));
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(Saved("srv/done.txt"), "done");
    EXPECT_EQ(Saved("srv/open.txt"), "<missing>") << "a reset is no orderly close";
    EXPECT_EQ(Reports.IncompleteDownloads, 1u);
}

// Frames the capture's snapshot length cut: the download they hit is named with that reason
// as soon as the stream reaches the missing bytes, or when the other side's acknowledgement
// proves them sent, and the next answer on the connection is saved.
TEST_F(TScenario, DownloadHitByCutFramesIsNamedWithThatReason)
{
    for (const bool inOrder : {true, false}) {
        SCOPED_TRACE(inOrder ? "the cut segment in order" : "the cut segment ahead of a missing one");
        std::vector<std::string> named;
        Reports.OnFileSaved = [&named](const TSavedFile& saved) { named.push_back(saved.Incomplete); };
        const std::string path = inOrder ? "/cut-in-order.bin" : "/cut-ahead.bin";
        TTcpTalk t = Open(path, inOrder ? 48001 : 48002);
        const std::string bytes = Header(3000) + Pattern(3000);
        Send(t.FromServer(bytes.substr(0, 1000), 5000));
        if (!inOrder) {
            // Bytes 1000-1500 never captured; 1500-2500 cut to its first 100 bytes.
            TBuiltSegment cut = BuildSegment(t.FromServer(bytes.substr(1500, 100), 6500));
            cut.Segment.CutLen = 900;
            DispatchSegment(List, cut.Segment);
            EXPECT_EQ(Reports.IncompleteDownloads, 0u) << "bytes before it may still come";
            TFrameSpec ack = t.FromClient("");
            ack.Ack = 7500;
            Send(ack);
        } else {
            TBuiltSegment cut = BuildSegment(t.FromServer(bytes.substr(1000, 100), 6000));
            cut.Segment.CutLen = 900;
            DispatchSegment(List, cut.Segment);
        }
        EXPECT_EQ(Reports.IncompleteDownloads, 1u);
        EXPECT_EQ(named, std::vector<std::string>{"incomplete: " + std::string(inOrder ? "1059" : "959") +
                                                  " of 3000 bytes received, frames cut by the snapshot length"});
        EXPECT_TRUE(Logged("Bytes cut by the snapshot length, given up: srv" + path, LogLevelAnomaly));
        // The connection goes on with the next answer.
        const std::string request = "GET /after.txt HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(t.FromClient(request));
        t.ClientSeq += static_cast<uint32_t>(request.size());
        Serve(t, Header(5) + "after", 5000 + static_cast<uint32_t>(bytes.size()), 1460);
        EXPECT_EQ(Saved("srv/after.txt"), "after");
        std::filesystem::remove(Dir + "/srv/after.txt");
        Reports.IncompleteDownloads = 0;
        Engine.DestroyAll();
    }
}

// A client that resets its download and resumes it (a killed wget, then wget -c) finds its
// bytes kept for as long as the connection would have waited; later they are gone.
TEST_F(TScenario, ResetDownloadStaysOfferedToAResumeForTheTimeOut)
{
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "resumed after the time-out" : "resumed in time");
        const std::string whole = Pattern(4000);
        TTcpTalk first = Open("/resumed.bin", late ? 45001 : 45000);
        Serve(first, Header(4000) + whole.substr(0, 2500), 5000, 1460);
        const uint64_t lostBefore = Reports.LostBodyBytes;
        Send(first.FromClient("", 0x14));
        EXPECT_EQ(List.Count(), 0);
        EXPECT_EQ(Reports.LostBodyBytes, lostBefore) << "not lost while a resume may come";
        Time += late ? ConnectionTimeOut + std::chrono::seconds(1) : std::chrono::seconds(3);
        TTcpTalk second = Open("/resumed.bin", late ? 45003 : 45002, "Range: bytes=2500-\r\n");
        Serve(second, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2500-3999/4000\r\nContent-Length: 1500\r\n\r\n" +
                          whole.substr(2500),
              5000, 1460);
        if (late) {
            EXPECT_EQ(Reports.LostBodyBytes, lostBefore + 2500);
            EXPECT_NE(Saved("srv/resumed.bin"), whole);
        } else {
            EXPECT_EQ(Saved("srv/resumed.bin"), whole);
            EXPECT_EQ(Reports.LostBodyBytes, lostBefore);
        }
        std::filesystem::remove(Dir + "/srv/resumed.bin");
        Engine.DestroyAll();
    }
}

// Held bodies nobody resumed are lost when the run ends, and reported so.
TEST_F(TScenario, ResetDownloadNotResumedIsLostAtTheEnd)
{
    TTcpTalk t = Open("/never.bin");
    Serve(t, Header(4000) + Pattern(1200), 5000, 1460);
    Send(t.FromClient("", 0x14));
    EXPECT_EQ(Reports.LostBodyBytes, 0u);
    Engine.DestroyAll();
    EXPECT_EQ(Reports.LostBodyBytes, 1200u);
    EXPECT_TRUE(Logged("Lost Bytes: srv/never.bin Len: 1200", LogLevelLostBody));
}

TEST_F(TScenario, BareSynAfterFinStartsANewConnection)
{
    TTcpTalk t = Open("/first.txt");
    Serve(t, Header(5) + "first", 5000, 1460);
    Send(t.FromClient("", 0x11)); // client closes; connection waits for the time-out
    EXPECT_EQ(List.Count(), 1);
    int32_t before = ItemCounter;
    TTcpTalk again = Open("/second.txt"); // same ports reused
    EXPECT_EQ(ItemCounter, before + 1);
    Serve(again, Header(6) + "second", 5000, 1460);
    EXPECT_EQ(Saved("srv/second.txt"), "second");
    EXPECT_EQ(List.Count(), 1);
}

// A client that shuts its side after its requests (a half-close) still gets its answers: its
// FIN ends the connection only once none is awaited.
TEST_F(TScenario, ClientFinWhileAnswersAreAwaitedKeepsTheConnection)
{
    TTcpTalk t = Open("/c.bin");
    const std::string second = "GET /d.bin HTTP/1.1\r\nHost: srv\r\n\r\n";
    Send(t.FromClient(second, 0x19)); // the last request carries the FIN
    std::string bytes = Header(3000) + Pattern(3000);
    Send(t.FromServer(bytes.substr(0, 1000), 5000));
    Send(t.FromServer(bytes.substr(2000), 7000)); // waits in the store
    EXPECT_EQ(List.Count(), 1);
    Send(t.FromServer(bytes.substr(1000, 1000), 6000));
    EXPECT_EQ(Saved("srv/c.bin"), Pattern(3000));
    EXPECT_EQ(List.Count(), 1) << "the second answer is still awaited";
    Serve(t, Header(4) + "dddd", 5000 + static_cast<uint32_t>(bytes.size()), 1460);
    EXPECT_EQ(Saved("srv/d.bin"), "dddd");
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
}

TEST_F(TScenario, SplitRequestHeaderThatNeverCompletesDoesNotBlockLaterRequests)
{
    TTcpTalk t;
    Send(t.Syn());
    std::string first = "GET /a.txt HTTP/1.1\r\nHost: srv\r\nCookie: " + std::string(2000, 'c');
    Send(t.FromClient(first));
    t.ClientSeq += static_cast<uint32_t>(first.size()) + 500; // the rest was not captured
    Send(t.FromClient("GET /b.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
    Serve(t, Header(4) + "bbbb", 5000, 1460);
    EXPECT_EQ(Saved("srv/b.txt"), "bbbb");
}

TEST_F(TScenario, JoinedPartIsDroppedWhenTheServerSendsTheWholeFile)
{
    std::string whole = Pattern(3000);
    TTcpTalk first = Open("/w.bin", 40001);
    Serve(first, Header(3000) + whole.substr(0, 1000), 5000, 1460);
    TTcpTalk second = Open("/w.bin", 40002, "Range: bytes=1000-\r\n");
    Serve(second, Header(3000) + whole, 5000, 1460); // range ignored: 200 with everything
    EXPECT_EQ(Saved("srv/w.bin"), whole);
}

TEST_F(TScenario, ConnectionThatGaveItsPartAwayDoesNotSaveItsTail)
{
    std::string whole = Pattern(3000);
    TTcpTalk first = Open("/d.bin", 40001);
    uint32_t seq = Serve(first, Header(3000) + whole.substr(0, 1500), 5000, 1460);
    TTcpTalk second = Open("/d.bin", 40002, "Range: bytes=1500-\r\n");
    Serve(second, "HTTP/1.1 206 Partial Content\r\nContent-Length: 1500\r\n\r\n" + whole.substr(1500), 5000, 1460);
    ASSERT_EQ(Saved("srv/d.bin"), whole);
    Serve(first, whole.substr(1500), seq, 1460); // the stalled connection completes after all
    EXPECT_EQ(Saved("srv/d.bin"), whole);
    EXPECT_TRUE(Logged("Body given to a resumed download, not saved: srv/d.bin", 2));
}

TEST_F(TScenario, InterimResponsesPrecedeTheRealOne)
{
    TTcpTalk t = Open("/hints.txt");
    uint32_t seq = Serve(t, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", 5000, 1460);
    Serve(t, Header(5) + "hints", seq, 1460);
    EXPECT_EQ(Saved("srv/hints.txt"), "hints");
    TTcpTalk u = Open("/both.txt", 40001);
    Serve(u, "HTTP/1.1 100 Continue\r\n\r\n" + Header(4) + "both", 5000, 1460);
    EXPECT_EQ(Saved("srv/both.txt"), "both");
}

TEST_F(TScenario, ContentLengthWithoutDigitsIsNoLength)
{
    TTcpTalk t = Open("/nolen.txt");
    uint32_t end = Serve(t, "HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\nuntil the close", 5000, 1460);
    Send(t.FromServer("", end, 0x11));
    EXPECT_EQ(Saved("srv/nolen.txt"), "until the close");
}

TEST_F(TScenario, IPv4AndIPv6ConnectionsWithTheSamePortsStayApart)
{
    // Four downloads on the same ports, interleaved segment by segment: one over IPv4, three
    // over IPv6 whose addresses differ only in the high or only in the low 64 bits.
    struct TDownload {
        TTcpTalk Talk;
        std::string Path, Body;
        uint32_t Seq = 5000;
        std::string Bytes;
    };
    std::vector<TDownload> downloads(4);
    downloads[1].Talk.Client = IPv6Spec();
    downloads[2].Talk.Client = IPv6Spec({}, "2001:db8:1::1", "2001:db8::2");
    downloads[3].Talk.Client = IPv6Spec({}, "2001:db8::1", "2001:db8::1:0:0:2");
    for (size_t i = 0; i < downloads.size(); ++i) {
        TDownload& d = downloads[i];
        d.Path = "/d" + std::to_string(i) + ".bin";
        d.Body = Pattern(4000 + i * 100, static_cast<char>('a' + i));
        d.Bytes = Header(static_cast<int64_t>(d.Body.size())) + d.Body;
        Send(d.Talk.Syn());
        std::string get = "GET " + d.Path + " HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(d.Talk.FromClient(get));
    }
    EXPECT_EQ(Status[0], "Ports:4");
    for (size_t at = 0; at < 5000; at += 1000)
        for (TDownload& d : downloads)
            if (at < d.Bytes.size()) {
                Send(d.Talk.FromServer(d.Bytes.substr(at, 1000), d.Seq));
                d.Seq += static_cast<uint32_t>(std::min<size_t>(1000, d.Bytes.size() - at));
            }
    for (const TDownload& d : downloads)
        EXPECT_EQ(Saved("srv" + d.Path), d.Body) << d.Path;
    EXPECT_TRUE(Logs.empty());
}

TEST_F(TScenario, IPv6AddressesInTheLogText)
{
    Client = IPv6Spec({}, "2001:db8::1", "2001:db8:0:0:1::2");
    TTcpTalk t = Open("/old.bin");
    std::string bytes = Header(1000) + Pattern(1000);
    Send(t.FromServer(bytes.substr(0, 500), 500));
    Send(t.FromServer(bytes.substr(400, 300), 900));
    ASSERT_FALSE(Logs.empty());
    EXPECT_EQ(Logs[0].first, "<<<<<<<<<<<<< srv/old.bin2001:db8::1:0:0:2 Port:80 > 2001:db8::1 Port:40000 Seq:900 > "
                             "SeqPos:1000 ws: 512 Len= 300");
}

TEST_F(TScenario, FullTableGivesUpTheConnectionSilentLongest)
{
    List.ConnectionLimit = 3;
    TTcpTalk first = Open("/first.bin", 40001);
    Time = At(12, 0, 2);
    Open("/second.bin", 40002);
    Time = At(12, 0, 4);
    Open("/third.bin", 40003);
    Time = At(12, 0, 6);
    uint32_t seq = Serve(first, Header(20), 5000, 1000); // the first is heard from again
    ASSERT_EQ(List.Count(), 3);

    TTcpTalk fourth = Open("/fourth.bin", 40004);
    EXPECT_EQ(List.Count(), 3);
    EXPECT_EQ(List.ConnectionsEvicted, 1u);
    EXPECT_TRUE(Logged("Connection table full (3 connections): the one silent longest is given up: "
                       "10.0.0.1:40002 > 10.0.0.2:80",
                       2));
    Serve(first, Pattern(20), seq, 1000);
    EXPECT_EQ(Saved("srv/first.bin"), Pattern(20));
    Serve(fourth, Header(5) + "fresh", 5000, 1000);
    EXPECT_EQ(Saved("srv/fourth.bin"), "fresh");
}

// The time-out takes the connection silent longest, one per segment, whatever the order in
// which the connections were created.
TEST_F(TScenario, TimeOutTakesTheLongestSilentFirst)
{
    TTcpTalk a = Open("/a.bin", 40001);
    Time = At(12, 0, 2);
    Open("/b.bin", 40002);
    Time = At(12, 0, 10);
    Serve(a, Header(10), 5000, 1000);
    TTcpTalk other;
    other.Client.SrcPort = 41000;

    Time = At(12, 1, 10); // both silent too long: b 68 s, a 60 s
    Send(other.FromClient("x"));
    ASSERT_EQ(List.Count(), 1);
    EXPECT_EQ(List.Items(0)->FClientPort, HostPort(40001));
    Send(other.FromClient("x"));
    EXPECT_EQ(List.Count(), 0);
}

TEST_F(TScenario, SpoofedSegmentFarAheadDoesNotBlockTheRealDownload)
{
    TTcpTalk t = Open("/real.bin");
    std::string stream = Header(200000) + Pattern(200000);
    std::vector<std::pair<uint32_t, std::string>> pieces;
    for (size_t at = 0; at < stream.size(); at += 1448)
        pieces.push_back({5000 + static_cast<uint32_t>(at), stream.substr(at, 1448)});
    Send(t.FromServer(pieces[0].second, pieces[0].first));
    Send(t.FromServer(std::string(100, 'X'), pieces[1].first + (1u << 30)));
    // Every tenth pair arrives swapped, so the real segments wait beside the forged one.
    for (size_t i = 1; i + 1 < pieces.size(); i += 10)
        std::swap(pieces[i], pieces[i + 1]);
    for (size_t i = 1; i < pieces.size(); ++i)
        Send(t.FromServer(pieces[i].second, pieces[i].first));
    EXPECT_EQ(Saved("srv/real.bin"), Pattern(200000));
    EXPECT_TRUE(Logged("Segment refused by the reassembly store", 2));
    EXPECT_EQ(List.ParkBudget.RefusedOutsideWindow, 1u);
    EXPECT_EQ(List.ParkBudget.HeldBytes, 0u);
}

TEST_F(TScenario, AllocationFailureEndsOnlyItsConnection)
{
    // Memory runs out while one connection saves its response.
    Reports.OnFileName = [this](std::string& path, const std::string&, int64_t) {
        if (path.find("huge") != std::string::npos)
            throw std::bad_alloc();
        path = FinalFilePath(Dir, path, true);
    };
    TTcpTalk huge = Open("/huge.bin", 40001);
    TTcpTalk small = Open("/small.bin", 40002);
    uint32_t seq = Serve(small, Header(10) + "01234", 5000, 1000);
    EXPECT_NO_THROW(Serve(huge, Header(10) + "0123456789", 5000, 1000));
    EXPECT_EQ(List.ConnectionsOutOfMemory, 1u);
    EXPECT_TRUE(Logged("Out of memory: connection given up: 10.0.0.1:40001 > 10.0.0.2:80", 2));
    EXPECT_EQ(List.Count(), 1);
    EXPECT_EQ(Status[0], "Ports:1");
    Serve(small, "56789", seq, 1000);
    EXPECT_EQ(Saved("srv/small.bin"), "0123456789");
}

// A server segment of response 2 of 4 on one keep-alive connection is missing from the
// capture for good. Response 2 is lost and said so; responses 3 and 4 are saved. The gap is
// given up when the client acknowledges bytes the capture never held, or, without such an
// acknowledgement, when what waits behind the gap reaches the table's limit.
TEST_F(TScenario, PermanentGapLosesOnlyTheResponseItCuts)
{
    for (bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "acknowledged" : "parked bytes");
        TConList& list = List;
        list.ParkBudget.GiveUpGapBytes = acknowledged ? MaxParkedBytesPerConnection : 2500;
        Logs.clear();
        TTcpTalk t = Open(acknowledged ? "/a1.bin" : "/b1.bin", acknowledged ? 46001 : 46002);
        const std::string prefix = acknowledged ? "/a" : "/b";
        uint32_t seq = 5000;
        for (int n = 1; n <= 4; ++n) {
            const std::string path = prefix + std::to_string(n) + ".bin";
            if (n > 1) {
                std::string request = "GET " + path + " HTTP/1.1\r\nHost: srv\r\n\r\n";
                TFrameSpec get = t.FromClient(request);
                if (acknowledged)
                    get.Ack = seq; // everything before it was received by the client
                Send(get);
                t.ClientSeq += static_cast<uint32_t>(request.size());
            }
            std::string bytes = Header(3000) + Pattern(3000, static_cast<char>('a' + n));
            for (size_t at = 0; at < bytes.size(); at += 1000) {
                if (!(n == 2 && at == 1000)) // the capture lost this one
                    Send(t.FromServer(bytes.substr(at, 1000), seq + static_cast<uint32_t>(at)));
            }
            seq += static_cast<uint32_t>(bytes.size());
        }
        for (int n : {1, 3, 4})
            EXPECT_EQ(Saved("srv" + prefix + std::to_string(n) + ".bin"), Pattern(3000, static_cast<char>('a' + n))) << n;
        EXPECT_EQ(Saved("srv" + prefix + "2.bin"), "<missing>");
        EXPECT_TRUE(Logged("Lost Bytes: srv" + prefix + "2.bin Len: ", 1));
        EXPECT_TRUE(Logged("Gap never filled, given up: srv" + prefix + "2.bin", 2));
    }
    EXPECT_EQ(List.ParkBudget.GapsGivenUp, 2u);
    EXPECT_EQ(List.ParkBudget.HeldBytes, 0u);
}

TEST_F(TScenario, ProtocolSwitchEndsHttpOnTheConnection)
{
    TTcpTalk t = Open("/chat", 40000, "Upgrade: websocket\r\nConnection: Upgrade\r\n");
    std::string frames = "\x81\x05hello\x81\x7eHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    uint32_t seq = Serve(t, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + frames, 5000, 1000);
    Send(t.FromClient("GET /inside-the-socket HTTP/1.1\r\nHost: srv\r\n\r\n"));
    Serve(t, frames, seq, 1000, true);
    Engine.DestroyAll();
    EXPECT_TRUE(std::filesystem::is_empty(Dir)) << "nothing of the socket is saved";
    EXPECT_TRUE(Logs.empty());
}

TEST_F(TScenario, FinalHeaderCutAfterAnInterimResponseAtEveryPosition)
{
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n";
    for (size_t cut = 1; cut < final.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string path = "/cut" + std::to_string(cut) + ".txt";
        TTcpTalk t = Open(path, static_cast<uint16_t>(47000 + cut));
        Send(t.FromServer(interim + final.substr(0, cut), 5000));
        Send(t.FromServer(final.substr(cut) + "content", 5000 + static_cast<uint32_t>(interim.size() + cut)));
        EXPECT_EQ(Saved("srv" + path), "content");
    }
}

TEST_F(TScenario, ZeroLengthWithATrailingBlankOnKeepAlive)
{
    TTcpTalk t = Open("/empty.txt");
    uint32_t seq = Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: 0 \r\n\r\n", 5000, 1460);
    Send(t.FromClient("GET /next.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
    Serve(t, Header(4) + "next", seq, 1460);
    EXPECT_EQ(Saved("srv/next.txt"), "next");
    EXPECT_EQ(Saved("srv/empty.txt"), "") << "the length is 0: an empty file";
}

// Two requests sent at once; the first answer is chunked and ends inside the segment that
// begins the second.
TEST_F(TScenario, ChunkTailFollowedByTheNextResponseInOneSegment)
{
    TTcpTalk t = Open("/first.txt");
    Send(t.FromClient("GET /second.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
    std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n";
    Serve(t, first + Header(6) + "second", 5000, 4000);
    EXPECT_EQ(Saved("srv/first.txt"), "hello");
    EXPECT_EQ(Saved("srv/second.txt"), "second");
}

// Every field the engine reads, with its name in three cases, and bare LF line ends.
TEST_F(TScenario, FieldNamesInAnyCaseAndBareLineFeeds)
{
    struct TCase {
        const char* Tag;
        std::string (*Name)(std::string);
        const char* LineEnd;
    } cases[] = {
        {"lower", [](std::string n) { for (char& c : n) c = static_cast<char>(std::tolower(c)); return n; }, "\r\n"},
        {"upper", [](std::string n) { for (char& c : n) c = static_cast<char>(std::toupper(c)); return n; }, "\r\n"},
        {"mixed", [](std::string n) { return n; }, "\n"},
    };
    uint16_t port = 48000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Tag);
        const std::string nl = c.LineEnd;
        const std::string tag = c.Tag;
        // Host, Transfer-Encoding (chunked, with bare LF size lines when the case says so)
        // and Content-Encoding.
        TTcpTalk t;
        t.Client.SrcPort = port++;
        Send(t.Syn());
        Send(t.FromClient("GET /" + tag + ".gz HTTP/1.1" + nl + c.Name("Host") + ": srv" + nl + nl));
        Serve(t, "HTTP/1.1 200 OK" + nl + c.Name("Transfer-Encoding") + ": chunked" + nl + c.Name("Content-Encoding") +
                     ": gzip" + nl + nl + "4" + nl + "gzip" + nl + "0" + nl + nl,
              5000, 1460, true);
        EXPECT_EQ(Saved("srv/" + tag + ".gz.gz"), "gzip");
        // Content-Length, Range and Content-Range: a part placed at the server's offset.
        WriteWholeFile(Dir + "/srv/" + tag + ".bin", "0123456789");
        TTcpTalk r;
        r.Client.SrcPort = port++;
        Send(r.Syn());
        Send(r.FromClient("GET /" + tag + ".bin HTTP/1.1" + nl + "Host: srv" + nl + c.Name("Range") + ": bytes=4-" + nl +
                          nl));
        Serve(r, "HTTP/1.1 206 Partial Content" + nl + c.Name("Content-Length") + ": 3" + nl + c.Name("Content-Range") +
                     ": bytes 5-7/10" + nl + nl + "abc",
              5000, 1460, true);
        EXPECT_EQ(Saved("srv/" + tag + ".bin"), "01234abc89");
    }
}

// Responses written back to back in one segment, to requests pipelined in one segment: each
// Content-Length body ends at its length and the next response begins right after it.
TEST_F(TScenario, PipelinedResponsesInOneSegmentEachEndAtTheirLength)
{
    for (int count : {10, 33, 1000}) {
        SCOPED_TRACE(count);
        TTcpTalk t;
        t.Client.SrcPort = static_cast<uint16_t>(41000 + count);
        Send(t.Syn());
        std::string requests, responses;
        for (int i = 0; i < count; ++i) {
            requests += "GET /p" + std::to_string(count) + "/" + std::to_string(i) + ".txt HTTP/1.1\r\nHost: srv\r\n\r\n";
            const std::string body = Pattern(static_cast<size_t>(1 + i % 17), static_cast<char>('a' + i % 5));
            responses += i % 7 == 3 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          [&] { char n[16]; std::snprintf(n, sizeof n, "%zx", body.size()); return std::string(n); }() +
                                          "\r\n" + body + "\r\n0\r\n\r\n"
                                    : Header(static_cast<int64_t>(body.size())) + body;
        }
        Send(t.FromClient(requests));
        Send(t.FromServer(responses, 5000));
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(Saved("srv/p" + std::to_string(count) + "/" + std::to_string(i) + ".txt"),
                      Pattern(static_cast<size_t>(1 + i % 17), static_cast<char>('a' + i % 5)))
                << i;
    }
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
}

// Bytes after a body's announced end that begin no response go into no file: counted and
// reported; the next response on the connection is still saved.
TEST_F(TScenario, BytesAfterTheLengthThatBeginNoResponseAreCountedNotSaved)
{
    TTcpTalk t = Open("/five.txt");
    uint32_t seq = Serve(t, Header(5) + "hello" + "extra bytes", 5000, 1460);
    seq = Serve(t, "and more junk in the next segment", seq, 1460);
    EXPECT_EQ(Saved("srv/five.txt"), "hello");
    EXPECT_EQ(Reports.BytesOutsideResponses, 11u + 33u);
    EXPECT_TRUE(Logged("Bytes after a response that begin none, given up: srv Len: 11", 2));
    Send(t.FromClient("GET /next.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
    Serve(t, Header(4) + "next", seq, 1460);
    EXPECT_EQ(Saved("srv/next.txt"), "next");
}

// A request's body is skipped by its own framing, whatever methods are followed: an upload
// whose text holds a blank line and a request line is never read as requests.
TEST_F(TScenario, RequestBodiesAreSkippedByTheirFraming)
{
    const std::string upload = "line one\r\n\r\nGET /srv HTTP/1.1\r\nHost: x\r\n\r\nreport";
    char chunkSize[16];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx", upload.size());
    struct TCase {
        const char* Tag;
        std::string Methods;
        std::string Head, Body;
        bool Continue; // the body follows a 100 Continue
    } cases[] = {
        {"length", "all", "POST /up HTTP/1.1\r\nHost: srv\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n",
         upload, false},
        {"length-get-only", "GET",
         "POST /up HTTP/1.1\r\nHost: srv\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n", upload, false},
        {"chunked", "GET,PUT", "PUT /up HTTP/1.1\r\nHost: srv\r\nTransfer-Encoding: chunked\r\n\r\n",
         std::string(chunkSize) + ";ext=1\r\n" + upload + "\r\n0\r\nX-Trailer: y\r\n\r\n", false},
        {"expect", "all",
         "POST /up HTTP/1.1\r\nHost: srv\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(upload.size()) +
             "\r\n\r\n",
         upload, true},
    };
    uint16_t port = 42000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Tag);
        std::string error;
        ASSERT_TRUE(Engine.Http().Bodies.Methods.Parse(c.Methods, error)) << error;
        const std::string dir = std::string("/") + c.Tag;
        TTcpTalk t;
        t.Client.SrcPort = port++;
        Send(t.Syn());
        uint32_t seq = 5000;
        Send(t.FromClient(c.Head));
        t.ClientSeq += static_cast<uint32_t>(c.Head.size());
        if (c.Continue)
            seq = Serve(t, "HTTP/1.1 100 Continue\r\n\r\n", seq, 1460);
        // The body and the two GETs after it, split where the body's blank line is.
        const std::string rest = c.Body + "GET " + dir + "/page.html HTTP/1.1\r\nHost: srv\r\n\r\nGET " + dir +
                                 "/style.css HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(t.FromClient(rest.substr(0, 10)));
        t.ClientSeq += 10;
        Send(t.FromClient(rest.substr(10)));
        Serve(t, Header(7) + "created" + Header(9) + "<p>page</" + Header(4) + "body", seq, 1460);
        EXPECT_EQ(Saved("srv" + dir + "/page.html"), "<p>page</");
        EXPECT_EQ(Saved("srv" + dir + "/style.css"), "body");
        EXPECT_EQ(Saved("srv.htm"), "<missing>");
        EXPECT_EQ(Saved("srvreport.htm"), "<missing>");
        EXPECT_EQ(Saved("srv/up.htm"), c.Methods == "GET" ? "<missing>" : "created");
        std::filesystem::remove_all(Dir + "/srv");
    }
}

// Responses that are framed but not saved keep the pipeline's pairs: a HEAD (a length, no
// body), a 404 whose body runs over two segments, a 304 announcing a length, and a refused
// CONNECT, each followed by a GET on the same connection. An accepted CONNECT ends HTTP.
TEST_F(TScenario, ResponsesNotSavedStillKeepTheirPlaceInThePipeline)
{
    std::vector<TSavedFile> saved;
    Reports.OnFileSaved = [&saved](const TSavedFile& f) { saved.push_back(f); };
    TTcpTalk t;
    Send(t.Syn());
    const std::string get = "GET /after.txt HTTP/1.1\r\nHost: srv\r\n\r\n";
    const std::string requests = "HEAD /h.txt HTTP/1.1\r\nHost: srv\r\n\r\nGET /missing.txt HTTP/1.1\r\nHost: srv\r\n\r\n"
                                 "GET /same.txt HTTP/1.1\r\nHost: srv\r\n\r\n" + get;
    Send(t.FromClient(requests));
    t.ClientSeq += static_cast<uint32_t>(requests.size());
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 3000\r\n\r\n" + Pattern(3000, 'n');
    const std::string responses = Header(9999) + notFound + "HTTP/1.1 304 Not Modified\r\nContent-Length: 77\r\n\r\n" +
                                  Header(5) + "after";
    Serve(t, responses, 5000, 1460);
    EXPECT_EQ(Saved("srv/after.txt"), "after");
    ASSERT_EQ(saved.size(), 1u);

    std::string error;
    ASSERT_TRUE(Engine.Http().Bodies.Methods.Parse("all", error));
    TTcpTalk p;
    p.Client.SrcPort = 40100;
    Send(p.Syn());
    const std::string connect = "CONNECT srv:443 HTTP/1.1\r\nHost: srv:443\r\n\r\n";
    Send(p.FromClient(connect));
    p.ClientSeq += static_cast<uint32_t>(connect.size());
    uint32_t seq = Serve(p, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied", 5000, 1460);
    Send(p.FromClient(get));
    p.ClientSeq += static_cast<uint32_t>(get.size());
    std::filesystem::remove(Dir + "/srv/after.txt");
    Serve(p, Header(6) + "again!", seq, 1460);
    EXPECT_EQ(Saved("srv/after.txt"), "again!");
    EXPECT_FALSE(FileExists(Dir + "/srvsrv:443.htm") || FileExists(Dir + "/srv/srv:443.htm"));

    TTcpTalk q;
    q.Client.SrcPort = 40101;
    Send(q.Syn());
    Send(q.FromClient(connect));
    q.ClientSeq += static_cast<uint32_t>(connect.size());
    const std::string tunnel = "GET /tunnel.txt HTTP/1.1\r\nHost: srv\r\n\r\n";
    seq = Serve(q, "HTTP/1.1 200 Connection established\r\n\r\n", 5000, 1460);
    Send(q.FromClient(tunnel));
    Serve(q, Header(6) + "inside", seq, 1460);
    Engine.DestroyAll();
    EXPECT_FALSE(FileExists(Dir + "/srv/tunnel.txt"));
    EXPECT_EQ(saved.size(), 2u) << "only the two GETs, nothing of a tunnel";
}

// More requests pipelined than a connection keeps: those without room are named, and the
// responses after them still meet their own requests. Requests never answered are named
// when the connection ends; a retransmitted request is not counted twice.
TEST_F(TScenario, RequestsBeyondThePipelineBoundAreNamedNotLost)
{
    std::vector<TSavedFile> incomplete;
    Reports.OnFileSaved = [&incomplete](const TSavedFile& f) {
        if (!f.Incomplete.empty())
            incomplete.push_back(f);
    };
    TTcpTalk t;
    Send(t.Syn());
    // Heads of 64 KiB less a little: 16 fit in 1 MiB besides the one being answered.
    const std::string cookie(65000, 'c');
    const int count = 20;
    uint32_t seq = 5000;
    for (int i = 0; i < count; ++i) {
        const std::string head = "GET /big/" + std::to_string(i) + " HTTP/1.1\r\nHost: srv\r\nCookie: " + cookie + "\r\n\r\n";
        Send(t.FromClient(head));
        t.ClientSeq += static_cast<uint32_t>(head.size());
    }
    EXPECT_EQ(Reports.RequestsNotFollowed, 3u);
    EXPECT_TRUE(incomplete.empty()) << "named once, when the connection ends";
    // The first 17 are answered and saved; the answer to the 18th meets its place holder.
    for (int i = 0; i < 18; ++i)
        seq = Serve(t, Header(3) + std::to_string(100 + i), seq, 1460);
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(Saved("srv/big/" + std::to_string(i) + ".htm"), i < 17 ? std::to_string(100 + i) : "<missing>") << i;
    // A request sent once there is room again is kept, and waits behind the two without.
    for (const char* path : {"/big/20", "/big/21", "/big/22"}) {
        const std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(t.FromClient(head));
        t.ClientSeq += static_cast<uint32_t>(head.size());
    }
    for (int i = 18; i < 21; ++i)
        seq = Serve(t, Header(3) + std::to_string(100 + i), seq, 1460);
    EXPECT_EQ(Saved("srv/big/20.htm"), "120");
    EXPECT_EQ(Saved("srv/big/19.htm"), "<missing>");
    // The retransmission of the first request changes nothing.
    TFrameSpec again = t.FromClient("GET /big/0 HTTP/1.1\r\nHost: srv\r\n\r\n");
    again.Seq = 1000;
    Send(again);
    Engine.DestroyAll();
    // The one waiting for its answer, the one behind it, and one line for the three not
    // followed, naming the first of them.
    ASSERT_EQ(incomplete.size(), 3u);
    EXPECT_EQ(incomplete[0].Path, "/big/21");
    EXPECT_EQ(incomplete[0].Incomplete, "incomplete: no response");
    EXPECT_EQ(incomplete[1].Path, "/big/22");
    EXPECT_EQ(incomplete[1].Incomplete, "incomplete: no response");
    EXPECT_EQ(incomplete[2].Path, "/big/17");
    EXPECT_EQ(incomplete[2].Incomplete, "incomplete: 3 requests not followed");
    EXPECT_EQ(Reports.IncompleteDownloads, 3u);
}

// A flood of tiny request heads that are never answered: each connection keeps at most
// MaxPendingRequests of them and the run at most its budget of memory, and each
// connection is named in one line, however many heads it sent.
TEST_F(TScenario, UnansweredHeadsAreBoundedAndNamedOncePerConnection)
{
    std::vector<TSavedFile> incomplete;
    Reports.OnFileSaved = [&incomplete](const TSavedFile& f) {
        if (!f.Incomplete.empty())
            incomplete.push_back(f);
    };
    const std::string tiny = "GET / HTTP/1.1\r\nHost: srv\r\n\r\n";
    std::string flood;
    for (int i = 0; i < 3000; ++i)
        flood += tiny;
    // Heads of 60 KiB: the run's budget ends before the connections' own bounds do.
    const std::string big = "GET /big HTTP/1.1\r\nHost: srv\r\nCookie: " + std::string(60000, 'c') + "\r\n\r\n";
    const int connections = 40;
    uint64_t peak = 0;
    for (int c = 0; c < connections; ++c) {
        TTcpTalk t;
        t.Client = Client;
        t.Client.SrcPort = static_cast<uint16_t>(45000 + c);
        Send(t.Syn());
        const std::string heads = c == 0 ? flood : big + big + big + big + big + big + big + big + big + big + big + big +
                                                       big + big + big + big;
        for (size_t at = 0; at < heads.size(); at += 1448) {
            Send(t.FromClient(heads.substr(at, 1448)));
            t.ClientSeq += static_cast<uint32_t>(heads.substr(at, 1448).size());
        }
        peak = std::max(peak, Engine.Http().PendingHeads.Used());
    }
    EXPECT_LE(peak, TPendingHeadBudget::Limit);
    EXPECT_GT(peak, TPendingHeadBudget::Limit - big.size() - TPendingHeadBudget::EntryCost)
        << "the budget, not another bound, stopped the big heads";
    Engine.DestroyAll();
    EXPECT_EQ(Engine.Http().PendingHeads.Used(), 0u) << "every head's room given back";
    // Per connection: the request being answered, the heads never answered and the heads
    // not followed, a line each.
    EXPECT_LE(incomplete.size(), static_cast<size_t>(3 * connections));
    const size_t kept = THTTPContext::MaxPendingRequests;
    auto named = [&incomplete](const std::string& text) {
        return std::count_if(incomplete.begin(), incomplete.end(), [&](const TSavedFile& f) { return f.Incomplete == text; });
    };
    EXPECT_EQ(named("incomplete: no response to " + std::to_string(kept) + " requests"), 1);
    EXPECT_EQ(named("incomplete: " + std::to_string(3000 - 1 - kept) + " requests not followed"), 1);
}

// An interim response, then a final one that is not saved (a dropped status), then the next
// response, all in one segment: nothing of the block is given to a body, and the next
// response is saved whole.
TEST_F(TScenario, InterimThenADroppedStatusThenTheNextResponseInOneSegment)
{
    TTcpTalk t = Open("/moved.txt");
    Send(t.FromClient("GET /next.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
    Serve(t,
          "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 301 Moved\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
              Header(5) + "hello",
          5000, 4000);
    EXPECT_EQ(Saved("srv/next.txt"), "hello");
    EXPECT_EQ(Saved("srv/moved.txt"), "<missing>");
    EXPECT_TRUE(Errors.empty());
}

// The end of a chunked message (its last chunk, trailer fields and empty line) cut by a
// segment boundary anywhere: the next response on the connection is still saved whole.
TEST_F(TScenario, ChunkedEndCutAnywhereBeforeTheNextResponse)
{
    const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
    const std::string end = "0\r\nX-Checksum: 5\r\nexpires: never\r\n\r\n";
    for (size_t cut = 0; cut <= end.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string tag = std::to_string(cut);
        TTcpTalk t;
        t.Client.SrcPort = static_cast<uint16_t>(43000 + cut);
        Send(t.Syn());
        const std::string requests = "GET /a" + tag + " HTTP/1.1\r\nHost: srv\r\n\r\nGET /b" + tag +
                                     " HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(t.FromClient(requests));
        const std::string one = first + end.substr(0, cut);
        Send(t.FromServer(one, 5000));
        Send(t.FromServer(end.substr(cut) + Header(6) + "second", 5000 + static_cast<uint32_t>(one.size())));
        EXPECT_EQ(Saved("srv/a" + tag + ".htm"), "first");
        EXPECT_EQ(Saved("srv/b" + tag + ".htm"), "second");
    }
    EXPECT_EQ(Reports.BytesOutsideResponses, 0u);
}

// The client's segments of a pipeline captured out of order: requests are taken in sequence
// order, so each answer meets its own request whatever order their segments came in.
TEST_F(TScenario, ClientSegmentsOutOfOrderAreTakenInSequenceOrder)
{
    // Each request is 40 bytes long ("GET /47000-0.txt HTTP/1.1..."); the segments are byte
    // ranges of the client's stream in the order the capture holds them.
    const struct {
        const char* Name;
        int Requests;
        std::vector<std::pair<size_t, size_t>> Segments; // from, to
    } cases[] = {
        {"second request first", 2, {{40, 80}, {0, 40}}},
        {"third, first, second", 3, {{80, 120}, {0, 40}, {40, 80}}},
        {"a request's second half first", 2, {{0, 40}, {50, 80}, {40, 50}}},
        {"one segment for two requests, overtaken by the third", 3, {{80, 120}, {0, 80}}},
    };
    uint16_t port = 47000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string tag = std::to_string(port);
        TTcpTalk t;
        t.Client.SrcPort = port++;
        Send(t.Syn());
        std::string stream;
        for (int n = 0; n < c.Requests; ++n)
            stream += "GET /" + tag + "-" + std::to_string(n) + ".txt HTTP/1.1\r\nHost: srv\r\n\r\n";
        ASSERT_EQ(stream.size(), 40u * c.Requests);
        const uint32_t start = t.ClientSeq;
        for (const auto& [from, to] : c.Segments) {
            TFrameSpec spec = t.FromClient(stream.substr(from, to - from));
            spec.Seq = start + static_cast<uint32_t>(from);
            Send(spec);
        }
        t.ClientSeq = start + static_cast<uint32_t>(stream.size());
        uint32_t serverSeq = 5000;
        for (int n = 0; n < c.Requests; ++n)
            serverSeq = Serve(t, Header(6) + "body-" + std::to_string(n), serverSeq, 1460);
        for (int n = 0; n < c.Requests; ++n)
            EXPECT_EQ(Saved("srv/" + tag + "-" + std::to_string(n) + ".txt"), "body-" + std::to_string(n)) << n;
    }
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
    EXPECT_EQ(Reports.BytesOutsideResponses, 0u);
}

// The connection's SYN captured but not the server's SYN-ACK, and the server's first segment
// overtaken by its second, which begins the second answer of a pipeline or goes on with the
// first's body: the client's acknowledgement tells where the server's stream begins, so the
// late first segment is not taken for an old one and each answer meets its own request.
TEST_F(TScenario, FirstServerSegmentOvertakenWithoutTheSynAck)
{
    for (const bool secondBeginsAnAnswer : {true, false}) {
        SCOPED_TRACE(secondBeginsAnAnswer ? "the second segment begins an answer" : "it goes on with a body");
        const std::string tag = secondBeginsAnAnswer ? "n" : "b";
        TTcpTalk t;
        t.Client.SrcPort = secondBeginsAnAnswer ? 47101 : 47102;
        Send(t.Syn());
        Send(t.FromClient("GET /" + tag + "0 HTTP/1.1\r\nHost: srv\r\n\r\nGET /" + tag +
                          "1 HTTP/1.1\r\nHost: srv\r\n\r\n"));
        const std::string first = Header(5) + "first", second = Header(6) + "second";
        const std::string both = first + second;
        const size_t cut = secondBeginsAnAnswer ? first.size() : first.size() - 3;
        Send(t.FromServer(both.substr(cut), 5000 + static_cast<uint32_t>(cut)));
        Send(t.FromServer(both.substr(0, cut), 5000));
        EXPECT_EQ(Saved("srv/" + tag + "0.htm"), "first");
        EXPECT_EQ(Saved("srv/" + tag + "1.htm"), "second");
    }
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
    EXPECT_EQ(Reports.BytesOutsideResponses, 0u);
}

// The server's first data segment overtaken by its second, with the SYN-ACK captured (with
// and without the client's SYN): the stream starts after the SYN-ACK, so both pipelined
// responses meet their own requests.
TEST_F(TScenario, FirstServerSegmentOvertakenAfterTheSynAck)
{
    for (bool clientSyn : {true, false}) {
        SCOPED_TRACE(clientSyn ? "SYN and SYN-ACK" : "SYN-ACK only");
        const std::string tag = clientSyn ? "s" : "a";
        TTcpTalk t;
        t.Client.SrcPort = clientSyn ? 44001 : 44002;
        if (clientSyn)
            Send(t.Syn());
        Send(t.FromServer("", 4999, 0x12));
        const std::string requests = "GET /" + tag + "0 HTTP/1.1\r\nHost: srv\r\n\r\nGET /" + tag +
                                     "1 HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(t.FromClient(requests));
        const std::string first = Header(5) + "first";
        Send(t.FromServer(Header(6) + "second", 5000 + static_cast<uint32_t>(first.size())));
        Send(t.FromServer(first, 5000));
        EXPECT_EQ(Saved("srv/" + tag + "0.htm"), "first");
        EXPECT_EQ(Saved("srv/" + tag + "1.htm"), "second");
    }
}

// Sequence number 0 is a number like any other: a server stream that begins there (ISN
// 0xFFFFFFFF), or whose expected number passes through it, is followed as any other. Each
// case sends its segments out of order or ends at 0 with the server's FIN.
TEST_F(TScenario, SequenceNumberZeroIsANumber)
{
    struct TCase {
        const char* Name;
        uint32_t Isn;   // of the server, as its SYN-ACK gives it
        bool Framed;    // Content-Length, or the body ends with the server's close
    } cases[] = {
        {"stream starts at 0", 0xFFFFFFFFu, true},
        {"expected number passes 0", 0xFFFFFFFFu - 1500, true},
        {"close-delimited, FIN at 0", 0xFFFFFFFFu - 3000, false},
    };
    uint16_t port = 45000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = "/zero" + std::to_string(port) + ".bin";
        TTcpTalk t;
        t.Client.SrcPort = port++;
        Send(t.Syn());
        Send(t.FromServer("", c.Isn, 0x12));
        Send(t.FromClient("GET " + path + " HTTP/1.1\r\nHost: srv\r\n\r\n"));
        const std::string head = c.Framed ? Header(3000 - 41) : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(Header(3000 - 41).size(), 41u);
        const std::string body = Pattern(3000 - head.size());
        const std::string bytes = head + body;
        const uint32_t start = c.Isn + 1;
        if (c.Framed) {
            // The second and third 1,000 bytes swapped: the expected number stands at 0 or
            // passes it while the later segment waits.
            const size_t cut = c.Isn == 0xFFFFFFFFu ? 1000 : 1500;
            Send(t.FromServer(bytes.substr(0, cut), start));
            Send(t.FromServer(bytes.substr(cut + 1000), start + static_cast<uint32_t>(cut) + 1000));
            Send(t.FromServer(bytes.substr(cut, 1000), start + static_cast<uint32_t>(cut)));
        } else {
            // The last segment carries the FIN, which lies at sequence number 0.
            Send(t.FromServer(bytes.substr(0, 2000), start));
            Send(t.FromServer(bytes.substr(2000), start + 2000, 0x19));
            ASSERT_EQ(static_cast<uint32_t>(start + bytes.size()), 0u);
        }
        EXPECT_EQ(Saved("srv" + path), body);
    }
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
}

// Response fields are read as sent: an escaped line end in a value, or an escaped field name,
// makes no field of its own, so it cannot frame the body. Each response is followed by
// another on the same connection, which is saved whole only if the first was framed right.
TEST_F(TScenario, EscapesInResponseFieldsNeverFrameTheBody)
{
    const std::string body = Pattern(400);
    struct TCase {
        const char* Tag;
        std::string Head;
    } cases[] = {
        {"length-in-a-value", "HTTP/1.1 200 OK\r\nX-Note: x%0aContent-Length: 5\r\nContent-Length: 400\r\n\r\n"},
        {"crlf-in-a-value", "HTTP/1.1 200 OK\r\nX-Note: x%0D%0AContent-Length: 5\r\nContent-Length: 400\r\n\r\n"},
        {"chunked-in-a-value",
         "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nX-Note: %0aTransfer-Encoding: chunked\r\n\r\n"},
        {"escaped-name", "HTTP/1.1 200 OK\r\nContent%2DLength: 5\r\nContent-Length: 400\r\n\r\n"},
    };
    uint16_t port = 46000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Tag);
        const std::string dir = std::string("/") + c.Tag;
        TTcpTalk t = Open(dir + "/first.bin", port++);
        const std::string next = "GET " + dir + "/next.txt HTTP/1.1\r\nHost: srv\r\n\r\n";
        Send(t.FromClient(next));
        Serve(t, c.Head + body + Header(4) + "next", 5000, 1460);
        EXPECT_EQ(Saved("srv" + dir + "/first.bin"), body);
        EXPECT_EQ(Saved("srv" + dir + "/next.txt"), "next");
    }
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
    EXPECT_EQ(Reports.BytesOutsideResponses, 0u);
}

// A "+" in a multipart boundary is a plus: the parts are found and placed in their file.
TEST_F(TScenario, PlusInAByteRangesBoundaryIsAPlus)
{
    const std::string file = Pattern(20);
    std::string body;
    for (size_t from : {0, 10})
        body += "--a+b\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(from + 9) +
                "/20\r\n\r\n" + file.substr(from, 10) + "\r\n";
    body += "--a+b--\r\n";
    TTcpTalk t = Open("/parts.bin", 40000, "Range: bytes=0-9,10-19\r\n");
    Serve(t,
          "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=a+b\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body,
          5000, 1460);
    EXPECT_EQ(Saved("srv/parts.bin"), file);
    EXPECT_EQ(Saved("srv/parts.bin.part-byteranges"), "<missing>");
}

namespace {

// An upload to /Tag/up whose body's framing is put to the test.
struct TUpload {
    const char* Tag;
    std::string Fields; // the head's lines that frame the body
    std::string Body;   // as sent

    // The upload, then a GET of name in the same folder, as the client sends them.
    std::string Then(const std::string& name) const
    {
        const std::string dir = std::string("/") + Tag;
        return "POST " + dir + "/up HTTP/1.1\r\nHost: srv\r\n" + Fields + "\r\n" + Body + "GET " + dir + "/" + name +
               " HTTP/1.1\r\nHost: srv\r\n\r\n";
    }
};

} // namespace

// A request body whose end cannot be known ends the reading of the client's bytes: what
// follows may be that body, so nothing after it is taken for a request, not even after a
// gap. The request's own answer is saved under its URL; every answer after it is framed and
// named as one to a request not known, never saved under a URL read from the body.
TEST_F(TScenario, RequestBodyOfUnknownEndEndsTheRequestStream)
{
    std::vector<TSavedFile> files;
    Reports.OnFileSaved = [&files](const TSavedFile& f) { files.push_back(f); };
    std::string error;
    ASSERT_TRUE(Engine.Http().Bodies.Methods.Parse("all", error)) << error;
    const TUpload cases[] = {
        {"too-large", "Content-Length: 99999999999999999999\r\n", "x=1&y"},
        {"negative", "Content-Length: -5\r\n", "x=1&y"},
        {"differing-list", "Content-Length: 5, 6\r\n", "x=1&y"},
        {"differing-fields", "Content-Length: 5\r\nContent-Length: 6\r\n", "x=1&y"},
        {"not-a-number", "Content-Length: five\r\n", "x=1&y"},
        {"hexadecimal", "Content-Length: 0x5\r\n", "x=1&y"},
        {"coding-not-chunked", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "x=1&y"},
        {"chunked-then-another", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
         "5\r\nx=1&y\r\n0\r\n\r\n"},
        {"broken-chunks", "Transfer-Encoding: chunked\r\n", "5x\r\nx=1&y\r\n0\r\n\r\n"},
    };
    uint16_t port = 46100;
    for (const TUpload& c : cases) {
        SCOPED_TRACE(c.Tag);
        files.clear();
        Logs.clear();
        const std::string dir = std::string("/") + c.Tag;
        TTcpTalk t = Begin(c.Then("inside.txt"), port++);
        t.ClientSeq += 700; // bytes the capture never held
        Send(t.FromClient("GET " + dir + "/after-gap.txt HTTP/1.1\r\nHost: srv\r\n\r\n"));
        Serve(t, Header(7) + "created" + Header(6) + "inside" + Header(9) + "after-gap", 5000, 1460);

        EXPECT_TRUE(std::any_of(Logs.begin(), Logs.end(), [](const auto& log) {
            return log.second == 2 &&
                   log.first.find("the client's later bytes are not read as requests") != std::string::npos;
        }));
        EXPECT_EQ(Saved("srv" + dir + "/up.htm"), "created");
        EXPECT_EQ(Saved("srv" + dir + "/inside.txt"), "<missing>");
        EXPECT_EQ(Saved("srv" + dir + "/after-gap.txt"), "<missing>");
        EXPECT_EQ(files.size(), 3u);
        if (files.size() != 3)
            continue;
        EXPECT_EQ(files[0].Path, dir + "/up");
        EXPECT_TRUE(files[0].Incomplete.empty());
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(files[i].Incomplete, "incomplete: request unknown, a request body before it could not be framed");
            EXPECT_EQ(files[i].Host, "srv");
            EXPECT_EQ(files[i].Path, "");
            EXPECT_EQ(files[i].Status, 200);
            EXPECT_TRUE(files[i].FinalPath.empty());
        }
        EXPECT_EQ(files[1].Announced, 6);
        EXPECT_EQ(files[2].Announced, 9);
    }
}

// Lengths that can be read without doubt frame the body, however they are written: the
// request after the body is read and its answer saved.
TEST_F(TScenario, RequestLengthsReadWithoutDoubtFrameTheBody)
{
    std::string error;
    ASSERT_TRUE(Engine.Http().Bodies.Methods.Parse("all", error)) << error;
    const TUpload cases[] = {
        {"blank-after", "Content-Length: 5 \r\n", "x=1&y"},
        {"same-list", "Content-Length: 5, 5\r\n", "x=1&y"},
        {"same-fields", "Content-Length: 5\r\nContent-Length: 5\r\n", "x=1&y"},
        {"leading-zeros", "Content-Length: 005\r\n", "x=1&y"},
        {"chunked-over-a-length", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n",
         "5\r\nx=1&y\r\n0\r\n\r\n"},
    };
    uint16_t port = 46200;
    for (const TUpload& c : cases) {
        SCOPED_TRACE(c.Tag);
        const std::string dir = std::string("/") + c.Tag;
        TTcpTalk t = Begin(c.Then("next.txt"), port++);
        Serve(t, Header(7) + "created" + Header(4) + "next", 5000, 1460);
        EXPECT_EQ(Saved("srv" + dir + "/up.htm"), "created");
        EXPECT_EQ(Saved("srv" + dir + "/next.txt"), "next");
    }
    EXPECT_TRUE(Logs.empty());
    EXPECT_EQ(Reports.IncompleteDownloads, 0u);
}
