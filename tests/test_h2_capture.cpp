// Real h2c traffic, captured on lo, through the flow table into TH2Consumer: every file the
// servers sent must come out byte for byte. The captures and what was served are made by
//   sudo tests/tools/record_h2c.sh
// (nginx with http2 on a plain listener and curl --http2-prior-knowledge; nginx and nghttp
// with every file at once on one connection; nghttpd pushing a style sheet to nghttp; curl
// and nghttp upgrading HTTP/1.1 connections to h2c at nghttpx, and curl's upgrade passed over
// by nginx). The upgrades go through the consumer the capture run gives every flow.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "capture/FrameDecoder.h"
#include "capture/SessionFactory.h"
#include "h2/Consumer.h"
#include "h2/Preface.h"
#include "http/SavePath.h"
#include "platform/FileStream.h"
#include "tcp/ConList.h"

namespace {

std::string Data(const std::string& name)
{
    return std::string(KESTRUP_TEST_DATA) + "/h2/" + name;
}

// Every flow is HTTP/2 here.
class TH2Factory : public TConsumerFactory {
public:
    explicit TH2Factory(THttpRun& Run) : FRun(Run) {}
    bool FollowsFromMiddle(const uint8_t* data, uint32_t length) const override
    {
        return BeginsWithH2Preface(data, length);
    }
    std::unique_ptr<TStreamConsumer> Open(const TFlowInfo& flow) override
    {
        return std::make_unique<TH2Consumer>(FRun, flow);
    }

private:
    THttpRun& FRun;
};

uint32_t Little32(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// A run of the capture's frames through a table whose every flow is HTTP/2.
struct TReplay {
    std::string Dir = MakeTempDir("h2-capture");
    THttpRun Run;
    std::vector<TSavedFile> Records;
    std::vector<std::string> Logs;

    explicit TReplay(bool decode = false)
    {
        Run.Bodies.Decode = decode;
        Run.Reports.OnFileName = [this](std::string& path, const std::string&, int64_t) {
            path = FinalFilePath(Dir, path, true);
        };
        Run.Reports.OnFileSaved = [this](const TSavedFile& f) { Records.push_back(f); };
        Run.Reports.OnLog = [this](const std::string& text, int32_t) { Logs.push_back(text); };
    }

    // Reads a classic pcap (what tcpdump -w writes, little-endian, Ethernet on lo) into a
    // table whose every flow is HTTP/2.
    void Play(const std::string& capture)
    {
        TH2Factory factory(Run);
        Play(capture, factory);
    }
    // The same with the consumers the capture run gives its flows: HTTP/1 unless their
    // first bytes or a switch of protocols say otherwise.
    void PlayAsTheRunChooses(const std::string& capture)
    {
        TTlsRun tls;
        TSessionFactory factory(Run, tls);
        Play(capture, factory);
    }
    void Play(const std::string& capture, TConsumerFactory& factory)
    {
        const std::string file = ReadWholeFile(Data(capture));
        ASSERT_GE(file.size(), 24u);
        ASSERT_EQ(Little32(file, 0), 0xa1b2c3d4u) << "a classic pcap in microseconds";
        const int32_t linkType = static_cast<int32_t>(Little32(file, 20));
        {
            TConList table(factory);
            table.OnLog = [this](const std::string& text, int32_t) { Logs.push_back(text); };
            for (size_t at = 24; at + 16 <= file.size();) {
                const uint32_t caplen = Little32(file, at + 8), wireLen = Little32(file, at + 12);
                ASSERT_LE(at + 16 + caplen, file.size());
                const uint8_t* frame = reinterpret_cast<const uint8_t*>(file.data() + at + 16);
                at += 16 + caplen;
                const TLinkHeader link = ReadLinkHeader(linkType, frame, caplen);
                TSegment segment;
                if (link.Length >= 0 &&
                    DecodeFrame(frame, caplen, static_cast<uint32_t>(link.Length), segment, link.IPVersion, wireLen))
                    DispatchSegment(table, segment);
            }
        }
        Run.Bodies.Finish();
    }

    const TSavedFile* Record(const std::string& path) const
    {
        for (const TSavedFile& f : Records)
            if (f.Path == path)
                return &f;
        return nullptr;
    }

    // The file saved for path is the served file, under the name HTTP/1 would give it.
    void ExpectServed(const std::string& path, const std::string& served, const std::string& suffix = "")
    {
        const TSavedFile* r = Record(path);
        ASSERT_NE(r, nullptr) << path;
        EXPECT_NE(r->H2Stream, 0u) << path;
        ExpectSaved(path, served, suffix);
    }
    // The same, whatever protocol brought it.
    void ExpectSaved(const std::string& path, const std::string& served, const std::string& suffix = "")
    {
        SCOPED_TRACE(path);
        const TSavedFile* r = Record(path);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->Incomplete.empty()) << r->Incomplete;
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->FinalPath, FinalFilePath(Dir, RelativeFilePath(r->Host, path, suffix), true));
        const std::string want = ReadWholeFile(Data("served/" + served));
        const std::string got = FileExists(r->FinalPath) ? ReadWholeFile(r->FinalPath) : "";
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the saved bytes differ from the served ones";
    }
};

} // namespace

