// kestrup-cli's own files: several capture files of which some are damaged, and the index
// (one run at a time, whole lines only).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"
#include "cli/Index.h"

namespace {

// Frames a millisecond apart from one clock: no connection times out between files.
struct TFrameClock {
    int64_t Micros = 1700000000LL * 1000000;
    TPcapRecord Next(const TFrameSpec& spec)
    {
        Micros += 1000;
        return {Micros / 1000000, static_cast<int32_t>(Micros % 1000000), BuildFrame(spec)};
    }
};

// One download on a connection of its own: the SYN and the request, then the response in
// pieces of 1400 bytes.
struct TDownload {
    TTcpTalk Talk;
    std::string Path, Body;

    TDownload(uint16_t clientPort, std::string path, std::string body) : Path(std::move(path)), Body(std::move(body))
    {
        Talk.Client.SrcPort = clientPort;
    }
    std::vector<TFrameSpec> Request() const
    {
        return {Talk.Syn(), Talk.FromClient("GET " + Path + " HTTP/1.1\r\nHost: files.test\r\n\r\n")};
    }
    std::vector<TFrameSpec> Response() const
    {
        const std::string stream =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
        std::vector<TFrameSpec> frames;
        for (size_t at = 0; at < stream.size(); at += 1400)
            frames.push_back(Talk.FromServer(stream.substr(at, 1400), 5000 + static_cast<uint32_t>(at)));
        return frames;
    }
    std::vector<TFrameSpec> All() const
    {
        std::vector<TFrameSpec> frames = Request();
        for (const TFrameSpec& f : Response())
            frames.push_back(f);
        return frames;
    }
};

void Append(std::vector<TPcapRecord>& records, TFrameClock& clock, const std::vector<TFrameSpec>& frames)
{
    for (const TFrameSpec& f : frames)
        records.push_back(clock.Next(f));
}

// The bytes of a capture file holding records, then the first extra bytes of the record
// cut: the file ends inside it.
std::string CutCapture(const std::string& scratch, const std::vector<TPcapRecord>& records, const TPcapRecord& cut,
                       size_t extra)
{
    WritePcapFile(scratch, records);
    std::string whole = ReadWholeFile(scratch);
    WritePcapFile(scratch, {cut});
    return whole + ReadWholeFile(scratch).substr(24, extra);
}

std::vector<nlohmann::json> IndexLines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The names of the files saved under out.
std::set<std::string> SavedNames(const std::string& out)
{
    std::set<std::string> names;
    if (DirectoryExists(out))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
            if (entry.is_regular_file())
                names.insert(entry.path().lexically_relative(out).string());
    return names;
}

std::string Saved(const std::string& out, const std::string& path)
{
    const std::string file = out + "/files.test" + path;
    return FileExists(file) ? ReadWholeFile(file) : "<missing>";
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Four capture files in the order of their time stamps. first: /first.bin whole and the
// first half of /across.bin; cut: /middle.bin whole, then it ends inside the third response
// frame of /lost.bin; cut2: /middle2.bin whole, then it ends inside a record's header;
// last: /last.bin whole and the second half of /across.bin, whose connection none of the
// cut files carries.
struct TDamagedCaptures {
    std::string Dir;
    std::string First, Cut, Cut2, Last;
    size_t CutFrames = 0, Cut2Frames = 0;
    TDownload FirstBin{41001, "/first.bin", std::string(3000, 'f')};
    TDownload Across{41002, "/across.bin", std::string(20000, 'x')};
    TDownload Middle{41003, "/middle.bin", std::string(2500, 'm')};
    TDownload Lost{41004, "/lost.bin", std::string(6000, 'l')};
    TDownload Middle2{41005, "/middle2.bin", std::string(1000, 'n')};
    TDownload LastBin{41006, "/last.bin", std::string(4000, 'z')};

    TDamagedCaptures()
        : Dir(MakeTempDir("cli-damaged")), First(Dir + "/first.pcap"), Cut(Dir + "/cut.pcap"),
          Cut2(Dir + "/cut2.pcap"), Last(Dir + "/last.pcap")
    {
        TFrameClock clock;
        const std::string scratch = Dir + "/scratch.pcap";
        std::vector<TPcapRecord> records;
        Append(records, clock, FirstBin.All());
        std::vector<TFrameSpec> across = Across.All();
        const size_t half = across.size() / 2;
        Append(records, clock, std::vector<TFrameSpec>(across.begin(), across.begin() + half));
        WritePcapFile(First, records);

        records.clear();
        Append(records, clock, Middle.All());
        std::vector<TFrameSpec> lost = Lost.All();
        Append(records, clock, std::vector<TFrameSpec>(lost.begin(), lost.begin() + 4));
        const TPcapRecord cutRecord = clock.Next(lost[4]);
        CutFrames = records.size();
        // Inside the frame's data: past its 16-byte record header and half of its bytes.
        WriteWholeFile(Cut, CutCapture(scratch, records, cutRecord, 16 + cutRecord.Frame.size() / 2));

        records.clear();
        Append(records, clock, Middle2.All());
        Cut2Frames = records.size();
        WriteWholeFile(Cut2, CutCapture(scratch, records, clock.Next(Middle2.Talk.FromClient("")), 7));

        records.clear();
        Append(records, clock, LastBin.All());
        Append(records, clock, std::vector<TFrameSpec>(across.begin() + half, across.end()));
        WritePcapFile(Last, records);
    }
};

} // namespace

// A damaged capture file gives up only itself: the files after it are read with the same
// connections, each damaged file is named with the frames read from it, and the run ends
// with status 1.
TEST(CliFiles, DamagedCaptureFileGivesUpOnlyItself)
{
    TDamagedCaptures c;
    const std::string cutLine = "kestrup-cli: " + c.Cut + ": cut short after " + std::to_string(c.CutFrames) + " frames\n";
    const std::string cut2Line =
        "kestrup-cli: " + c.Cut2 + ": cut short after " + std::to_string(c.Cut2Frames) + " frames\n";
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::vector<std::string> Prefix;
        std::string End; // the last lines of stderr
        bool FirstAndLast, Middle2;
    } cases[] = {
        {"the middle file cut", {"-r", c.First, c.Cut, c.Last}, {}, cutLine, true, false},
        {"given in another order", {"-r", c.Last, c.Cut, c.First}, {}, cutLine, true, false},
        {"two cut files, one after the other", {"-r", c.First, c.Cut2, c.Cut, c.Last}, {}, cutLine + cut2Line, true, true},
        {"with a filter",
         {"-r", c.First, c.Cut, c.Last, "-f", "tcp"},
         {},
         "kestrup-cli: " + c.Cut + ": cut short after " + std::to_string(c.CutFrames) +
             " frames that passed the filter\n",
         true,
         false},
        {"standard input", {"-r", "-"}, {"sh", "-c", "exec \"$@\" < " + c.Cut, "sh"},
         "kestrup-cli: -: cut short after " + std::to_string(c.CutFrames) + " frames\n", false, false},
    };
    int n = 0;
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.Name);
        const std::string out = c.Dir + "/out" + std::to_string(n++);
        std::vector<std::string> args = t.Args;
        args.insert(args.end(), {"-o", out, "--subfolders"});
        TCliResult r = RunCli(args, t.Prefix);
        EXPECT_EQ(r.Status, 1) << r.Err;
        EXPECT_TRUE(EndsWith(r.Err, t.End)) << r.Err;
        EXPECT_NE(r.Err.find("incomplete: files.test/lost.bin"), std::string::npos)
            << "the download the cut tore is named: " << r.Err;
        std::vector<const TDownload*> whole = {&c.Middle};
        if (t.FirstAndLast)
            whole.insert(whole.end(), {&c.FirstBin, &c.Across, &c.LastBin});
        if (t.Middle2)
            whole.push_back(&c.Middle2);
        std::set<std::string> expected;
        for (const TDownload* d : whole) {
            expected.insert("files.test" + d->Path);
            EXPECT_TRUE(Saved(out, d->Path) == d->Body) << d->Path;
        }
        EXPECT_EQ(SavedNames(out), expected) << "nothing else is saved";
    }
}

