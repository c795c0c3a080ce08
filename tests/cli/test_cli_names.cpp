// kestrup-cli keeps every version (unless --overwrite) and --keep-incomplete: no saved file
// replaces another, and the index names the file that holds each body.
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "cli/CliProcess.h"
#include "cli/Index.h"

namespace {

// Downloads, each on a connection of its own, at a second of the capture's clock. A
// response shorter than its length leaves its download unfinished.
class TCapture {
public:
    void Exchange(const std::string& request, const std::string& response, int64_t second = 0)
    {
        TTcpTalk t;
        t.Client.SrcPort = FPort++;
        Add(second, t.Syn());
        Add(second, t.FromClient(request));
        uint32_t seq = 5000;
        for (size_t at = 0; at < response.size(); at += 1400) {
            const std::string part = response.substr(at, 1400);
            Add(second, t.FromServer(part, seq));
            seq += static_cast<uint32_t>(part.size());
        }
    }
    std::string Write(const std::string& fileName) const
    {
        WritePcapFile(fileName, FRecords);
        return fileName;
    }

private:
    void Add(int64_t second, const TFrameSpec& spec) { FRecords.push_back({1700000000 + second, FMicros++, BuildFrame(spec)}); }

    std::vector<TPcapRecord> FRecords;
    int32_t FMicros = 0;
    uint16_t FPort = 42000;
};

std::string Get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: srv\r\n" + extra + "\r\n";
}

std::string Ok(const std::string& body, int64_t length = -1)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length < 0 ? body.size() : length) + "\r\n\r\n" + body;
}

// Bytes from..to of file, as a server answers "Range: bytes=from-to".
std::string Part(const std::string& file, size_t from, size_t to)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
           "/" + std::to_string(file.size()) + "\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n\r\n" +
           file.substr(from, to - from + 1);
}

std::string RangeHeader(size_t from, size_t to)
{
    return "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n";
}

std::string Sha256Of(const std::string& bytes)
{
    return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

} // namespace

// The same URL fetched three times: three files, and each index line names the one that holds
// its body, flat or in subfolders (the number goes into the file's own name).
TEST(CliNames, SameUrlFetchedAgainGetsAFileOfItsOwn)
{
    const std::string dir = MakeTempDir("cli-names-again");
    TCapture capture;
    const std::vector<std::string> bodies = {"first version", "second version", "third version"};
    for (const std::string& body : bodies)
        capture.Exchange(Get("/a.bin"), Ok(body));
    const std::string pcap = capture.Write(dir + "/again.pcap");

    struct TCase {
        bool Subfolders;
        std::vector<std::string> Names;
    } cases[] = {
        {false, {"srv_a.bin", "srv_a-2.bin", "srv_a-3.bin"}},
        {true, {"srv/a.bin", "srv/a-2.bin", "srv/a-3.bin"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Subfolders ? "subfolders" : "flat");
        const std::string out = dir + (c.Subfolders ? "/deep" : "/flat");
        std::vector<std::string> args = {"-r", pcap, "-o", out, "--index", out + ".jsonl"};
        if (c.Subfolders)
            args.push_back("--subfolders");
        TCliResult r = RunCli(args);
        ASSERT_EQ(r.Status, 0) << r.Err;
        const std::vector<nlohmann::json> lines = ReadIndex(out + ".jsonl");
        ASSERT_EQ(lines.size(), bodies.size());
        for (size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_EQ(ReadWholeFile(out + "/" + c.Names[i]), bodies[i]);
            EXPECT_EQ(lines[i].at("file"), out + "/" + c.Names[i]);
            EXPECT_EQ(lines[i].at("sha256"), Sha256Of(bodies[i]));
        }
    }
}

// What the folder held before the run stays as it was: a file, and a link that leads out of
// the folder, are both names taken. So are they for kept bytes of an unfinished download.
TEST(CliNames, WhatTheFolderHeldIsNeverReplaced)
{
    const std::string dir = MakeTempDir("cli-names-there");
    TCapture capture;
    capture.Exchange(Get("/a.bin"), Ok("the new download"));
    capture.Exchange(Get("/cut.bin"), Ok(std::string(40, 'c'), 100));
    const std::string pcap = capture.Write(dir + "/there.pcap");
    WriteWholeFile(dir + "/outside.txt", "outside the folder");

    struct TCase {
        const char* Option;
        std::string Taken;  // names held before the run; the second is a link
        std::string Saved;  // where the new bytes go
        std::string Body;
    } cases[] = {
        {"--no-overwrite", "srv_a.bin", "srv_a-3.bin", "the new download"},
        {"--keep-incomplete", "srv_cut.bin.incomplete", "srv_cut.bin-3.incomplete", std::string(40, 'c')},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Option);
        const std::string out = dir + "/out" + std::to_string(++n);
        ForceDirectories(out);
        const std::string stem = c.Taken.substr(0, c.Taken.rfind('.'));
        const std::string link = out + "/" + stem + "-2" + c.Taken.substr(c.Taken.rfind('.'));
        WriteWholeFile(out + "/" + c.Taken, "left by an earlier run");
        ASSERT_EQ(symlink((dir + "/outside.txt").c_str(), link.c_str()), 0);

        TCliResult r = RunCli({"-r", pcap, "-o", out, c.Option, "--index", out + ".jsonl"});
        EXPECT_EQ(r.Status, 3) << r.Err; // the unfinished download
        EXPECT_EQ(ReadWholeFile(out + "/" + c.Taken), "left by an earlier run");
        EXPECT_EQ(ReadWholeFile(dir + "/outside.txt"), "outside the folder");
        EXPECT_EQ(ReadWholeFile(out + "/" + c.Saved), c.Body);
        bool named = false;
        for (const nlohmann::json& line : ReadIndex(out + ".jsonl"))
            named = named || line.at("file") == out + "/" + c.Saved;
        EXPECT_TRUE(named) << "the index names " << c.Saved;
    }
}

