// The capture thread through the real library's loop, on a capture file.
#include <gtest/gtest.h>

#include <atomic>

#include "FrameBuilder.h"
#include "capture/CaptureRun.h"
#include "http/SavePath.h"

#include <sstream>

namespace {

struct TLogRecord {
    std::string IP, TCP, Payload;
};

std::vector<TLogRecord> ReadLog(const std::string& fileName)
{
    std::string data = ReadWholeFile(fileName);
    std::vector<TLogRecord> records;
    size_t at = 0;
    while (at + 46 <= data.size()) {
        uint32_t n = static_cast<uint8_t>(data[at + 42]) | static_cast<uint8_t>(data[at + 43]) << 8 |
                     static_cast<uint8_t>(data[at + 44]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(data[at + 45])) << 24;
        records.push_back({data.substr(at, 21), data.substr(at + 21, 21), data.substr(at + 46, n)});
        at += 46 + n;
    }
    EXPECT_EQ(at, data.size()) << "the log ends with a whole record";
    return records;
}

std::unique_ptr<TSniffThread> StartReplay(const std::string& capture, bool log, const std::string& logDir)
{
    std::string error;
    TPcapHandle handle = OpenCaptureFile(capture, error);
    EXPECT_NE(handle, nullptr) << error;
    auto run = std::make_unique<TSniffThread>(std::make_unique<TEngine>(), log, logDir);
    run->SetHandle(std::move(handle));
    return run;
}

} // namespace

TEST(CaptureThread, ReplayLogsEveryDecodedSegment)
{
    std::string dir = MakeTempDir("replay");
    TTcpTalk talk;
    std::vector<TPcapRecord> records;
    auto add = [&records](const TFrameSpec& s) { records.push_back({1700000000, 0, BuildFrame(s)}); };
    add(talk.Syn());
    add(talk.FromClient("GET /a HTTP/1.1\r\n\r\n"));
    add(talk.FromServer("HTTP/1.1 200 OK\r\n", 5000));
    TFrameSpec udp = talk.FromClient("not tcp");
    udp.Protocol = 17;
    add(udp);
    add(talk.FromServer("body", 5017, 0x11));
    WritePcapFile(dir + "/in.pcap", records);

    auto run = StartReplay(dir + "/in.pcap", true, dir);
    std::atomic<int> ended{0};
    std::string endError = "unset";
    run->OnRunEnded = [&](const std::string& e) {
        endError = e;
        ++ended;
    };
    run->Start();
    run->WaitFor();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(endError, "");
    EXPECT_EQ(run->Counters().Frames, 5u);
    EXPECT_EQ(run->Counters().Segments, 4u);
    EXPECT_EQ(run->LogFileName(), dir + "/Kestrup1.log");

    std::vector<TLogRecord> log = ReadLog(run->LogFileName());
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].Payload, "");
    EXPECT_EQ(log[1].Payload, "GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(log[2].Payload, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(log[3].Payload, "body");
    EXPECT_EQ(static_cast<uint8_t>(log[3].TCP[13]), 0x11);

    // Stopping an ended run, even twice, does nothing harmful.
    run->StopLoop();
    run->StopLoop();
}

TEST(CaptureThread, NoLogFileWithLoggingOff)
{
    std::string dir = MakeTempDir("nolog");
    TTcpTalk talk;
    WritePcapFile(dir + "/in.pcap", {{1700000000, 0, BuildFrame(talk.Syn())}});
    auto run = StartReplay(dir + "/in.pcap", false, dir);
    run->Start();
    run->WaitFor();
    EXPECT_TRUE(run->LogFileName().empty());
    EXPECT_FALSE(FileExists(dir + "/Kestrup1.log"));
}

TEST(CaptureThread, UnwritableLogEndsTheRunWithItsReason)
{
    std::string dir = MakeTempDir("badlog");
    TTcpTalk talk;
    WritePcapFile(dir + "/in.pcap", {{1700000000, 0, BuildFrame(talk.Syn())}});
    auto run = StartReplay(dir + "/in.pcap", true, dir + "/no/such/dir");
    std::string endError;
    run->OnRunEnded = [&](const std::string& e) { endError = e; };
    run->Start();
    run->WaitFor();
    EXPECT_NE(endError.find("Kestrup1.log"), std::string::npos) << endError;
    EXPECT_EQ(run->Counters().Frames, 0u) << "no frame is read without the log";
    run->StopLoop();
}

