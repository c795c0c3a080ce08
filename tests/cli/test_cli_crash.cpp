// kestrup-cli killed with SIGKILL at every step it takes on the output folder: each file under a
// download's name is one whole version of it and agrees with its index lines, and the next run
// removes what the killed one left among its part files. The kill points come from a preloaded
// library that kills the program just before its n-th change to a file or folder (KillPoint.c),
// so every step is met, in the same order on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "cli/CliProcess.h"
#include "cli/Index.h"

namespace fs = std::filesystem;

namespace {

// Exchanges, each on a connection of its own, as a capture file.
std::string WriteCapture(const std::string& fileName, const std::vector<std::pair<std::string, std::string>>& talks)
{
    std::vector<TPcapRecord> records;
    auto add = [&records](const TFrameSpec& spec) {
        records.push_back({1700000000, static_cast<int32_t>(records.size()), BuildFrame(spec)});
    };
    uint16_t port = 42000;
    for (const auto& [request, response] : talks) {
        TTcpTalk t;
        t.Client.SrcPort = port++;
        add(t.Syn());
        add(t.FromClient(request));
        uint32_t seq = t.ServerSeq;
        for (size_t at = 0; at < response.size(); at += 1400) {
            add(t.FromServer(response.substr(at, 1400), seq));
            seq += static_cast<uint32_t>(std::min<size_t>(1400, response.size() - at));
        }
    }
    WritePcapFile(fileName, records);
    return fileName;
}

std::string Get(const std::string& target, const std::string& range = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: srv\r\n" + (range.empty() ? "" : "Range: bytes=" + range + "\r\n") +
           "\r\n";
}

std::string Ok(const std::string& body, const std::string& fields = "")
{
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bytes of file from offset on, as a 206 answer.
std::string Partial(const std::string& file, size_t offset, size_t count)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(offset) + "-" +
           std::to_string(offset + count - 1) + "/" + std::to_string(file.size()) +
           "\r\nContent-Length: " + std::to_string(count) + "\r\n\r\n" + file.substr(offset, count);
}

std::string Sha256Of(const std::string& bytes)
{
    return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The files below out by relative name, the part files left out.
std::map<std::string, std::string> FilesIn(const std::string& out)
{
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".kestrup-parts") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files[fs::relative(it->path(), out).string()] = ReadWholeFile(it->path().string());
    }
    return files;
}

// Runs kestrup-cli with the kill point library, killed just before its n-th change; swaps
// false: the file system refuses to swap two names, as some do.
TCliResult RunKilledAt(const std::vector<std::string>& args, int n, bool swaps)
{
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The preloaded library comes before a sanitizer's runtime, which it would refuse.
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    std::vector<std::string> prefix = {"env", "LD_PRELOAD=" KESTRUP_KILL_POINT, "KESTRUP_KILL_AT=" + std::to_string(n),
                                       "ASAN_OPTIONS=" + asan};
    if (!swaps)
        prefix.push_back("KESTRUP_REFUSE_EXCHANGE=1");
    return RunCli(args, prefix);
}

struct TCrashCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Talks;
    std::vector<std::string> Options;
    std::map<std::string, std::string> Before; // what the folder holds before the run
    // The whole versions each name may hold, in the order the run makes them: the last is
    // what the run leaves when it is not killed.
    std::map<std::string, std::vector<std::string>> Versions;
};

// What an index line says a file holds: bytes with a digest at an offset.
struct TClaim {
    std::string Path;
    uint64_t Offset;
    uint64_t Bytes;
    std::string Sha256;
    bool Overlaps(const TClaim& later) const
    {
        return later.Path == Path && later.Offset < Offset + Bytes && Offset < later.Offset + later.Bytes;
    }
};

std::vector<TClaim> ClaimsOf(const std::string& index)
{
    std::vector<TClaim> claims;
    if (!FileExists(index))
        return claims;
    for (const nlohmann::json& line : ReadIndex(index)) {
        EXPECT_FALSE(line.contains("error")) << line.dump();
        claims.push_back({line.at("file"), line.value("offset", uint64_t(0)), line.at("bytes"), line.at("sha256")});
        if (line.contains("decoded_file"))
            claims.push_back({line.at("decoded_file"), 0, line.at("decoded_bytes"), line.at("decoded_sha256")});
    }
    return claims;
}

