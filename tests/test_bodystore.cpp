// Bodies on their way to disk: part files, their clean-up, write failures, range parts that
// arrive in any order, and a writer that never leaves the output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "FrameBuilder.h"
#include "Process.h"
#include "http/BodyStore.h"
#include "http/BodyWriter.h"
#include "http/Exchange.h"
#include "http/ResponseHead.h"
#include "http/ResponseSaver.h"
#include "http/ContentRange.h"
#include "http/SavePath.h"
#include "platform/PackedTime.h"
#include "capture/Engine.h"

namespace fs = std::filesystem;

namespace {

// Byte i of the file every test downloads; any stretch can be made without the rest.
char FileByte(uint64_t i)
{
    return static_cast<char>((i * 131 + i / 4093) & 0xFF);
}

std::string FileBytes(uint64_t from, uint64_t count)
{
    std::string s(count, '\0');
    for (uint64_t i = 0; i < count; ++i)
        s[i] = FileByte(from + i);
    return s;
}

uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The files below a folder, as relative names.
std::vector<std::string> FilesBelow(const std::string& dir)
{
    std::vector<std::string> names;
    if (!fs::exists(dir))
        return names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory())
            names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The head of a 200 response without any field that matters to saving.
TResponseHead OkHead()
{
    TResponseHead head;
    head.Status = 200;
    return head;
}

// A run's engine saving into Out, fed with crafted segments through the dispatch.
class TStoreRun : public testing::Test {
protected:
    void SetUp() override
    {
        Dir = MakeTempDir("store");
        Out = Dir + "/out";
        Engine = std::make_unique<TEngine>();
        Engine->Table().Clock = [] { return std::chrono::seconds(1765800000); };
        Engine->Http().Reports.OnOutputFolder = [this] { return Out; };
        Engine->Http().Reports.OnFileName = [this](std::string& path, const std::string&, int64_t) {
            path = FinalFilePath(Out, path, Subfolders);
        };
        Engine->Http().Reports.OnLog = [this](const std::string& text, int32_t level) { Logs.push_back({text, level}); };
        Engine->Http().Reports.OnError = [this](const std::string& text) { Errors.push_back(text); };
        Engine->Http().Reports.OnFileSaved = [this](const TSavedFile& f) { Saved.push_back(f); };
    }
    void TearDown() override
    {
        Engine.reset();
        fs::remove_all(Dir);
    }

    void Send(const TFrameSpec& spec)
    {
        TBuiltSegment b = BuildSegment(spec);
        DispatchSegment(Engine->Table(), b.Segment);
    }

    TTcpTalk Open(const std::string& path, uint16_t clientPort, const std::string& extraHeaders = "")
    {
        TTcpTalk t;
        t.Client.SrcPort = clientPort;
        Send(t.Syn());
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: srv\r\n" + extraHeaders + "\r\n";
        Send(t.FromClient(request));
        t.ClientSeq += static_cast<uint32_t>(request.size());
        return t;
    }

    // Sends bytes from sequence number seq on in segments of segment bytes; returns the next.
    uint32_t Serve(const TTcpTalk& t, const std::string& bytes, uint32_t seq, size_t segment = 1460)
    {
        for (size_t at = 0; at < bytes.size(); at += segment) {
            std::string part = bytes.substr(at, segment);
            Send(t.FromServer(part, seq));
            seq += static_cast<uint32_t>(part.size());
        }
        return seq;
    }

    // The range [from, from + count) of the file, as a 206 response.
    static std::string RangeResponse(uint64_t from, uint64_t count, uint64_t total)
    {
        return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(count) +
               "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(from + count - 1) + "/" +
               std::to_string(total) + "\r\n\r\n" + FileBytes(from, count);
    }

