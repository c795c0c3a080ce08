// End to end on the loopback interface: a paced local HTTP server, curl as the client, and
// the real capture thread saving what crosses the wire. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "FrameBuilder.h"
#include "Process.h"
#include "capture/CaptureRun.h"
#include "http/SavePath.h"
#include "platform/FileStream.h"
#include "platform/NetOrder.h"

namespace {

using namespace std::chrono_literals;

class TLiveCapture : public testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "capturing on lo needs root";
        Www = MakeTempDir("www");
        Out = MakeTempDir("out");
        Server = std::make_unique<TTestHttpServer>(Www);
    }

    void TearDown() override
    {
        if (Run) {
            Run->StopLoop();
            Run->WaitFor();
        }
    }

    // Captures only the traffic of the test's own servers (Server and the ports given), so
    // that other tests' downloads on lo at the same time never reach the run.
    void StartRun(bool log = false, const std::vector<int>& morePorts = {})
    {
        auto engine = std::make_unique<TEngine>();
        engine->Http().Reports.OnFileName = [this](std::string& path, const std::string&, int64_t) {
            path = FinalFilePath(Out, path, true);
        };
        engine->Http().Reports.OnLog = [this](const std::string& text, int32_t level) {
            std::lock_guard<std::mutex> lock(LogLock);
            Logs.push_back(std::to_string(level) + " " + text);
        };
        std::string error;
        TPcapHandle handle = OpenLiveCapture("lo", error);
        ASSERT_NE(handle, nullptr) << error;
        std::vector<int> ports = {Server->Port()};
        ports.insert(ports.end(), morePorts.begin(), morePorts.end());
        ASSERT_TRUE(SetCaptureFilter(handle.get(), ServerPortsFilter(ports), true, error)) << error;
        Run = std::make_unique<TSniffThread>(std::move(engine), log, Out);
        Run->SetHandle(std::move(handle));
        Run->Start();
    }

    // Stops at once: the run still takes the frames captured before the stop.
    void StopRun()
    {
        Run->StopLoop();
        Run->WaitFor();
    }

    std::string Serve(const std::string& name, const std::string& data)
    {
        ForceDirectories(ExtractFileDir(Www + "/" + name));
        WriteWholeFile(Www + "/" + name, data);
        return data;
    }

    int Curl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"curl", "-s", "--http1.1", "--max-time", "60"});
        return RunCommand(args);
    }

    std::string Saved(const std::string& rel)
    {
        return FileExists(Out + "/" + rel) ? ReadWholeFile(Out + "/" + rel) : "<missing>";
    }

    std::string Host() const { return "127.0.0.1"; }

    std::string Www, Out;
    std::unique_ptr<TTestHttpServer> Server;
    std::unique_ptr<TSniffThread> Run;
    std::mutex LogLock;
    std::vector<std::string> Logs;
};

// The server direction's payload, rebuilt from the raw log in sequence order.
std::string ServerStream(const std::string& log, uint16_t serverPort)
{
    std::map<uint32_t, std::string> bySeq;
    size_t at = 0;
    while (at + 46 <= log.size()) {
        const auto* rec = reinterpret_cast<const uint8_t*>(log.data() + at);
        uint32_t n = rec[42] | rec[43] << 8 | rec[44] << 16 | static_cast<uint32_t>(rec[45]) << 24;
        const uint8_t* tcp = rec + 21;
        if (ReadWordBE(tcp) == serverPort && n > 0)
            bySeq[ReadLongBE(tcp + 4)] = log.substr(at + 46, n);
        at += 46 + n;
    }
    std::string stream;
    uint32_t next = bySeq.empty() ? 0 : bySeq.begin()->first;
    for (auto& [seq, data] : bySeq) {
        uint32_t skip = next - seq; // retransmitted bytes already taken
        if (static_cast<int32_t>(skip) < 0)
            return stream + "<gap>";
        if (skip < data.size()) {
            stream += data.substr(skip);
            next = seq + static_cast<uint32_t>(data.size());
        }
    }
    return stream;
}

} // namespace