namespace {

// A run reading standard input from a pipe the test writes: it goes on until the pipe is
// closed.
struct TPipedRun {
    std::string Fifo;
    int Fd = -1;
    std::unique_ptr<TCliProcess> Cli;

    TPipedRun(const std::string& dir, const std::vector<std::string>& args) : Fifo(dir + "/stdin.fifo")
    {
        EXPECT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
        std::vector<std::string> all = {"-r", "-"};
        all.insert(all.end(), args.begin(), args.end());
        Cli = std::make_unique<TCliProcess>(all, std::vector<std::string>{"sh", "-c", "exec \"$@\" < " + Fifo, "sh"});
        // Read and write: opening does not wait for the reader, and a reader that ended early
        // costs no SIGPIPE.
        Fd = ::open(Fifo.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(Fd, 0);
    }
    ~TPipedRun() { CloseInput(); }
    void Write(const std::string& bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = ::write(Fd, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    }
    void CloseInput()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }
};

// Waits until the file holds count lines; false when the run ended or the seconds passed first.
bool WaitForLines(const std::string& file, size_t count, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::string text = FileExists(file) ? ReadWholeFile(file) : "";
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

// A second run given the index of a run that is still writing it stops before it reads a
// frame, and the first run's index stays its own, whole.
TEST(CliFiles, SecondRunOnOneIndexStopsAtOnce)
{
    const std::string dir = MakeTempDir("cli-index-lock");
    const std::string index = dir + "/index.jsonl";
    TDownload a(42001, "/a.bin", std::string(3000, 'a')), b(42002, "/b.bin", std::string(5000, 'b'));
    TFrameClock clock;
    std::vector<TPcapRecord> records;
    Append(records, clock, a.All());
    WritePcapFile(dir + "/a.pcap", records);
    records.clear();
    Append(records, clock, b.All());
    WritePcapFile(dir + "/b.pcap", records);
    const std::string firstPart = ReadWholeFile(dir + "/a.pcap");
    const std::string secondPart = ReadWholeFile(dir + "/b.pcap").substr(24);

    TPipedRun first(dir, {"-o", dir + "/out1", "--subfolders", "--index", index});
    first.Write(firstPart);
    ASSERT_TRUE(WaitForLines(index, 1, 30)) << "the first run never indexed /a.bin";
    const std::string before = ReadWholeFile(index);

    TCliResult second = RunCli({"-r", dir + "/b.pcap", "-o", dir + "/out2", "--subfolders", "--index", index});
    EXPECT_EQ(second.Status, 1);
    EXPECT_EQ(second.Err,
              "kestrup-cli: " + index + ": the index is being written by another run (give each run its own)\n");
    EXPECT_FALSE(FileExists(dir + "/out2/files.test/b.bin")) << "nothing is captured";
    EXPECT_EQ(ReadWholeFile(index), before) << "the first run's index is left as it was";

    first.Write(secondPart);
    first.CloseInput();
    TCliResult r = first.Cli->Wait();
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<nlohmann::json> lines = IndexLines(ReadWholeFile(index));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], "/a.bin");
    EXPECT_EQ(lines[0]["sha256"], Sha256Hex(reinterpret_cast<const uint8_t*>(a.Body.data()), a.Body.size()));
    EXPECT_EQ(lines[1]["path"], "/b.bin");
    EXPECT_EQ(lines[1]["sha256"], Sha256Hex(reinterpret_cast<const uint8_t*>(b.Body.data()), b.Body.size()));