TEST(CaptureThread, ErrorInsideHandlerEndsRunAfterCleanUp)
{
    // A table event that throws stands in for any error on the capture path.
    std::string dir = MakeTempDir("handlererror");
    TTcpTalk talk;
    std::vector<TPcapRecord> records;
    for (int i = 0; i < 5; ++i) {
        TTcpTalk t = talk;
        t.Client.SrcPort = static_cast<uint16_t>(40000 + i);
        records.push_back({1700000000, 0, BuildFrame(t.Syn())});
    }
    WritePcapFile(dir + "/in.pcap", records);
    auto run = StartReplay(dir + "/in.pcap", true, dir);
    int statusCalls = 0;
    run->Engine().Table().OnStatus = [&](int32_t, const std::string&) {
        if (++statusCalls == 2)
            throw std::runtime_error("disk full");
    };
    std::string endError;
    run->OnRunEnded = [&](const std::string& e) { endError = e; };
    run->Start();
    run->WaitFor();
    EXPECT_EQ(endError, "disk full");
    EXPECT_EQ(run->Counters().Frames, 2u) << "no frame is handled after the error";
    EXPECT_EQ(run->Engine().Table().Count(), 0) << "the clean-up destroyed the table's connections";
    EXPECT_EQ(ReadLog(run->LogFileName()).size(), 2u);
}

TEST(CaptureThread, RecordedSessionReplaysIntoFiles)
{
    // A session recorded on lo: Content-Length, chunked with split size lines, gzip,
    // keep-alive, 404 and 301, and a download cut by the server then resumed.
    const std::string data = std::string(KESTRUP_TEST_DATA) + "/http-session";
    std::string out = MakeTempDir("replayout");
    auto run = StartReplay(std::string(KESTRUP_TEST_DATA) + "/http-session.pcap", false, out);
    std::vector<std::string> saved;
    run->Engine().Http().Reports.OnFileName = [&](std::string& path, const std::string&, int64_t) {
        path = FinalFilePath(out, path, true);
        saved.push_back(path);
    };
    run->Start();
    run->WaitFor();
    EXPECT_EQ(run->RunError(), "");

    std::istringstream expected(ReadWholeFile(data + "/expected.txt"));
    std::string rel, served;
    size_t count = 0;
    while (expected >> rel >> served) {
        ++count;
        EXPECT_TRUE(FileExists(out + "/" + rel)) << rel;
        if (FileExists(out + "/" + rel)) {
            EXPECT_TRUE(ReadWholeFile(out + "/" + rel) == ReadWholeFile(data + "/" + served)) << rel;
        }
    }
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(saved.size(), count) << "nothing else is saved: no file for the 404 and the 301";
}

// A capture file that can no longer be read when its turn comes (it changed after the run
// checked it) is given up with the library's reason, and the file after it is read.
TEST(CaptureThread, FileUnreadableAtItsTurnIsGivenUpAlone)
{
    std::string dir = MakeTempDir("unreadable-turn");
    std::vector<std::string> names = {dir + "/a.pcap", dir + "/b.pcap", dir + "/c.pcap"};
    const std::string body(2000, 'c');
    for (size_t i = 0; i < names.size(); ++i) {
        TTcpTalk talk;
        talk.Client.SrcPort = static_cast<uint16_t>(40000 + i);
        const int64_t at = 1700000000 + static_cast<int64_t>(i) * 10;
        const std::string path = "/" + std::to_string(i) + ".bin";
        WritePcapFile(names[i], {{at, 0, BuildFrame(talk.Syn())},
                                 {at + 1, 0, BuildFrame(talk.FromClient("GET " + path + " HTTP/1.1\r\nHost: turn.test\r\n\r\n"))},
                                 {at + 2, 0, BuildFrame(talk.FromServer("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body, 5000))}});
    }
    TCaptureSource source;
    source.Files = names;
    auto engine = std::make_unique<TEngine>();
    const std::string out = dir + "/out";
    engine->Http().Reports.OnFileName = [&out](std::string& path, const std::string&, int64_t) { path = FinalFilePath(out, path, true); };
    TCaptureRun run(source, std::move(engine));
    ASSERT_TRUE(run.Open().Ok());
    WriteWholeFile(names[1], "no longer a capture file");
    run.Start();
    run.WaitFor();

    EXPECT_EQ(run.Thread().RunError(), "");
    ASSERT_EQ(run.Thread().FileFailures().size(), 1u);
    const TFileFailure& failure = run.Thread().FileFailures().front();
    EXPECT_EQ(failure.FileName, names[1]);
    EXPECT_EQ(failure.Frames, 0u);
    EXPECT_FALSE(failure.CutShort);
    EXPECT_FALSE(failure.Reason.empty());
    EXPECT_EQ(run.Thread().Counters().Frames, 6u);
    EXPECT_EQ(ReadWholeFile(out + "/turn.test/0.bin"), body);
    EXPECT_FALSE(FileExists(out + "/turn.test/1.bin"));
    EXPECT_EQ(ReadWholeFile(out + "/turn.test/2.bin"), body);
}