    std::string PartFolder() const { return Out + "/" + PartFolderName; }
    std::vector<std::string> PartFiles() const
    {
        std::vector<std::string> files = FilesBelow(PartFolder());
        return files;
    }
    std::string Read(const std::string& rel) const
    {
        return FileExists(Out + "/" + rel) ? ReadWholeFile(Out + "/" + rel) : "<missing>";
    }
    bool Logged(const std::string& prefix, int32_t level) const
    {
        for (const auto& [text, l] : Logs)
            if (l == level && text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    std::string Dir;
    std::string Out;
    bool Subfolders = true;
    std::unique_ptr<TEngine> Engine;
    std::vector<std::pair<std::string, int32_t>> Logs;
    std::vector<std::string> Errors;
    std::vector<TSavedFile> Saved;
};

} // namespace

TEST_F(TStoreRun, BodyLargerThanAnyBufferGoesToDiskWithBoundedMemory)
{
    // 64 MiB in Ethernet-sized segments: the bytes pass through the small write buffer to
    // the part file, and the process does not grow with the body.
    constexpr uint64_t Size = uint64_t(64) << 20;
    TTcpTalk t = Open("/big.bin", 40000);
    uint32_t seq = Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Size) + "\r\n\r\n", 5000);
    const uint64_t before = ResidentBytes();
    uint64_t peak = before;
    for (uint64_t at = 0; at < Size; at += 1448) {
        std::string part = FileBytes(at, std::min<uint64_t>(1448, Size - at));
        Send(t.FromServer(part, seq));
        seq += static_cast<uint32_t>(part.size());
        if (at % (1448 * 1024) == 0) {
            peak = std::max(peak, ResidentBytes());
            if (at == 1448 * 4096) {
                EXPECT_FALSE(PartFiles().empty()) << "the body is on disk while it arrives";
            }
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks resident in its quarantine: no measure there.
    (void)peak;
#else
    EXPECT_LT(peak - before, uint64_t(16) << 20) << "resident memory grew with the body";
#endif
    ASSERT_EQ(Saved.size(), 1u);
    EXPECT_TRUE(Saved[0].Error.empty()) << Saved[0].Error;
    EXPECT_EQ(fs::file_size(Out + "/srv/big.bin"), Size);
    std::ifstream in(Out + "/srv/big.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (uint64_t at = 0; at < Size; at += chunk.size()) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        ASSERT_EQ(std::string(chunk.data(), chunk.size()), FileBytes(at, chunk.size())) << "at " << at;
    }
    EXPECT_TRUE(PartFiles().empty());
}

TEST_F(TStoreRun, FileAppearsUnderItsNameOnlyWhenWhole)
{
    TTcpTalk t = Open("/a.bin", 40000);
    // More than a write buffer holds is sent, then the rest.
    std::string body = FileBytes(0, 500000);
    uint32_t seq = Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n" + body.substr(0, 400000), 5000);
    EXPECT_EQ(Read("srv/a.bin"), "<missing>");
    EXPECT_EQ(PartFiles().size(), 1u);
    Serve(t, body.substr(400000), seq);
    EXPECT_EQ(Read("srv/a.bin"), body);
    EXPECT_TRUE(PartFiles().empty());
}

TEST_F(TStoreRun, MoreBodiesAtOnceThanOpenPartFiles)
{
    // Interleaved bodies on more connections than part files are kept open: each is
    // opened again where it left off.
    const size_t bodies = TBodyStore::MaxOpenParts + 44;
    std::vector<TTcpTalk> talks;
    std::vector<uint32_t> seqs;
    for (size_t i = 0; i < bodies; ++i) {
        talks.push_back(Open("/m" + std::to_string(i) + ".bin", static_cast<uint16_t>(20000 + i)));
        seqs.push_back(Serve(talks[i], "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n", 5000));
    }
    for (uint64_t at = 0; at < 60000; at += 20000)
        for (size_t i = 0; i < bodies; ++i)
            seqs[i] = Serve(talks[i], FileBytes(at + i, 20000), seqs[i], 20000);
    ASSERT_EQ(Saved.size(), bodies);
    for (size_t i = 0; i < bodies; ++i)
        ASSERT_TRUE(Read("srv/m" + std::to_string(i) + ".bin") == FileBytes(i, 20000) + FileBytes(20000 + i, 20000) +
                                                                   FileBytes(40000 + i, 20000))
            << i;
}

TEST_F(TStoreRun, LostBodyLeavesNoPartFile)
{
    // Cut off mid-body: by the end of the run, by a time-out, and a dropped status.
    TTcpTalk a = Open("/lost.bin", 40000);
    Serve(a, "HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + FileBytes(0, 500000), 5000);
    TTcpTalk b = Open("/gone.htm", 40001);
    Serve(b, "HTTP/1.1 404 Not Found\r\nContent-Length: 300000\r\n\r\n" + FileBytes(0, 200000), 5000);
    EXPECT_EQ(PartFiles().size(), 1u) << "a dropped response keeps nothing";
    Engine->DestroyAll();
    EXPECT_TRUE(PartFiles().empty());
    EXPECT_TRUE(Logged("Lost Bytes: srv/lost.bin Len: 500000", LogLevelLostBody));
    EXPECT_EQ(Engine->Http().Reports.LostBodyBytes.load(), 500000u);
    Engine.reset();
    EXPECT_FALSE(fs::exists(PartFolder())) << "the folder of part files goes with the run";
    EXPECT_EQ(FilesBelow(Out), std::vector<std::string>{});
}

TEST_F(TStoreRun, StalePartFilesOfAKilledRunAreRemovedAtStart)
{
    // A killed run leaves its folder unlocked; a run still going holds its own locked.
    fs::create_directories(PartFolder() + "/run-99999-1");
    WriteWholeFile(PartFolder() + "/run-99999-1/body-1", "stale");
    THttpRun other;
    other.Reports.OnOutputFolder = [this] { return Out; };
    other.Bodies.Open();
    Engine->Http().Bodies.Open();
    std::vector<std::string> left = PartFiles();
    EXPECT_TRUE(std::find(left.begin(), left.end(), "run-99999-1/body-1") == left.end());
    // The other live run's folder is still there.
    size_t runs = 0;
    for (const auto& e : fs::directory_iterator(PartFolder()))
        runs += e.is_directory();
    EXPECT_EQ(runs, 2u);
}

TEST_F(TStoreRun, ResumeJoinsThroughThePartFile)
{
    // The stalled connection's bytes are on disk (more than a write buffer holds); the
    // resumed request takes its part file over, cut to the range start.
    const uint64_t total = 1500000;
    TTcpTalk first = Open("/big.zip", 40001);
    Serve(first, "HTTP/1.1 200 OK\r\nContent-Length: 1500000\r\n\r\n" + FileBytes(0, 1100000), 5000);
    ASSERT_EQ(PartFiles().size(), 1u);
    TTcpTalk second = Open("/big.zip", 40002, "Range: bytes=1000000-\r\n");
    Serve(second, RangeResponse(1000000, total - 1000000, total), 5000);
    ASSERT_EQ(Saved.size(), 1u);
    EXPECT_TRUE(Saved[0].Error.empty());
    EXPECT_EQ(Saved[0].Len, total);
    EXPECT_TRUE(Read("srv/big.zip") == FileBytes(0, total));
    Engine->DestroyAll();
    EXPECT_FALSE(Logged("Lost Bytes:", LogLevelLostBody)) << "the donor holds nothing afterwards";
}

TEST_F(TStoreRun, RangePartsInAnyOrderGiveTheWholeFile)
{
    // Eight parts of one file over eight connections, completing in shuffled order; then
    // the same with one part never sent.
    constexpr uint64_t Part = 70001;
    constexpr uint64_t Total = 8 * Part - 5;
    for (int missing : {-1, 3}) {
        SCOPED_TRACE("missing part " + std::to_string(missing));
        const std::string name = "/dl" + std::to_string(missing + 1) + ".iso";
        std::vector<TTcpTalk> talks;
        for (int i = 0; i < 8; ++i) {
            uint64_t from = i * Part;
            std::string range = "Range: bytes=" + std::to_string(from) + "-\r\n";
            talks.push_back(Open(name, static_cast<uint16_t>(41000 + (missing + 1) * 10 + i), range));
        }
        std::vector<int> order = {5, 2, 7, 0, 6, 3, 1, 4};
        std::vector<uint32_t> seqs(8, 5000);
        // Every part's header and first half first, then the rest, in the shuffled order.
        for (int pass = 0; pass < 2; ++pass)
            for (int i : order) {
                if (i == missing)
                    continue;
                uint64_t from = i * Part;
                uint64_t count = std::min(Part, Total - from);
                std::string response = RangeResponse(from, count, Total);
                size_t half = response.size() / 2;
                std::string bytes = pass == 0 ? response.substr(0, half) : response.substr(half);
                seqs[i] = Serve(talks[i], bytes, seqs[i]);
            }
        std::string file = Read("srv" + name);
        if (missing < 0) {
            EXPECT_TRUE(file == FileBytes(0, Total)) << "size " << file.size();
            Saved.clear();
            Engine->DestroyAll();
            EXPECT_TRUE(Saved.empty());
        } else {
            // The parts before the gap are in place; those after it wait for it.
            EXPECT_TRUE(file == FileBytes(0, missing * Part)) << "size " << file.size();
            Saved.clear();
            Engine->DestroyAll();
            // The request whose response never came is named as incomplete.
            auto unanswered = std::find_if(Saved.begin(), Saved.end(),
                                           [](const TSavedFile& s) { return !s.Incomplete.empty(); });
            ASSERT_NE(unanswered, Saved.end());
            EXPECT_EQ(unanswered->Incomplete, "incomplete: no response");
            Saved.erase(unanswered);
            ASSERT_EQ(Saved.size(), static_cast<size_t>(7 - missing));
            for (const TSavedFile& s : Saved) {
                // Kept beside the file under a name that says its range, with its offset.
                EXPECT_TRUE(s.Error.empty()) << s.Error;
                EXPECT_GT(s.Offset, static_cast<int64_t>(missing * Part));
                const uint64_t from = static_cast<uint64_t>(s.Offset);
                const uint64_t count = std::min(Part, Total - from);
                EXPECT_EQ(s.FinalPath, Out + "/srv" + name + ".part-" + std::to_string(from) + "-" +
                                           std::to_string(from + count - 1));
                EXPECT_TRUE(ReadWholeFile(s.FinalPath) == FileBytes(from, count)) << s.FinalPath;
            }
            EXPECT_TRUE(Logged("Range part not placed: " + Out + "/srv" + name, LogLevelLostBody));
            EXPECT_EQ(Engine->Http().Bodies.UnplacedRangeParts.load(), static_cast<uint64_t>(7 - missing));
            EXPECT_EQ(Read("srv" + name).size(), missing * Part) << "not claimed complete";
        }
        EXPECT_TRUE(PartFiles().empty());
    }
}

TEST_F(TStoreRun, WaitingRangePartsAreBoundedPerConnection)
{
    // One keep-alive connection asks for more parts beyond the end of a missing file than
    // may wait: the oldest is given up and reported at once, the run goes on.
    const size_t asked = TBodyStore::MaxWaitingPartsPerConnection + 1;
    TTcpTalk t = Open("/w.bin", 40000, "Range: bytes=1000-\r\n");
    uint32_t seq = Serve(t, RangeResponse(1000, 10, 100000), 5000);
    for (size_t i = 1; i < asked; ++i) {
        uint64_t from = 1000 * (i + 1);
        std::string request = "GET /w.bin HTTP/1.1\r\nHost: srv\r\nRange: bytes=" + std::to_string(from) + "-\r\n\r\n";
        Send(t.FromClient(request));
        t.ClientSeq += static_cast<uint32_t>(request.size());
        seq = Serve(t, RangeResponse(from, 10, 100000), seq);
    }
    EXPECT_EQ(Engine->Http().Bodies.UnplacedRangeParts.load(), 1u);
    ASSERT_EQ(Saved.size(), 1u);
    EXPECT_EQ(Saved[0].Offset, 1000);
    EXPECT_TRUE(Logged("Range part not placed: " + Out + "/srv/w.bin Offset: 1000 Len: 10", LogLevelLostBody));
    EXPECT_EQ(PartFiles().size(), asked - 1);
}

TEST_F(TStoreRun, ContentRangeGivesTheOffsetBeforeTheRequestsRange)
{
    fs::create_directories(Out + "/srv");
    WriteWholeFile(Out + "/srv/c.bin", FileBytes(0, 5000));
    // The client asked from 1000, the server sent from 3000: its word counts.
    TTcpTalk t = Open("/c.bin", 40000, "Range: bytes=1000-\r\n");
    std::string patched = FileBytes(3000, 500);
    std::reverse(patched.begin(), patched.end());
    Serve(t, "HTTP/1.1 206 Partial Content\r\nContent-Length: 500\r\ncontent-range: bytes 3000-3499/5000\r\n\r\n" +
                 patched,
          5000);
    EXPECT_TRUE(Read("srv/c.bin") == FileBytes(0, 3000) + patched + FileBytes(3500, 1500));
    ASSERT_EQ(Saved.size(), 1u);
    EXPECT_EQ(Saved[0].Offset, 3000);

    struct TCase {
        std::string Header;
        int64_t Start;
    } cases[] = {
        {"HTTP/1.1 206 x\r\nContent-Range: bytes 0-9/10\r\n\r\n", 0},
        {"HTTP/1.1 206 x\r\nCONTENT-RANGE:bytes   77-99/*\r\n\r\n", 77},
        {"HTTP/1.1 206 x\r\nContent-Range: bytes */10\r\n\r\n", -1},
        {"HTTP/1.1 206 x\r\nContent-Range: bytes -5-9/10\r\n\r\n", -1},
        {"HTTP/1.1 206 x\r\nContent-Range: items 1-2/3\r\n\r\n", -1},
        {"HTTP/1.1 206 x\r\nContent-Range: bytes 99999999999999999999-1/2\r\n\r\n", -1},
        {"HTTP/1.1 206 x\r\nX-Content-Range: bytes 5-9/10\r\n\r\n", -1},
        {"HTTP/1.1 206 x\r\n\r\n", -1},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ContentRangeStart(c.Header), c.Start) << c.Header;
}

TEST_F(TStoreRun, RangePartTakesTheNameWithAJoinedFileAndNeverWritesTheOldOne)
{
    // Each file has a second name outside the folder (a hard link): the join replaces the
    // name with a new file and leaves the old one, under its other name, as it was.
    std::string patch = FileBytes(1000, 600);
    std::reverse(patch.begin(), patch.end());
    const std::string old = FileBytes(0, 5000);
    struct TCase {
        const char* What;
        uint64_t From;
        std::string Part;
        std::string Joined;
    } cases[] = {
        {"extends it", 5000, FileBytes(5000, 2000), FileBytes(0, 7000)},
        {"lies inside it", 1000, patch, old.substr(0, 1000) + patch + old.substr(1600)},
        {"covers it from its start", 0, FileBytes(0, 6000), FileBytes(0, 6000)},
        {"is its start", 0, patch, patch + old.substr(600)},
    };
    fs::create_directories(Out + "/srv");
    uint16_t port = 40000;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string name = "srv/j" + std::to_string(port) + ".bin";
        WriteWholeFile(Out + "/" + name, old);
        fs::create_hard_link(Out + "/" + name, Dir + "/kept");
        Saved.clear();
        TTcpTalk t = Open("/" + name.substr(4), port++, "Range: bytes=" + std::to_string(c.From) + "-\r\n");
        Serve(t,
              "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(c.Part.size()) +
                  "\r\nContent-Range: bytes " + std::to_string(c.From) + "-" +
                  std::to_string(c.From + c.Part.size() - 1) + "/*\r\n\r\n" + c.Part,
              5000);
        ASSERT_EQ(Saved.size(), 1u);
        EXPECT_TRUE(Saved[0].Error.empty()) << Saved[0].Error;
        EXPECT_EQ(Saved[0].Offset, static_cast<int64_t>(c.From));
        EXPECT_TRUE(Read(name) == c.Joined) << Read(name).size() << " bytes";
        EXPECT_TRUE(ReadWholeFile(Dir + "/kept") == old) << "the old file was written into";
        EXPECT_TRUE(PartFiles().empty());
        fs::remove(Dir + "/kept");
    }
}

TEST_F(TStoreRun, SuccessiveRangePartsJoinTheFileAsItIsUnderItsName)
{
    // Range parts one after another, a whole body of the URL that replaces the file between
    // them, and a file that another program rewrites: each part joins the file under the
    // name as it is then, never a copy of an earlier one.
    std::string changed = FileBytes(0, 2000); // as long as the file it replaces
    std::reverse(changed.begin(), changed.end());
    uint16_t port = 40000;
    auto range = [&](uint64_t from, uint64_t count) {
        TTcpTalk t = Open("/s.bin", port++, "Range: bytes=" + std::to_string(from) + "-\r\n");
        Serve(t, RangeResponse(from, count, 100000), 5000);
    };
    auto whole = [&](const std::string& body) {
        TTcpTalk t = Open("/s.bin", port++);
        Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 5000);
    };
    whole(FileBytes(0, 1000));
    range(1000, 500);
    EXPECT_TRUE(Read("srv/s.bin") == FileBytes(0, 1500));
    range(1500, 500);
    EXPECT_TRUE(Read("srv/s.bin") == FileBytes(0, 2000));
    whole(changed);
    range(1500, 700);
    EXPECT_TRUE(Read("srv/s.bin") == changed.substr(0, 1500) + FileBytes(1500, 700))
        << "joined to the file that replaced it";
    std::string outside = Read("srv/s.bin") + "+";
    std::reverse(outside.begin(), outside.end());
    std::ofstream(Out + "/srv/s.bin", std::ios::binary | std::ios::in | std::ios::out) << outside;
    range(2201, 300);
    EXPECT_TRUE(Read("srv/s.bin") == outside + FileBytes(2201, 300)) << "joined to the file as another program left it";
    for (const TSavedFile& saved : Saved)
        EXPECT_TRUE(saved.Error.empty()) << saved.Error;
    Engine->DestroyAll();
    EXPECT_TRUE(PartFiles().empty()) << "the copies kept for the next part go at the end of the run";
}

TEST_F(TStoreRun, SymbolicLinksInTheWayAreNeverWrittenThrough)
{
    // out/srv -> ../outside (a folder), a flat name that is a link to a file outside, and a
    // 206 aimed at a link.
    fs::create_directories(Out);
    fs::create_directories(Dir + "/outside");
    WriteWholeFile(Dir + "/outside/victim.txt", "precious");
    fs::create_directory_symlink("../outside", Out + "/srv");
    TTcpTalk a = Open("/victim.txt", 40000);
    Serve(a, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!", 5000);

    Subfolders = false;
    fs::create_symlink("../outside/victim.txt", Out + "/srv_flat.txt");
    TTcpTalk b = Open("/flat.txt", 40001);
    Serve(b, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!", 5000);
    TTcpTalk c = Open("/flat.txt", 40002, "Range: bytes=2-\r\n");
    Serve(c, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nEVIL!", 5000);

    EXPECT_EQ(ReadWholeFile(Dir + "/outside/victim.txt"), "precious");
    EXPECT_EQ(FilesBelow(Dir + "/outside"), std::vector<std::string>{"victim.txt"});
    EXPECT_TRUE(fs::is_symlink(Out + "/srv_flat.txt"));
    ASSERT_EQ(Errors.size(), 3u);
    EXPECT_EQ(Errors[0], "Cannot create " + Out + "/srv/victim.txt");
    EXPECT_EQ(Errors[1], "Cannot create " + Out + "/srv_flat.txt");
    EXPECT_EQ(Errors[2], "Cannot create " + Out + "/srv_flat.txt");
    for (const TSavedFile& s : Saved)
        EXPECT_NE(s.Error.find("symbolic link"), std::string::npos) << s.Error;
}

TEST_F(TStoreRun, TheProgramsOwnFilesAreNoDownloadsTarget)
{
    // A raw log and an index in the output folder, and a settings file: downloads named
    // like them are refused.
    Subfolders = false;
    fs::create_directories(Out);
    for (const char* own : {"Kestrup1.log", "index.jsonl", "Kestrup.ini"}) {
        WriteWholeFile(Out + "/" + own, "own bytes");
        Engine->Http().Bodies.Protect(Out + "/" + own);
    }
    uint16_t port = 40000;
    for (const char* host : {"Kestrup1.log", "index.jsonl", "Kestrup.ini"}) {
        TTcpTalk t;
        t.Client.SrcPort = port++;
        Send(t.Syn());
        // No path at all: the host alone names the file.
        std::string request = std::string("GET  HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
        Send(t.FromClient(request));
        Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!", 5000);
    }
    for (const char* own : {"Kestrup1.log", "index.jsonl", "Kestrup.ini"})
        EXPECT_EQ(ReadWholeFile(Out + "/" + own), "own bytes") << own;
    EXPECT_EQ(Errors.size(), 3u);
    ASSERT_EQ(Saved.size(), 3u);
    for (const TSavedFile& s : Saved)
        EXPECT_NE(s.Error.find("own files"), std::string::npos) << s.Error;

    // Nor is the folder of part files, whatever the host says.
    Subfolders = true;
    TTcpTalk t;
    t.Client.SrcPort = port;
    Send(t.Syn());
    Send(t.FromClient(std::string("GET /run-1-1/body-1 HTTP/1.1\r\nHost: ") + PartFolderName + "\r\n\r\n"));
    Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!", 5000);
    ASSERT_EQ(Errors.size(), 4u);
    EXPECT_EQ(Errors[3], "Cannot create " + Out + "/" + PartFolderName + "/run-1-1/body-1.htm");
    EXPECT_TRUE(PartFiles().empty());
}

TEST_F(TStoreRun, LongNamesAreShortenedStablyAndDeepPathsFit)
{
    // A flat name of host and a 300-byte path; the same download twice lands on one file.
    Subfolders = false;
    std::string longPath = "/" + std::string(300, 'x') + ".tar.gz";
    for (uint16_t port : {40000, 40001}) {
        TTcpTalk t = Open(longPath, port);
        Serve(t, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + std::to_string(port - 39990), 5000);
    }
    ASSERT_EQ(Saved.size(), 2u);
    EXPECT_TRUE(Saved[0].Error.empty()) << Saved[0].Error;
    EXPECT_EQ(Saved[0].FinalPath, Saved[1].FinalPath);
    std::string name = fs::path(Saved[0].FinalPath).filename().string();
    EXPECT_LE(name.size(), MaxNameBytes);
    EXPECT_EQ(name.rfind("srv_xxxx", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 3), ".gz") << name;
    EXPECT_EQ(ReadWholeFile(Saved[0].FinalPath), "11");

    // 40,000 folder components: saved below a path the system takes, without a crash.
    // (Components of some length keep the folders kept few: a tree thousands deep takes
    // the file system seconds to remove.)
    Subfolders = true;
    std::string deep;
    for (int i = 0; i < 40000; ++i)
        deep += "/a0123456789abcdef";
    TExchange exchange;
    exchange.FHost = "srv";
    exchange.FPath = deep + "/f.bin";
    exchange.FRequestSeen = true;
    TBodyWriter writer(Engine->Http().Bodies);
    writer.Append(reinterpret_cast<const uint8_t*>("deep"), 4);
    Saved.clear();
    TResponseSaver(Engine->Http(), {}).Save(exchange, OkHead(), writer);
    ASSERT_EQ(Saved.size(), 1u);
    EXPECT_TRUE(Saved[0].Error.empty()) << Saved[0].Error;
    EXPECT_LE(Saved[0].FinalPath.size(), MaxPathBytes);
    EXPECT_EQ(Saved[0].FinalPath.rfind(Out + "/srv/a0123456789abcdef/a0123456789abcdef/", 0), 0u);
    EXPECT_EQ(ReadWholeFile(Saved[0].FinalPath), "deep");
}

TEST(SavePath, ShortenedNamesKeepStartAndExtension)
{
    std::string name = std::string(250, 'n') + "\xc3\xa9" + std::string(50, 'm') + ".jpeg";
    std::string s = ShortenedName(name, name, MaxNameBytes);
    EXPECT_LE(s.size(), MaxNameBytes);
    EXPECT_EQ(s.rfind(std::string(200, 'n'), 0), 0u);
    EXPECT_EQ(s.substr(s.size() - 5), ".jpeg");
    EXPECT_EQ(s, ShortenedName(name, name, MaxNameBytes));
    EXPECT_NE(s, ShortenedName(name + "x", name + "x", MaxNameBytes));
    // Short enough: unchanged.
    EXPECT_EQ(FitToSystem({"srv", "a.htm"}, 10), (std::vector<std::string>{"srv", "a.htm"}));
}

TEST(FileModes, PrivateFilesAndDownloadsFollowingTheUmask)
{
    std::string dir = MakeTempDir("modes");
    WriteWholeFile(dir + "/log", "old");
    fs::permissions(dir + "/log", fs::perms(0644));
    {
        TFileStream log(dir + "/log", TFileMode::CreatePrivate);
    }
    EXPECT_EQ(fs::status(dir + "/log").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::file_size(dir + "/log"), 0u);

    for (mode_t mask : {022, 077}) {
        mode_t old = ::umask(mask);
        THttpRun http;
        http.Reports.OnOutputFolder = [&dir] { return dir; };
        std::string name = "dl" + std::to_string(mask) + ".bin";
        http.Reports.OnFileName = [&](std::string& path, const std::string&, int64_t) { path = dir + "/" + name; };
        TExchange exchange;
        exchange.FHost = "srv";
        exchange.FPath = "/x";
        exchange.FRequestSeen = true;
        TBodyWriter writer(http.Bodies);
        writer.Append(reinterpret_cast<const uint8_t*>("data"), 4);
        TResponseSaver(http, {}).Save(exchange, OkHead(), writer);
        ::umask(old);
        EXPECT_EQ(static_cast<mode_t>(fs::status(dir + "/" + name).permissions() & fs::perms::all), 0666 & ~mask);
    }
    fs::remove_all(dir);
}

TEST_F(TStoreRun, WriteErrorIsReportedOnceAndNothingClaimedSaved)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "mounting a small file system needs root";
    // A 1 MiB file system: the first body does not fit, the second does, the run goes on.
    fs::create_directories(Out);
    ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", Out}), 0);
    struct TUnmount {
        std::string Dir;
        ~TUnmount() { RunCommand({"umount", "-l", Dir}); }
    } unmount{Out};

    TTcpTalk big = Open("/big.bin", 40000);
    Serve(big, "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + FileBytes(0, 3000000), 5000, 65000);
    TTcpTalk small = Open("/small.bin", 40001);
    Serve(small, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + FileBytes(0, 100000), 5000);

    ASSERT_EQ(Errors.size(), 1u) << "once per file";
    EXPECT_EQ(Errors[0], "Cannot create " + Out + "/srv/big.bin");
    ASSERT_EQ(Saved.size(), 2u);
    EXPECT_NE(Saved[0].Error.find("No space left on device"), std::string::npos) << Saved[0].Error;
    EXPECT_FALSE(fs::exists(Out + "/srv/big.bin"));
    EXPECT_TRUE(Saved[1].Error.empty()) << Saved[1].Error;
    EXPECT_TRUE(Read("srv/small.bin") == FileBytes(0, 100000));
    EXPECT_TRUE(PartFiles().empty());

    // A 206 into an existing file that does not fit: the file keeps its length.
    TTcpTalk range = Open("/small.bin", 40002, "Range: bytes=100000-\r\n");
    Serve(range, RangeResponse(100000, 600000, 700000), 5000, 65000);
    EXPECT_EQ(Errors.size(), 2u);
    EXPECT_TRUE(Read("srv/small.bin") == FileBytes(0, 100000));
    Engine.reset();
}