// Whether bytes reach the end of each claim on path and hold its digest where no later
// claim wrote over it.
bool ClaimsHold(const std::vector<TClaim>& claims, const std::string& path, const std::string& bytes)
{
    for (size_t i = 0; i < claims.size(); ++i) {
        const TClaim& claim = claims[i];
        if (claim.Path != path)
            continue;
        if (claim.Offset + claim.Bytes > bytes.size())
            return false;
        auto later =
            std::find_if(claims.begin() + i + 1, claims.end(), [&claim](const TClaim& l) { return claim.Overlaps(l); });
        if (later == claims.end() && Sha256Of(bytes.substr(claim.Offset, claim.Bytes)) != claim.Sha256)
            return false;
    }
    return true;
}

// Every file is one of its name's versions, and its index lines say no more than it holds,
// or than the version before it held: the line of a file follows it into place, so a kill
// between the two leaves the lines of the version it replaced.
void ExpectWholeFilesAndTrueIndex(const TCrashCase& c, const std::map<std::string, std::string>& files,
                                  const std::string& out, const std::string& index)
{
    const std::vector<TClaim> claims = ClaimsOf(index);
    for (const TClaim& claim : claims)
        EXPECT_TRUE(files.count(claim.Path.substr(out.size() + 1))) << "the index names a missing " << claim.Path;
    for (const auto& [name, bytes] : files) {
        auto versions = c.Versions.find(name);
        ASSERT_NE(versions, c.Versions.end()) << "a file no download names: " << name;
        const std::vector<std::string>& v = versions->second;
        auto version = std::find(v.begin(), v.end(), bytes);
        ASSERT_TRUE(version != v.end()) << name << " is none of its whole versions (" << bytes.size() << " bytes)";
        const std::string path = out + "/" + name;
        EXPECT_TRUE(ClaimsHold(claims, path, bytes) ||
                    (version != v.begin() && ClaimsHold(claims, path, *(version - 1))))
            << "the index says more than " << name << " holds";
    }
}

// Runs the case killed before its first change, its second, ... until it ends by itself,
// checking the folder after each kill and the run after it on the same folder.
void KillAtEveryStep(const TCrashCase& c, const std::string& pcap, const std::string& empty, const std::string& dir,
                     bool swaps)
{
    std::set<std::pair<std::string, std::string>> met; // (name, version) seen after a kill
    const std::string out = dir + "/out";
    const std::string index = dir + "/index.jsonl";
    for (int n = 1;; ++n) {
        ASSERT_LT(n, 5000) << "the run never ends by itself";
        SCOPED_TRACE("killed before change " + std::to_string(n));
        fs::remove_all(out);
        fs::remove(index);
        ForceDirectories(out);
        for (const auto& [name, bytes] : c.Before)
            WriteWholeFile(out + "/" + name, bytes);
        std::vector<std::string> args = {"-r", pcap, "-o", out, "--index", index};
        args.insert(args.end(), c.Options.begin(), c.Options.end());

        TCliResult r = RunKilledAt(args, n, swaps);
        const std::map<std::string, std::string> files = FilesIn(out);
        ExpectWholeFilesAndTrueIndex(c, files, out, index);
        if (r.Status != 128 + SIGKILL) {
            ASSERT_EQ(r.Status, 0) << r.Err;
            for (const auto& [name, versions] : c.Versions)
                EXPECT_TRUE(files.count(name) && files.at(name) == versions.back()) << name << " whole at the end";
            break;
        }
        for (const auto& [name, bytes] : files)
            met.insert({name, bytes});

        // The next run on the folder removes what the killed one left among its part files,
        // and changes nothing else.
        TCliResult next = RunCli({"-r", empty, "-o", out});
        ASSERT_EQ(next.Status, 0) << next.Err;
        EXPECT_FALSE(fs::exists(out + "/.kestrup-parts")) << "part files of the killed run are left";
        EXPECT_TRUE(FilesIn(out) == files) << "the next run changed a saved file";
        if (testing::Test::HasFailure())
            return;
    }
    for (const auto& [name, versions] : c.Versions)
        for (const std::string& version : versions)
            EXPECT_TRUE(met.count({name, version}))
                << name << ": a kill never left the version of " << version.size() << " bytes";
}