// A capture filter on lo: the run sees only the traffic it names, and the kernel still lets
// only the arriving copy of each frame into the buffer (the library would drop the leaving
// copy later, after it had taken room there: the frames the kernel counts would be twice
// those the run takes).
TEST_F(TLiveCapture, FilterOnLoopbackKeepsOnlyArrivingFramesInTheKernelBuffer)
{
    const std::string data = Serve("filtered.bin", RandomBytes(2 << 20, 9));
    TTestHttpServer other(Www);
    TCaptureSource source;
    source.Device = "lo";
    source.Filter = ServerPortsFilter({Server->Port()});
    auto engine = std::make_unique<TEngine>();
    engine->Http().Reports.OnFileName = [this](std::string& path, const std::string&, int64_t) { path = FinalFilePath(Out, path, true); };
    TCaptureRun run(source, std::move(engine));
    const TOpenResult opened = run.Open();
    ASSERT_TRUE(opened.Ok()) << opened.Reason;
    run.Start();
    ASSERT_EQ(Curl({"-o", "/dev/null", Server->Url("/filtered.bin")}), 0);
    ASSERT_EQ(Curl({"-o", "/dev/null", other.Url("/filtered.bin")}), 0);
    std::this_thread::sleep_for(1500ms);
    run.Stop();
    run.WaitFor();

    EXPECT_EQ(Saved(Host() + "/filtered.bin"), data);
    EXPECT_EQ(run.Engine().Table().ConnectionsOpened, 1u) << "the other server's connection is filtered out";
    const TRunCounters& c = run.Thread().Counters();
    ASSERT_TRUE(c.KernelDropsKnown);
    EXPECT_GT(c.Frames, 30u);
    // Frames of the download that arrive after the stop may count in the kernel only.
    EXPECT_LT(c.KernelReceived, c.Frames * 5 / 4 + 10) << c.KernelReceived << " in the kernel, " << c.Frames << " taken";
}

TEST_F(TLiveCapture, RawLogHoldsTheServedBytes)
{
    std::string data = Serve("raw.bin", RandomBytes(3 << 20, 1));
    StartRun(true);
    ASSERT_EQ(Curl({"-o", "/dev/null", Server->Url("/raw.bin")}), 0);
    StopRun();
    EXPECT_EQ(Run->RunError(), "");
    std::string stream = ServerStream(ReadWholeFile(Run->LogFileName()), static_cast<uint16_t>(Server->Port()));
    size_t headerEnd = stream.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(stream.substr(headerEnd + 4) == data) << "rebuilt " << stream.size() - headerEnd - 4 << " of "
                                                       << data.size() << " bytes";
    // The run has ended: stopping it again, twice, is harmless.
    Run->StopLoop();
    Run->StopLoop();
}

TEST_F(TLiveCapture, DownloadsBecomeFiles)
{
    std::string big = Serve("big.bin", RandomBytes(6 << 20, 2));
    std::string chunked = Serve("ch.bin", RandomBytes(700000, 3));
    std::string gz = Serve("data.gz", RandomBytes(200000, 4)); // sent as stored, flagged gzip
    std::string one = Serve("one.txt", "first file on the connection\n");
    std::string two = Serve("two.txt", "second file on the same connection\n");
    StartRun();
    ASSERT_EQ(Curl({"-o", "/dev/null", Server->Url("/big.bin")}), 0);
    ASSERT_EQ(Curl({"-o", "/dev/null", Server->Url("/chunked/ch.bin")}), 0);
    ASSERT_EQ(Curl({"-o", "/dev/null", Server->Url("/gzip/data.gz")}), 0);
    // Two URLs in one curl run share one keep-alive connection.
    ASSERT_EQ(Curl({"-o", "/dev/null", "-o", "/dev/null", Server->Url("/one.txt"), Server->Url("/two.txt")}), 0);
    ASSERT_EQ(Curl({"-o", "/dev/null", Server->Url("/status/404")}), 0);
    ASSERT_EQ(Curl({"-o", "/dev/null", Server->Url("/status/301")}), 0);
    StopRun();

    EXPECT_TRUE(Saved(Host() + "/big.bin") == big) << "Content-Length download";
    EXPECT_TRUE(Saved(Host() + "/chunked/ch.bin") == chunked) << "chunked download";
    EXPECT_TRUE(Saved(Host() + "/gzip/data.gz.gz") == gz) << "gzip body kept as sent, its coding's .gz added";
    EXPECT_EQ(Saved(Host() + "/one.txt"), one);
    EXPECT_EQ(Saved(Host() + "/two.txt"), two);
    EXPECT_FALSE(FileExists(Out + "/" + Host() + "/status/404.htm"));
    EXPECT_FALSE(FileExists(Out + "/" + Host() + "/status/301.htm"));
}