// Range parts of one URL meet in one file, in whatever order they come, but never in a file
// the folder held before; a whole response of the URL gets a file of its own, and a range
// part after it continues that file.
TEST(CliNames, RangePartsJoinTheFileOfTheirUrl)
{
    const std::string dir = MakeTempDir("cli-names-ranges");
    std::string file(300, '\0');
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>('A' + i % 23 + i / 100);
    TCapture capture;
    capture.Exchange(Get("/f.bin", RangeHeader(100, 199)), Part(file, 100, 199));
    capture.Exchange(Get("/f.bin", RangeHeader(0, 99)), Part(file, 0, 99));
    capture.Exchange(Get("/f.bin", RangeHeader(200, 299)), Part(file, 200, 299));
    capture.Exchange(Get("/f.bin"), Ok("new version"));
    capture.Exchange(Get("/f.bin", RangeHeader(11, 15)), Part("new version!!!!!", 11, 15));
    const std::string out = dir + "/out";
    ForceDirectories(out);
    WriteWholeFile(out + "/srv_f.bin", "left by an earlier run");

    TCliResult r = RunCli({"-r", capture.Write(dir + "/ranges.pcap"), "-o", out, "--no-overwrite", "--index",
                           out + ".jsonl"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(ReadWholeFile(out + "/srv_f.bin"), "left by an earlier run");
    EXPECT_TRUE(ReadWholeFile(out + "/srv_f-2.bin") == file) << "the three parts, whole";
    EXPECT_EQ(ReadWholeFile(out + "/srv_f-3.bin"), "new version!!!!!");
    EXPECT_FALSE(FileExists(out + "/srv_f-4.bin"));
    std::vector<std::string> files;
    for (const nlohmann::json& line : ReadIndex(out + ".jsonl"))
        files.push_back(line.at("file").get<std::string>().substr(out.size() + 1));
    // The part that waited for the start of its file is written, and indexed, after it.
    const std::vector<std::string> expected = {"srv_f-2.bin", "srv_f-2.bin", "srv_f-2.bin", "srv_f-3.bin",
                                               "srv_f-3.bin"};
    EXPECT_EQ(files, expected);
}

// The kept bytes of an unfinished download of /done.bin are named done.bin.incomplete, which
// is also the name of a whole download of the URL /done.bin.incomplete. Whichever comes first
// keeps the name, the other gets the next; none replaces the other, with or without
// --overwrite.
TEST(CliNames, KeptBytesAndAWholeFileOfTheSameNameBothStay)
{
    const std::string dir = MakeTempDir("cli-names-kept");
    const std::string whole = "the whole file";
    const std::string kept(40, 's');
    struct TCase {
        bool KeptFirst;
        bool Overwrite;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.KeptFirst ? "kept bytes first" : "whole file first") +
                     (c.Overwrite ? ", --overwrite" : ""));
        const std::string out = dir + "/out" + std::to_string(++n);
        TCapture capture;
        // An unfinished download ends when its connection has been silent for 50 s: here
        // when the other download begins, or at the end of the capture.
        capture.Exchange(Get(c.KeptFirst ? "/done.bin" : "/done.bin.incomplete"), c.KeptFirst ? Ok(kept, 100) : Ok(whole));
        capture.Exchange(Get(c.KeptFirst ? "/done.bin.incomplete" : "/done.bin"), c.KeptFirst ? Ok(whole) : Ok(kept, 100),
                         100);
        std::vector<std::string> args = {"-r",  capture.Write(out + ".pcap"), "-o", out, "--keep-incomplete",
                                         "--index", out + ".jsonl"};
        if (c.Overwrite)
            args.push_back("--overwrite");
        TCliResult r = RunCli(args);
        EXPECT_EQ(r.Status, 3) << r.Err;

        const std::string first = out + "/srv_done.bin.incomplete";
        const std::string second = out + "/srv_done.bin-2.incomplete";
        const std::string keptName = c.KeptFirst ? first : second;
        const std::string wholeName = c.KeptFirst ? second : first;
        EXPECT_EQ(ReadWholeFile(keptName), kept);
        EXPECT_EQ(ReadWholeFile(wholeName), whole);
        EXPECT_NE(r.Err.find("40 of 100 bytes received, kept as " + keptName + "\n"), std::string::npos) << r.Err;
        std::map<std::string, std::string> fileOf; // path -> file
        for (const nlohmann::json& line : ReadIndex(out + ".jsonl"))
            fileOf[line.at("path")] = line.at("file");
        EXPECT_EQ(fileOf["/done.bin"], keptName);
        EXPECT_EQ(fileOf["/done.bin.incomplete"], wholeName);
    }
}