    // Once the first run has ended, the index is free for the next.
    TCliResult third = RunCli({"-r", dir + "/b.pcap", "-o", dir + "/out3", "--subfolders", "--index", index});
    EXPECT_EQ(third.Status, 0) << third.Err;
    EXPECT_EQ(IndexLines(ReadWholeFile(index)).size(), 1u);
}

// The index on a disk that fills up: the line that does not fit goes, the lines before it
// stay whole, and the run says why it ended.
TEST(CliFiles, FullDiskLeavesOnlyWholeIndexLines)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string dir = MakeTempDir("cli-index-full");
    const std::string disk = dir + "/disk";
    ForceDirectories(disk);
    ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk}), 0);
    struct TUnmount {
        std::string Dir;
        ~TUnmount() { RunCommand({"umount", "-l", Dir}); }
    } unmount{disk};

    // Lines of differing lengths, far more of them than 16 KiB holds.
    TFrameClock clock;
    std::vector<TPcapRecord> records;
    for (int i = 0; i < 150; ++i)
        Append(records, clock,
               TDownload(static_cast<uint16_t>(43000 + i), "/f" + std::string(i % 37, 'p') + std::to_string(i), "body")
                   .All());
    WritePcapFile(dir + "/many.pcap", records);

    const std::string index = disk + "/index.jsonl";
    TCliResult r = RunCli({"-r", dir + "/many.pcap", "-o", dir + "/out", "--subfolders", "--index", index});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("kestrup-cli: " + index + ": cannot write the index: No space left on device\n"),
              std::string::npos)
        << r.Err;
    const std::string text = ReadWholeFile(index);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the index ends with a whole line";
    std::vector<nlohmann::json> lines;
    EXPECT_NO_THROW(lines = IndexLines(text)) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_GT(lines.size(), 10u);
    EXPECT_LT(lines.size(), 150u);
    for (const nlohmann::json& line : lines)
        EXPECT_EQ(ReadWholeFile(line["file"].get<std::string>()), "body") << line.dump();
}