// Range parts written into a file: they extend it, one after another, lie inside it, or wait
// for its start.
std::vector<TCrashCase> JoinCases()
{
    const std::string grown = RandomBytes(1000000, 1);
    const std::string unpatched = RandomBytes(600000, 2);
    std::string patched = unpatched;
    patched.replace(100000, 300000, RandomBytes(300000, 3));
    const std::string waited = RandomBytes(900000, 4);
    return {
        {"a range part extends the download",
         {{Get("/grown.bin"), Ok(grown.substr(0, 300000))},
          {Get("/grown.bin", "300000-"), Partial(grown, 300000, 700000)}},
         {},
         {},
         {{"srv_grown.bin", {grown.substr(0, 300000), grown}}}},
        // The second part is written into the copy that the first one left, which is then
        // swapped with the file.
        {"range parts one after another",
         {{Get("/grown.bin"), Ok(grown.substr(0, 200000))},
          {Get("/grown.bin", "200000-"), Partial(grown, 200000, 300000)},
          {Get("/grown.bin", "500000-"), Partial(grown, 500000, 500000)}},
         {},
         {},
         {{"srv_grown.bin", {grown.substr(0, 200000), grown.substr(0, 500000), grown}}}},
        {"a range part inside the file",
         {{Get("/patched.bin"), Ok(unpatched)},
          {Get("/patched.bin", "100000-399999"), Partial(patched, 100000, 300000)}},
         {"--overwrite"},
         {},
         {{"srv_patched.bin", {unpatched, patched}}}},
        {"a range part waits for the start of its file",
         {{Get("/waited.bin", "400000-"), Partial(waited, 400000, 500000)},
          {Get("/waited.bin", "0-399999"), Partial(waited, 0, 400000)}},
         {},
         {},
         {{"srv_waited.bin", {waited.substr(0, 400000), waited}}}},
    };
}

// Files the folder held, replaced with --overwrite: a body, and a decoded copy with its body
// as it came (gzip, made in dir).
std::vector<TCrashCase> ReplaceCases(const std::string& dir)
{
    const std::string replaced = RandomBytes(500000, 5);
    std::string text;
    while (text.size() < 400000)
        text += "line " + std::to_string(text.size()) + " of the decoded copy\n";
    WriteWholeFile(dir + "/text", text);
    EXPECT_EQ(std::system(("gzip -n -c " + dir + "/text > " + dir + "/text.gz").c_str()), 0);
    const std::string gzipped = ReadWholeFile(dir + "/text.gz");
    return {
        {"--overwrite replaces what the folder held",
         {{Get("/replaced.bin"), Ok(replaced)}},
         {"--overwrite"},
         {{"srv_replaced.bin", "left by an earlier run"}},
         {{"srv_replaced.bin", {"left by an earlier run", replaced}}}},
        {"--overwrite replaces a decoded copy and its body as it came",
         {{Get("/text.txt"), Ok(gzipped, "Content-Encoding: gzip\r\n")}},
         {"--overwrite"},
         {{"srv_text.txt", "an earlier decoded copy"}, {"srv_text.txt.gz", "an earlier body"}},
         {{"srv_text.txt", {"an earlier decoded copy", text}}, {"srv_text.txt.gz", {"an earlier body", gzipped}}}},
    };
}

} // namespace

// Killed before each step of the run, the folder holds whole versions only, the index agrees,
// and a second run leaves no part file; every version of every name is met on the way. With
// and without a file system that swaps two names in one step.
TEST(CliCrash, KilledAtAnyStepLeavesWholeFilesAndATrueIndex)
{
    const std::string dir = MakeTempDir("cli-crash");
    std::vector<TCrashCase> cases = JoinCases();
    for (TCrashCase& c : ReplaceCases(dir))
        cases.push_back(std::move(c));
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::string empty = WriteCapture(dir + "/empty.pcap", {});
    int caseNumber = 0;
    for (const TCrashCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string pcap = WriteCapture(dir + "/case" + std::to_string(++caseNumber) + ".pcap", c.Talks);
        for (bool swaps : {true, false}) {
            SCOPED_TRACE(swaps ? "names swapped" : "no swap on this file system");
            KillAtEveryStep(c, pcap, empty, dir, swaps);
            if (testing::Test::HasFailure())
                return;
        }
    }
}