TEST(TH2Capture, CurlFromNginxOneFileAConnection)
{
    TReplay replay(true);
    replay.Play("nginx-curl.pcap");
    EXPECT_EQ(replay.Records.size(), 3u);
    replay.ExpectServed("/large.bin", "large.bin");
    replay.ExpectServed("/small.txt", "small.txt");
    // Sent as nginx keeps it (gzip_static): the raw body as it came, and its decoded copy.
    replay.ExpectServed("/page.html", "page.html.gz", ".gz");
    const TSavedFile* page = replay.Record("/page.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Encoding, "gzip");
#ifndef _WIN32 // the Windows build has no decoding libraries: the body stays as it came
    EXPECT_TRUE(ReadWholeFile(page->DecodedPath) == ReadWholeFile(Data("served/page.html")));
#endif
    for (const std::string& line : replay.Logs)
        EXPECT_EQ(line.find("given up"), std::string::npos) << line;
}

TEST(TH2Capture, NghttpFromNginxEveryFileAtOnceOnOneConnection)
{
    TReplay replay;
    replay.Play("nginx-nghttp.pcap");
    const std::vector<std::string> files = {"large.bin", "small.txt", "part0.txt", "part1.txt", "part2.txt",
                                            "part3.txt", "part4.txt", "part5.txt"};
    EXPECT_EQ(replay.Records.size(), files.size() + 1);
    for (const std::string& f : files)
        replay.ExpectServed("/" + f, f);
    replay.ExpectServed("/page.html", "page.html.gz", ".gz");
    std::set<uint32_t> streams;
    for (const TSavedFile& r : replay.Records)
        streams.insert(r.H2Stream);
    EXPECT_EQ(streams.size(), replay.Records.size()) << "one stream each, on one connection";
    for (const std::string& line : replay.Logs)
        EXPECT_EQ(line.find("given up"), std::string::npos) << line;
}

TEST(TH2Capture, NghttpdPushesTheStyleSheetWithThePage)
{
    TReplay replay;
    replay.Play("nghttpd-push.pcap");
    EXPECT_EQ(replay.Records.size(), 2u);
    replay.ExpectServed("/index.html", "index.html");
    replay.ExpectServed("/style.css", "style.css");
    const TSavedFile* pushed = replay.Record("/style.css");
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->H2Stream % 2, 0u) << "a stream the server opened";
}

// curl --http2 asks each connection for h2c in its first request; nghttpx answers 101 and
// the file comes on stream 1, in the server's bytes right after the 101's head.
TEST(TH2Capture, CurlUpgradesEachConnectionToH2cAtNghttpx)
{
    TReplay replay;
    replay.PlayAsTheRunChooses("nghttpx-curl-upgrade.pcap");
    EXPECT_EQ(replay.Records.size(), 2u);
    for (const std::string& f : {"small.txt", "part2.txt"}) {
        replay.ExpectServed("/" + f, f);
        const TSavedFile* r = replay.Record("/" + f);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->H2Stream, 1u) << "the upgraded request's stream";
        EXPECT_EQ(r->Host, "127.0.0.1:18482");
        EXPECT_EQ(r->Method, "GET");
    }
    for (const std::string& line : replay.Logs)
        ADD_FAILURE() << line;
}

// nghttp -u: the first file by the upgrade, its HTTP2-Settings asking for a table of 1024
// bytes (nghttpx's encoder then says so in its first block), and the others as HTTP/2
// requests on the same connection.
TEST(TH2Capture, NghttpUpgradesThenAsksForMoreOnTheSameConnection)
{
    TReplay replay;
    replay.PlayAsTheRunChooses("nghttpx-nghttp-upgrade.pcap");
    EXPECT_EQ(replay.Records.size(), 3u);
    std::set<uint32_t> streams;
    for (const std::string& f : {"part1.txt", "small.txt", "part3.txt"}) {
        replay.ExpectServed("/" + f, f);
        const TSavedFile* r = replay.Record("/" + f);
        ASSERT_NE(r, nullptr);
        streams.insert(r->H2Stream);
        EXPECT_EQ(r->H2Stream % 2, 1u) << f << ": a stream the client opened";
    }
    EXPECT_EQ(replay.Record("/part1.txt")->H2Stream, 1u) << "the upgraded request's stream";
    // nghttp keeps streams 3 to 11 for its priority tree: its requests go on 13 and 15.
    EXPECT_EQ(streams.size(), 3u);
    for (const std::string& line : replay.Logs)
        ADD_FAILURE() << line;
}

// nginx without http2 passes curl's Upgrade over and answers as HTTP/1.1.
TEST(TH2Capture, AnUpgradeThatNginxPassesOverStaysHttp1)
{
    TReplay replay;
    replay.PlayAsTheRunChooses("nginx-curl-refused.pcap");
    ASSERT_EQ(replay.Records.size(), 1u);
    replay.ExpectSaved("/small.txt", "small.txt");
    EXPECT_EQ(replay.Records[0].H2Stream, 0u);
    for (const std::string& line : replay.Logs)
        ADD_FAILURE() << line;
}