TEST_F(TLiveCapture, ResumedDownloadJoinsThePartStillInTheTable)
{
    std::string data = Serve("resume.bin", RandomBytes(2 << 20, 5));
    std::string partial = MakeTempDir("curl") + "/resume.bin";
    StartRun();
    // The server closes after 700000 bytes; curl keeps what it got and then asks for the rest.
    EXPECT_NE(Curl({"-o", partial, Server->Url("/cut/resume.bin?after=700000")}), 0);
    ASSERT_EQ(Curl({"-C", "-", "-o", partial, Server->Url("/cut/resume.bin?after=700000")}), 0);
    ASSERT_TRUE(ReadWholeFile(partial) == data) << "the client itself got the whole file";
    StopRun();
    EXPECT_TRUE(Saved(Host() + "/cut/resume.bin") == data);
}

TEST_F(TLiveCapture, ResumedDownloadWithoutPartIsWrittenAtItsOffset)
{
    std::string data = Serve("tail.bin", RandomBytes(1 << 20, 6));
    std::string partial = MakeTempDir("curl") + "/tail.bin";
    StartRun();
    ASSERT_EQ(Curl({"-r", "0-299999", "-o", partial, Server->Url("/tail.bin")}), 0);
    // The first part was complete and saved: nothing is held in memory any more.
    ASSERT_EQ(Curl({"-C", "-", "-o", partial, Server->Url("/tail.bin")}), 0);
    StopRun();
    EXPECT_TRUE(Saved(Host() + "/tail.bin") == data);
    std::lock_guard<std::mutex> lock(LogLock);
    bool logged = false;
    for (const std::string& l : Logs)
        logged |= l.rfind("2 Partial Content File " + Host(), 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(TLiveCapture, NewRunNeverTakesTheLogOfARunStillWritingIt)
{
    StartRun(true);
    // The running run's log is still empty, yet it is not free for another run.
    for (int i = 0; i < 100 && !FileExists(Out + "/Kestrup1.log"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ChooseLogFileName(Out), Out + "/Kestrup2.log");
    StopRun();
    EXPECT_EQ(Run->LogFileName(), Out + "/Kestrup1.log");
    // Released once that run has ended, and taken again: nothing was captured into it (the
    // run's filter keeps other traffic on lo out).
    EXPECT_EQ(FileSizeOf(Out + "/Kestrup1.log"), 0);
    EXPECT_EQ(ChooseLogFileName(Out), Out + "/Kestrup1.log");
}

TEST_F(TLiveCapture, DownloadAfterStopIsNotSaved)
{
    TScratchDir www("stop-www");
    WriteWholeFile(www.Path + "/before.bin", RandomBytes(2 << 20, 7));
    WriteWholeFile(www.Path + "/after.bin", RandomBytes(2 << 20, 8));
    TPlainHttpServer unpaced(www.Path);
    StartRun(false, {unpaced.Port()});
    ASSERT_EQ(Curl({"-o", "/dev/null", unpaced.Url("/before.bin")}), 0);
    Run->StopLoop();
    // The run still takes the frames that reach it in the next second or so, but only those
    // captured before the stop.
    ASSERT_EQ(Curl({"-o", "/dev/null", unpaced.Url("/after.bin")}), 0);
    Run->WaitFor();
    EXPECT_EQ(Run->RunError(), "");
    EXPECT_TRUE(Saved(Host() + "/before.bin") == ReadWholeFile(www.Path + "/before.bin")) << "finished before Stop";
    EXPECT_FALSE(FileExists(Out + "/" + Host() + "/after.bin")) << "started after Stop";
}
