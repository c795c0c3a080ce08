// The capture thread through the real library's loop, on a capture file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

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

namespace {

// The frame of spec under the link header of linkType: Ethernet (1), raw IP (101) or Linux
// cooked capture v1 (113).
std::vector<uint8_t> FrameOfLinkType(const TFrameSpec& spec, uint32_t linkType)
{
    std::vector<uint8_t> frame = BuildFrame(spec);
    if (linkType == 1)
        return frame;
    frame.erase(frame.begin(), frame.begin() + 14);
    if (linkType == 113) {
        // Sent to this host, ARPHRD_ETHER, a 6-byte address, IPv4.
        const std::vector<uint8_t> cooked = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
        frame.insert(frame.begin(), cooked.begin(), cooked.end());
    }
    return frame;
}

// A capture file of linkType with two downloads, /NAME-80.bin from port 80 and
// /NAME-8080.bin from port 8080, starting at second at; the client ports are taken from
// second at too, so that the files of one run hold connections of their own.
void WriteTwoDownloads(const std::string& fileName, const std::string& name, uint32_t linkType, int64_t at)
{
    std::vector<TPcapRecord> records;
    for (uint16_t port : {80, 8080}) {
        TTcpTalk talk;
        talk.Client.SrcPort = static_cast<uint16_t>(30000 + at % 10000);
        talk.Client.DstPort = port;
        const std::string body = name + " from port " + std::to_string(port);
        const std::string path = "/" + name + "-" + std::to_string(port) + ".bin";
        for (const TFrameSpec& spec :
             {talk.Syn(), talk.FromClient("GET " + path + " HTTP/1.1\r\nHost: link.test\r\n\r\n"),
              talk.FromServer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                              5000)})
            records.push_back({at++, 0, FrameOfLinkType(spec, linkType)});
    }
    WritePcapFile(fileName, records, linkType);
}

// The files a run over these capture files saves under out, by their path below it.
std::map<std::string, std::string> SavedByRun(const std::vector<std::string>& files, const std::string& filter,
                                              const std::string& out)
{
    TCaptureSource source;
    source.Files = files;
    source.Filter = filter;
    auto engine = std::make_unique<TEngine>();
    engine->Http().Reports.OnFileName = [&out](std::string& path, const std::string&, int64_t) {
        path = FinalFilePath(out, path, true);
    };
    TCaptureRun run(source, std::move(engine));
    const TOpenResult opened = run.Open();
    EXPECT_TRUE(opened.Ok()) << opened.Reason;
    run.Start();
    run.WaitFor();
    EXPECT_EQ(run.Thread().RunError(), "");
    std::map<std::string, std::string> saved;
    if (!DirectoryExists(out))
        return saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
        if (entry.is_regular_file())
            saved[std::filesystem::relative(entry.path(), out).generic_string()] = ReadWholeFile(entry.path().string());
    return saved;
}

} // namespace

// Files of the same and of other link types read as one run with one filter: each file is
// filtered by a program made for its own link type, so the run saves what a run over each
// file alone saves.
TEST(CaptureThread, FilterHoldsAcrossFilesOfSeveralLinkTypes)
{
    const std::string dir = MakeTempDir("filter-linktypes");
    struct TFile {
        const char* Name;
        uint32_t LinkType;
    } kinds[] = {{"ethernet", 1}, {"raw", 101}, {"ethernet-again", 1}, {"cooked", 113}};
    std::vector<std::string> files;
    for (const TFile& kind : kinds) {
        files.push_back(dir + "/" + kind.Name + ".pcap");
        WriteTwoDownloads(files.back(), kind.Name, kind.LinkType, 1700000000 + 10 * static_cast<int64_t>(files.size()));
    }
    const std::string filter = "tcp port 80";

    const std::map<std::string, std::string> together = SavedByRun(files, filter, dir + "/together");
    std::map<std::string, std::string> alone;
    for (size_t i = 0; i < files.size(); ++i)
        alone.merge(SavedByRun({files[i]}, filter, dir + "/alone" + std::to_string(i)));

    std::map<std::string, std::string> expected;
    for (const TFile& kind : kinds)
        expected["link.test/" + std::string(kind.Name) + "-80.bin"] = std::string(kind.Name) + " from port 80";
    EXPECT_EQ(together, expected);
    EXPECT_EQ(alone, expected);
}

TEST(FileFilter, CompiledOnceForEachLinkType)
{
    const std::string dir = MakeTempDir("filter-once");
    struct TFile {
        const char* Name;
        uint32_t LinkType;
        size_t CompiledAfter; // compilations once the filter is set on this file
    } kinds[] = {{"ethernet", 1, 1}, {"raw", 101, 2}, {"ethernet-again", 1, 2}, {"cooked", 113, 3}, {"raw-again", 101, 3}};
    TFileFilter filter("tcp port 80");
    for (const TFile& kind : kinds) {
        SCOPED_TRACE(kind.Name);
        const std::string file = dir + "/" + kind.Name + ".pcap";
        WriteTwoDownloads(file, kind.Name, kind.LinkType, 1700000000);
        std::string error;
        TPcapHandle handle = OpenCaptureFile(file, error);
        ASSERT_NE(handle, nullptr) << error;
        ASSERT_TRUE(filter.SetOn(handle.get(), error)) << error;
        EXPECT_EQ(filter.Compilations(), kind.CompiledAfter);
        // The program set is the one for this file's link type: the three frames to and
        // from port 80 pass, those of port 8080 do not.
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        int passed = 0;
        while (Pcap.next_ex(handle.get(), &header, &bytes) == 1)
            ++passed;
        EXPECT_EQ(passed, 3);
    }
}

TEST(FileFilter, ExpressionThatALinkTypeCannotTakeFailsOnThatFileAlone)
{
    const std::string dir = MakeTempDir("filter-ether");
    WriteTwoDownloads(dir + "/ethernet.pcap", "ethernet", 1, 1700000000);
    WriteTwoDownloads(dir + "/raw.pcap", "raw", 101, 1700000000);
    TFileFilter filter("ether src 02:00:00:00:00:01");
    std::string error;
    TPcapHandle ethernet = OpenCaptureFile(dir + "/ethernet.pcap", error);
    TPcapHandle raw = OpenCaptureFile(dir + "/raw.pcap", error);
    ASSERT_TRUE(ethernet && raw) << error;
    EXPECT_TRUE(filter.SetOn(ethernet.get(), error)) << error;
    EXPECT_FALSE(filter.SetOn(raw.get(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(filter.SetOn(ethernet.get(), error)) << "the Ethernet program is still there";
}
