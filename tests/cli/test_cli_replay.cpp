// kestrup-cli -r: capture files replayed into files and an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "cli/CliProcess.h"
#include "cli/Index.h"

namespace {

const std::string Data = KESTRUP_TEST_DATA;

std::string Sha256Of(const std::string& bytes)
{
    return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// "<saved relative path> <served file>" pairs of the recorded session.
std::vector<std::pair<std::string, std::string>> SessionFiles()
{
    std::vector<std::pair<std::string, std::string>> files;
    std::istringstream in(ReadWholeFile(Data + "/http-session/expected.txt"));
    std::string rel, served;
    while (in >> rel >> served)
        files.emplace_back(rel, served);
    return files;
}

} // namespace

TEST(CliReplay, RecordedSessionGivesItsFilesAndIndex)
{
    std::string out = MakeTempDir("cli-session");
    std::string index = out + "/idx.jsonl";
    TCliResult r = RunCli({"-r", Data + "/http-session.pcap", "-o", out + "/files", "--subfolders", "--index", index});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "");

    auto files = SessionFiles();
    ASSERT_EQ(files.size(), 6u);
    std::vector<nlohmann::json> lines = ReadIndex(index);
    ASSERT_EQ(lines.size(), files.size()) << "one index line per saved file";

    std::map<std::string, nlohmann::json> byFile;
    for (const nlohmann::json& line : lines)
        byFile[line.at("file").get<std::string>()] = line;
    for (const auto& [rel, served] : files) {
        SCOPED_TRACE(rel);
        std::string saved = out + "/files/" + rel;
        ASSERT_TRUE(FileExists(saved));
        std::string body = ReadWholeFile(saved);
        EXPECT_TRUE(body == ReadWholeFile(Data + "/http-session/" + served)) << "byte for byte";

        ASSERT_EQ(byFile.count(saved), 1u);
        const nlohmann::json& line = byFile[saved];
        EXPECT_EQ(line.at("sha256"), Sha256Of(body));
        EXPECT_EQ(line.at("bytes"), body.size());
        EXPECT_EQ(line.at("status"), rel == "127.0.0.1/cut/resume.bin" ? 206 : 200);
        EXPECT_EQ(line.at("client"), "127.0.0.1");
        EXPECT_EQ(line.at("server"), "127.0.0.1");
        // The recording's server port stands in the Host header; the client port is its own.
        std::string host = line.at("host");
        EXPECT_EQ(host, "127.0.0.1:" + std::to_string(line.at("server_port").get<int>()));
        EXPECT_GT(line.at("client_port").get<int>(), 1024);
        EXPECT_NE(line.at("client_port"), line.at("server_port"));
        std::string path = line.at("path");
        std::string name = rel.substr(rel.find('/'));
        if (name == "/gzip/page.gz.gz")
            name = "/gzip/page.gz"; // requested as .gz, sent gzip-coded: the coding's .gz added
        EXPECT_EQ(path.substr(0, name.size()), name);
        EXPECT_FALSE(line.contains("error"));
        EXPECT_TRUE(std::string(line.at("time")).ends_with("Z"));
    }
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 6);
    EXPECT_EQ(SummaryValue(r.Err, "body bytes lost"), 0);
    // The gzip-coded page is decoded beside the body as it came; the 404 and the 301 are
    // named as responses not saved; the run says how long it took.
    EXPECT_EQ(SummaryValue(r.Err, "decoded copies"), 1);
    EXPECT_EQ(SummaryValue(r.Err, "not saved: status 404"), 1);
    EXPECT_EQ(SummaryValue(r.Err, "not saved: status 301"), 1);
    EXPECT_EQ(r.Err.find("not saved: status 302"), std::string::npos) << r.Err;
    EXPECT_TRUE(std::regex_search(r.Err, std::regex("(^|\n)elapsed {18}\\d\\d:\\d\\d:\\d\\d\\.\\d\n"))) << r.Err;
}

TEST(CliReplay, WithoutSubfoldersNamesAreFlattened)
{
    std::string out = MakeTempDir("cli-flat");
    TCliResult r = RunCli({"-q", "-r", Data + "/http-session.pcap", "-o", out});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "") << "-q prints no summary";
    for (const auto& [rel, served] : SessionFiles()) {
        std::string flat = rel;
        for (char& c : flat)
            if (c == '/')
                c = '_';
        SCOPED_TRACE(flat);
        ASSERT_TRUE(FileExists(out + "/" + flat));
        EXPECT_TRUE(ReadWholeFile(out + "/" + flat) == ReadWholeFile(Data + "/http-session/" + served));
    }
    EXPECT_FALSE(DirectoryExists(out + "/127.0.0.1"));
}

TEST(CliReplay, EveryLinkTypeYieldsItsFile)
{
    const std::string dir = Data + "/linktypes";
    std::string rel = ReadWholeFile(dir + "/expected.txt");
    rel.erase(rel.find_last_not_of('\n') + 1);
    const std::string body = ReadWholeFile(dir + "/body.bin");
    for (const char* kind :
         {"ethernet-vlan", "ethernet-qinq", "linux-sll", "linux-sll2", "raw-ipv4", "bsd-loopback", "ethernet-vlan-ipv6",
          "ethernet-qinq-ipv6", "linux-sll-ipv6", "linux-sll2-ipv6", "raw-ipv6", "ipv6", "bsd-loopback-ipv6-10",
          "bsd-loopback-ipv6-24", "bsd-loopback-ipv6-28", "bsd-loopback-ipv6-30"}) {
        SCOPED_TRACE(kind);
        std::string out = MakeTempDir(std::string("cli-") + kind);
        TCliResult r = RunCli({"-r", dir + "/" + kind + ".pcap", "-o", out, "--subfolders"});
        EXPECT_EQ(r.Status, 0) << r.Err;
        ASSERT_TRUE(FileExists(out + "/" + rel)) << r.Err;
        EXPECT_TRUE(ReadWholeFile(out + "/" + rel) == body);
        EXPECT_EQ(SummaryValue(r.Err, "files saved"), 1);
    }
}

TEST(CliReplay, IPv4AndIPv6DownloadsMixedOnOneLink)
{
    // Three downloads on one Ethernet link, their segments interleaved: one over IPv4 and
    // two over IPv6, all on the same client and server ports. The second IPv6 one names its
    // server by an IPv6 literal with a port in the Host header.
    struct TDownload {
        TTcpTalk Talk;
        std::string Host, Path, Body, Saved;
        std::string Client, Server;
        std::string Bytes;
        uint32_t Seq = 5000;
    };
    std::vector<TDownload> downloads(3);
    downloads[0].Host = "example.test";
    downloads[0].Client = "10.0.0.1";
    downloads[0].Server = "10.0.0.2";
    downloads[1].Talk.Client = IPv6Spec();
    downloads[1].Host = "example.test";
    downloads[1].Client = "2001:db8::1";
    downloads[1].Server = "2001:db8::2";
    downloads[2].Talk.Client = IPv6Spec({}, "fd00::10", "2001:db8:0:0:1:0:0:80");
    downloads[2].Host = "[2001:db8::1:0:0:80]:8080";
    downloads[2].Client = "fd00::10";
    downloads[2].Server = "2001:db8::1:0:0:80";

    std::string dir = MakeTempDir("cli-mixed");
    std::vector<TPcapRecord> records;
    int micros = 0;
    auto add = [&](const TFrameSpec& spec) { records.push_back({1700000000, micros++, BuildFrame(spec)}); };
    for (size_t i = 0; i < downloads.size(); ++i) {
        TDownload& d = downloads[i];
        d.Path = "/mixed/file" + std::to_string(i) + ".bin";
        d.Body.resize(20000 + i * 3000);
        for (size_t k = 0; k < d.Body.size(); ++k)
            d.Body[k] = static_cast<char>(k * 31 + i * 7 + k / 97);
        d.Bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(d.Body.size()) + "\r\n\r\n" + d.Body;
        add(d.Talk.Syn());
        add(d.Talk.FromClient("GET " + d.Path + " HTTP/1.1\r\nHost: " + d.Host + "\r\n\r\n"));
    }
    downloads[0].Saved = "example.test/mixed/file0.bin";
    downloads[1].Saved = "example.test/mixed/file1.bin";
    downloads[2].Saved = "[2001:db8::1:0:0:80]/mixed/file2.bin";
    for (size_t at = 0; at < 30000; at += 1400)
        for (TDownload& d : downloads)
            if (at < d.Bytes.size()) {
                std::string part = d.Bytes.substr(at, 1400);
                add(d.Talk.FromServer(part, d.Seq));
                d.Seq += static_cast<uint32_t>(part.size());
            }
    WritePcapFile(dir + "/mixed.pcap", records);

    TCliResult r = RunCli({"-r", dir + "/mixed.pcap", "-o", dir + "/out", "--subfolders", "--index", dir + "/idx.jsonl"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(SummaryValue(r.Err, "connections"), 3);
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 3);
    EXPECT_EQ(SummaryValue(r.Err, "body bytes lost"), 0);
    std::vector<nlohmann::json> lines = ReadIndex(dir + "/idx.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    for (const TDownload& d : downloads) {
        SCOPED_TRACE(d.Path);
        const nlohmann::json* line = nullptr;
        for (const nlohmann::json& l : lines)
            if (l.at("path") == d.Path)
                line = &l;
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->at("client"), d.Client);
        EXPECT_EQ(line->at("client_port"), 40000);
        EXPECT_EQ(line->at("server"), d.Server);
        EXPECT_EQ(line->at("server_port"), 80);
        EXPECT_EQ(line->at("host"), d.Host);
        EXPECT_EQ(line->at("sha256"), Sha256Of(d.Body));
        EXPECT_EQ(line->at("file"), dir + "/out/" + d.Saved);
        ASSERT_TRUE(FileExists(dir + "/out/" + d.Saved)) << r.Err;
        EXPECT_TRUE(ReadWholeFile(dir + "/out/" + d.Saved) == d.Body) << "byte for byte";
    }
}

TEST(CliReplay, UnsupportedLinkTypeIsReportedOnceAndSkipped)
{
    // IEEE 802.11 frames (link type 105): nothing in them is read.
    std::string dir = MakeTempDir("cli-wifi");
    TTcpTalk talk;
    std::vector<TPcapRecord> records;
    for (int i = 0; i < 3; ++i)
        records.push_back({1700000000, i, BuildFrame(talk.Syn())});
    WritePcapFile(dir + "/wifi.pcap", records, 105);
    TCliResult r = RunCli({"-r", dir + "/wifi.pcap", "-o", dir + "/out"});
    EXPECT_EQ(r.Status, 0);
    const std::string warning = "kestrup-cli: " + dir + "/wifi.pcap: link type 105 is not supported; its frames are skipped\n";
    EXPECT_EQ(r.Err.substr(0, warning.size()), warning);
    EXPECT_EQ(r.Err.find("link type", warning.size()), std::string::npos) << "reported once";
    EXPECT_EQ(SummaryValue(r.Err, "frames"), 3);
    EXPECT_EQ(SummaryValue(r.Err, "TCP segments"), 0);
}

TEST(CliReplay, SilentConnectionTimesOutByCaptureTime)
{
    // A download falls silent with 3000 of its 10000 body bytes; two minutes later in
    // capture time a new connection reuses its ports and completes. Replayed in a moment,
    // only the capture's own clock can tell that the first one has timed out.
    std::string dir = MakeTempDir("cli-timeout");
    const int64_t t0 = 1700000000; // 22:13:20 UTC
    TTcpTalk first;
    std::vector<TPcapRecord> records;
    auto add = [&records](int64_t seconds, const TFrameSpec& s) { records.push_back({seconds, 0, BuildFrame(s)}); };
    add(t0, first.Syn());
    add(t0, first.FromClient("GET /stalled.bin HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n";
    add(t0 + 1, first.FromServer(header + std::string(3000, 'a'), 5000));

    TTcpTalk second = first; // same addresses and ports
    second.ClientSeq = 900000;
    second.ServerSeq = 800000;
    const std::string body(1500, 'b');
    const int64_t t1 = t0 + 120;
    add(t1, second.Syn());
    add(t1, second.FromClient("GET /fresh.bin HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    add(t1, second.FromServer("HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n" + body, 800000));
    WritePcapFile(dir + "/in.pcap", records);

    TCliResult r = RunCli({"-r", dir + "/in.pcap", "-o", dir + "/out", "--subfolders", "--index", dir + "/idx.jsonl"});
    EXPECT_EQ(r.Status, 3) << "done, with a download incomplete\n" << r.Err;
    ASSERT_TRUE(FileExists(dir + "/out/example.test/fresh.bin")) << r.Err;
    EXPECT_TRUE(ReadWholeFile(dir + "/out/example.test/fresh.bin") == body);
    EXPECT_FALSE(FileExists(dir + "/out/example.test/stalled.bin"));
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 1);
    EXPECT_EQ(SummaryValue(r.Err, "connections"), 2);
    EXPECT_EQ(SummaryValue(r.Err, "downloads incomplete"), 1);
    EXPECT_EQ(SummaryValue(r.Err, "body bytes lost"), 3000);
    EXPECT_NE(r.Err.find("kestrup-cli: incomplete: example.test/stalled.bin: 3000 of 10000 bytes received\n"),
              std::string::npos)
        << r.Err;

    std::vector<nlohmann::json> lines = ReadIndex(dir + "/idx.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    // The stalled download is named when it times out, at the first frame two minutes on.
    EXPECT_EQ(lines[0].at("path"), "/stalled.bin");
    EXPECT_EQ(lines[0].at("bytes"), 3000);
    EXPECT_EQ(lines[0].at("announced"), 10000);
    EXPECT_EQ(lines[0].at("file"), "");
    EXPECT_EQ(lines[0].at("error"), "incomplete: 3000 of 10000 bytes received");
    EXPECT_EQ(lines[0].at("time"), "2023-11-14T22:15:20.000Z");
    lines.erase(lines.begin());
    EXPECT_EQ(lines[0].at("time"), "2023-11-14T22:15:20.000Z") << "the capture time of the completing frame";
    EXPECT_EQ(lines[0].at("client"), "10.0.0.1");
    EXPECT_EQ(lines[0].at("client_port"), 40000);
    EXPECT_EQ(lines[0].at("server"), "10.0.0.2");
    EXPECT_EQ(lines[0].at("server_port"), 80);
    EXPECT_EQ(lines[0].at("host"), "example.test");
    EXPECT_EQ(lines[0].at("path"), "/fresh.bin");
    EXPECT_EQ(lines[0].at("bytes"), 1500);
}

TEST(CliReplay, IncompleteDownloadsAreKeptUnderANameThatSaysSo)
{
    // Three downloads the capture never finishes: one with a length, one chunked, one
    // whose request got no answer; and one that is whole, under the same name as the first.
    std::string dir = MakeTempDir("cli-incomplete");
    std::vector<TPcapRecord> records;
    auto add = [&records](const TFrameSpec& s) { records.push_back({1700000000, 0, BuildFrame(s)}); };
    auto talk = [](uint16_t port) {
        TTcpTalk t;
        t.Client.SrcPort = port;
        return t;
    };
    auto request = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: example.test\r\n\r\n"; };
    TTcpTalk whole = talk(40001), sized = talk(40002), chunked = talk(40003), unanswered = talk(40004);
    add(whole.Syn());
    add(whole.FromClient(request("/a.bin")));
    add(whole.FromServer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole", 5000));
    add(sized.Syn());
    add(sized.FromClient(request("/a.bin")));
    add(sized.FromServer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 's'), 5000));
    add(chunked.Syn());
    add(chunked.FromClient(request("/c.txt")));
    add(chunked.FromServer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 5000));
    add(unanswered.Syn());
    add(unanswered.FromClient(request("/never.bin")));
    WritePcapFile(dir + "/in.pcap", records);

    struct TCase {
        bool Keep;
    } cases[] = {{false}, {true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Keep ? "kept" : "not kept");
        std::string out = dir + (c.Keep ? "/kept" : "/plain");
        std::vector<std::string> args = {"-r", dir + "/in.pcap", "-o", out, "--index", out + ".jsonl"};
        if (c.Keep)
            args.push_back("--keep-incomplete");
        TCliResult r = RunCli(args);
        EXPECT_EQ(r.Status, 3) << r.Err;
        EXPECT_EQ(SummaryValue(r.Err, "files saved"), 1);
        EXPECT_EQ(SummaryValue(r.Err, "downloads incomplete"), 3);
        EXPECT_TRUE(ReadWholeFile(out + "/example.test_a.bin") == "whole") << "never replaced by the incomplete one";
        const std::string sizedName = out + "/example.test_a.bin.incomplete";
        const std::string chunkedName = out + "/example.test_c.txt.incomplete";
        for (const std::string& line :
             {"incomplete: example.test/a.bin: 40 of 100 bytes received" + (c.Keep ? ", kept as " + sizedName : ""),
              "incomplete: example.test/c.txt: 5 bytes received, the end never came" +
                  (c.Keep ? ", kept as " + chunkedName : ""),
              std::string("incomplete: example.test/never.bin: no response")})
            EXPECT_NE(r.Err.find("kestrup-cli: " + line + "\n"), std::string::npos) << line << "\n" << r.Err;
        EXPECT_EQ(FileExists(sizedName), c.Keep);
        EXPECT_EQ(FileExists(chunkedName), c.Keep);
        if (c.Keep) {
            EXPECT_TRUE(ReadWholeFile(sizedName) == std::string(40, 's'));
            EXPECT_TRUE(ReadWholeFile(chunkedName) == "hello");
        }
        std::map<std::string, nlohmann::json> byPath;
        for (const nlohmann::json& line : ReadIndex(out + ".jsonl"))
            if (line.contains("error"))
                byPath[line.at("path")] = line;
        ASSERT_EQ(byPath.size(), 3u);
        EXPECT_EQ(byPath["/a.bin"].at("announced"), 100);
        EXPECT_EQ(byPath["/a.bin"].at("bytes"), 40);
        EXPECT_EQ(byPath["/a.bin"].at("file"), c.Keep ? sizedName : "");
        EXPECT_EQ(byPath["/c.txt"].contains("announced"), false);
        EXPECT_EQ(byPath["/never.bin"].at("error"), "incomplete: no response");
    }
}

// Silence is measured in real seconds of the capture: at a full hour, at midnight, at a
// change to summer time and at a month's end, in a time zone with summer time, a busy
// download goes on and a silent one times out after the same 50 s as anywhere else.
TEST(CliReplay, TimeOutCountsRealSecondsAcrossClockChanges)
{
    std::string dir = MakeTempDir("cli-clock");
    struct TMoment {
        const char* Name;
        int64_t Utc; // a full hour in Berlin
    } moments[] = {
        {"hour", 1781607600},     // 2026-06-16 11:00 UTC, 13:00 in Berlin
        {"midnight", 1797462000}, // 2026-12-16 23:00 UTC, 00:00 in Berlin
        {"summer", 1774746000},   // 2026-03-29 01:00 UTC, 02:00 CET becomes 03:00 CEST
        {"monthend", 1772319600}, // 2026-02-28 23:00 UTC, 1 March 00:00 in Berlin
    };
    std::vector<TPcapRecord> records;
    uint16_t port = 41000;
    for (const TMoment& m : moments) {
        auto add = [&records, &m](int64_t offset, const TFrameSpec& s) { records.push_back({m.Utc + offset, 0, BuildFrame(s)}); };
        auto open = [&](TTcpTalk& t, int64_t at, const std::string& name, int64_t length) {
            t.Client.SrcPort = port++;
            add(at, t.Syn());
            add(at, t.FromClient("GET /" + std::string(m.Name) + "/" + name + " HTTP/1.1\r\nHost: clock.test\r\n\r\n"));
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
            add(at, t.FromServer(head, 5000));
            return 5000 + static_cast<uint32_t>(head.size());
        };
        // Busy: 1000 bytes every 10 s from 40 s before the moment to 40 s after it.
        TTcpTalk busy, kept, late;
        uint32_t busySeq = open(busy, -45, "busy.bin", 9000);
        // Silent for exactly 50 s, then completed; silent for 51 s: timed out first.
        uint32_t lateSeq = open(late, -26, "late.bin", 1000);
        uint32_t keptSeq = open(kept, -25, "kept.bin", 1000);
        for (int64_t at = -40; at <= 40; at += 10) {
            if (at == 30) {
                add(25, late.FromServer(std::string(1000, 'l'), lateSeq));
                add(25, kept.FromServer(std::string(1000, 'k'), keptSeq));
            }
            add(at, busy.FromServer(std::string(1000, 'b'), busySeq));
            busySeq += 1000;
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const TPcapRecord& x, const TPcapRecord& y) { return x.Seconds < y.Seconds; });
    WritePcapFile(dir + "/in.pcap", records);

    TCliResult r = RunCli({"-r", dir + "/in.pcap", "-o", dir + "/out", "--subfolders"}, {"env", "TZ=Europe/Berlin"});
    EXPECT_EQ(r.Status, 3) << r.Err;
    for (const TMoment& m : moments) {
        SCOPED_TRACE(m.Name);
        const std::string folder = dir + "/out/clock.test/" + m.Name;
        EXPECT_TRUE(FileExists(folder + "/busy.bin") && ReadWholeFile(folder + "/busy.bin") == std::string(9000, 'b'));
        EXPECT_TRUE(FileExists(folder + "/kept.bin") && ReadWholeFile(folder + "/kept.bin") == std::string(1000, 'k'));
        EXPECT_FALSE(FileExists(folder + "/late.bin"));
        EXPECT_NE(r.Err.find("incomplete: clock.test/" + std::string(m.Name) + "/late.bin: 0 of 1000 bytes received"),
                  std::string::npos)
            << r.Err;
    }
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 8);
    EXPECT_EQ(SummaryValue(r.Err, "downloads incomplete"), 4);
}

namespace {

// Three downloads: /a.bin from 10.0.0.2:80 and /b.bin from 10.0.0.3:8080, in the first
// capture file, and /c.bin from 10.0.0.2:80 whose connection goes on from the first file
// through the second into the third (as tcpdump -C or -G rotation splits it).
struct TRotatedCapture {
    std::string Dir;
    std::string First, Second, Third;
    const std::string A = std::string(3000, 'a'), B = std::string(4000, 'b'), C = std::string(50000, 'c');

    explicit TRotatedCapture(const std::string& tag)
        : Dir(MakeTempDir(tag)), First(Dir + "/rot0.pcap"), Second(Dir + "/rot1.pcap"), Third(Dir + "/rot2.pcap")
    {
        std::vector<TPcapRecord> early, middle, late;
        int64_t clock = 1700000000;
        auto add = [&clock](std::vector<TPcapRecord>& to, const TFrameSpec& s) { to.push_back({clock++, 0, BuildFrame(s)}); };
        auto download = [&](TTcpTalk t, const std::string& path, const std::string& body, bool split) {
            add(early, t.Syn());
            add(early, t.FromClient("GET " + path + " HTTP/1.1\r\nHost: rot.test\r\n\r\n"));
            std::string stream = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            const size_t third = split ? stream.size() / 3 : stream.size();
            for (size_t at = 0; at < stream.size(); at += 1400)
                add(at < third ? early : at < 2 * third ? middle : late,
                    t.FromServer(stream.substr(at, 1400), 5000 + static_cast<uint32_t>(at)));
        };
        TTcpTalk a, b, c;
        a.Client.SrcPort = 40001;
        b.Client.SrcPort = 40002;
        b.Client.DstIP = "10.0.0.3";
        b.Client.DstPort = 8080;
        c.Client.SrcPort = 40003;
        download(a, "/a.bin", A, false);
        download(b, "/b.bin", B, false);
        download(c, "/c.bin", C, true);
        WritePcapFile(First, early);
        WritePcapFile(Second, middle);
        WritePcapFile(Third, late);
    }
    std::string Saved(const std::string& out, const std::string& name) const
    {
        const std::string file = out + "/rot.test/" + name;
        return FileExists(file) ? ReadWholeFile(file) : "<missing>";
    }
};

} // namespace

// Several files as one run, in the order of their first frames whatever the order given,
// and from standard input; with a capture filter given as -f or trailing as tcpdump takes it.
TEST(CliReplay, ManyFilesAPipeAndAFilter)
{
    TRotatedCapture capture("cli-many");
    const std::string& dir = capture.Dir;
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::vector<std::string> Prefix;
        bool A, B, C; // which downloads are saved
    } cases[] = {
        {"three files, given in another order", {"-r", capture.Third, capture.First, capture.Second}, {}, true, true, true},
        {"a file missing in the middle", {"-r", capture.First, capture.Third}, {}, true, true, false},
        {"one file alone loses the connection that goes on", {"-r", capture.First}, {}, true, true, false},
        {"-f", {"-r", capture.First, capture.Second, capture.Third, "-f", "host 10.0.0.3 and port 8080"}, {}, false, true, false},
        {"trailing expression", {"-r", capture.First, capture.Second, capture.Third, "not", "port", "8080"}, {}, true, false, true},
        {"trailing expression after the options", {"-r", capture.First, "--subfolders", "port", "8080"}, {}, false, true, false},
        {"standard input", {"-r", "-"}, {"sh", "-c", "exec \"$@\" < " + capture.First, "sh"}, true, true, false},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string out = dir + "/out" + std::to_string(n++);
        std::vector<std::string> args = c.Args;
        args.insert(args.end(), {"-o", out, "--subfolders"});
        TCliResult r = RunCli(args, c.Prefix);
        EXPECT_TRUE(r.Status == 0 || r.Status == 3) << r.Err;
        EXPECT_EQ(capture.Saved(out, "a.bin"), c.A ? capture.A : "<missing>");
        EXPECT_EQ(capture.Saved(out, "b.bin") == capture.B, c.B);
        EXPECT_EQ(capture.Saved(out, "c.bin") == capture.C, c.C);
        EXPECT_EQ(SummaryValue(r.Err, "files saved"), int(c.A) + int(c.B) + int(c.C));
    }
}

// Frames that the snapshot length cut are counted in the summary, frames that passed the
// filter only; a capture without any shows no such line.
TEST(CliReplay, FramesCutBySnapLenAreCounted)
{
    const std::string dir = MakeTempDir("cli-snaplen");
    TTcpTalk talk;
    talk.Client.DstPort = 8080;
    const std::string body(3000, 's');
    const std::string stream = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body;
    std::vector<TPcapRecord> records;
    int64_t at = 1700000000;
    for (const TFrameSpec& spec : {talk.Syn(), talk.FromClient("GET /a HTTP/1.1\r\nHost: cut.test\r\n\r\n"),
                                   talk.FromServer(stream.substr(0, 1400), 5000),
                                   talk.FromServer(stream.substr(1400), 6400)})
        records.push_back({at++, 0, BuildFrame(spec)});
    TTcpTalk other; // a frame that the filter keeps out, cut too
    other.Client.SrcPort = 41000;
    records.push_back({at++, 0, BuildFrame(other.FromClient(std::string(500, 'x')))});
    struct TCase {
        const char* Name;
        uint32_t SnapLen;
        std::vector<std::string> Filter;
        long long Cut; // -1: no line
        bool DownloadHit;
    } cases[] = {
        {"whole frames", 262144, {}, -1, false},
        {"SYN and GET whole, the two response frames and the other cut", 128, {}, 3, true},
        {"only what the filter keeps", 128, {"port", "8080"}, 2, true},
        {"every frame cut", 40, {}, 5, false},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string capture = dir + "/in" + std::to_string(n) + ".pcap";
        WritePcapFile(capture, records, 1, c.SnapLen);
        std::vector<std::string> args = {"-r", capture, "-o", dir + "/out" + std::to_string(n++)};
        args.insert(args.end(), c.Filter.begin(), c.Filter.end());
        TCliResult r = RunCli(args);
        EXPECT_TRUE(r.Status == 0 || r.Status == 3) << r.Err;
        if (c.Cut < 0)
            EXPECT_EQ(r.Err.find("frames cut by snaplen"), std::string::npos) << r.Err;
        else
            EXPECT_EQ(SummaryValue(r.Err, "frames cut by snaplen"), c.Cut);
        EXPECT_EQ(SummaryValue(r.Err, "frames"), 5 - (c.Filter.empty() ? 0 : 1));
        // The download they cut is named with the reason, at once: not as a gap of
        // unknown cause at the end.
        EXPECT_EQ(r.Err.find("kestrup-cli: incomplete: cut.test/a: 33 of 3000 bytes received, frames cut by the "
                             "snapshot length\n") != std::string::npos,
                  c.DownloadHit)
            << r.Err;
    }
}

TEST(CliReplay, TruncatedCaptureSavesWhatItHolds)
{
    // Cut the recording in the middle of a record about two thirds in.
    std::string dir = MakeTempDir("cli-cut");
    std::string pcap = ReadWholeFile(Data + "/http-session.pcap");
    auto le32 = [&pcap](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(pcap[at]) | static_cast<uint8_t>(pcap[at + 1]) << 8 |
                                     static_cast<uint8_t>(pcap[at + 2]) << 16 |
                                     static_cast<uint32_t>(static_cast<uint8_t>(pcap[at + 3])) << 24);
    };
    ASSERT_EQ(le32(0), 0xA1B2C3D4u) << "the fixture is a little-endian pcap file";
    size_t at = 24, cut = 0, whole = 0;
    while (at + 16 <= pcap.size()) {
        uint32_t caplen = le32(at + 8);
        if (at > pcap.size() * 2 / 3 && caplen > 200) {
            cut = at + 16 + caplen / 2;
            break;
        }
        at += 16 + caplen;
        ++whole;
    }
    ASSERT_NE(cut, 0u);
    WriteWholeFile(dir + "/cut.pcap", pcap.substr(0, cut));

    TCliResult r = RunCli({"-r", dir + "/cut.pcap", "-o", dir + "/out", "--subfolders"});
    EXPECT_EQ(r.Status, 1);
    const std::string last = "kestrup-cli: " + dir + "/cut.pcap: cut short after " + std::to_string(whole) + " frames\n";
    ASSERT_GE(r.Err.size(), last.size());
    EXPECT_EQ(r.Err.substr(r.Err.size() - last.size()), last) << r.Err;
    long long saved = SummaryValue(r.Err, "files saved");
    EXPECT_GE(saved, 1);
    EXPECT_LT(saved, 6);
    // What was saved is whole: the first download always, byte for byte.
    long long found = 0;
    for (const auto& [rel, served] : SessionFiles()) {
        if (!FileExists(dir + "/out/" + rel))
            continue;
        ++found;
        EXPECT_TRUE(ReadWholeFile(dir + "/out/" + rel) == ReadWholeFile(Data + "/http-session/" + served)) << rel;
    }
    EXPECT_TRUE(FileExists(dir + "/out/127.0.0.1/plain.bin"));
    EXPECT_EQ(found, saved);
}

TEST(CliReplay, LimitsHitAreCountedInTheSummary)
{
    // More bare SYNs than the table holds, then a download beside a forged segment 1 GiB
    // ahead: the table gives up the connections silent longest, the forged segment is
    // refused, and the download is saved.
    std::string dir = MakeTempDir("cli-limits");
    std::vector<TPcapRecord> records;
    auto add = [&records](const TFrameSpec& s) { records.push_back({1700000000, 0, BuildFrame(s)}); };
    for (int i = 0; i <= MaxConnections; ++i) {
        TTcpTalk flood;
        flood.Client.SrcIP = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        add(flood.Syn());
    }
    TTcpTalk talk;
    add(talk.Syn());
    add(talk.FromClient("GET /real.bin HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    const std::string body(4000, 'r');
    const std::string stream = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + body;
    add(talk.FromServer(stream.substr(0, 1000), 5000));
    add(talk.FromServer("forged", 5000 + 1000 + (1u << 30)));
    add(talk.FromServer(stream.substr(2000), 5000 + 2000));
    add(talk.FromServer(stream.substr(1000, 1000), 5000 + 1000));
    WritePcapFile(dir + "/in.pcap", records);

    TCliResult r = RunCli({"-r", dir + "/in.pcap", "-o", dir + "/out", "--subfolders"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    ASSERT_TRUE(FileExists(dir + "/out/example.test/real.bin")) << r.Err;
    EXPECT_TRUE(ReadWholeFile(dir + "/out/example.test/real.bin") == body);
    EXPECT_EQ(SummaryValue(r.Err, "connections evicted"), 2);
    EXPECT_EQ(SummaryValue(r.Err, "segments outside window"), 1);
    EXPECT_EQ(r.Err.find("segments over"), std::string::npos) << r.Err;
}

namespace {

// One request and its response on a connection of its own.
struct TWireExchange {
    std::string Request;
    std::string Response;
};

// A capture of the exchanges, one after the other, each on its own client port.
std::string WriteExchanges(const std::string& dir, const std::string& name, const std::vector<TWireExchange>& exchanges)
{
    std::vector<TPcapRecord> records;
    int micros = 0;
    auto add = [&](const TFrameSpec& spec) { records.push_back({1700000000, micros++, BuildFrame(spec)}); };
    uint16_t port = 41000;
    for (const TWireExchange& e : exchanges) {
        TTcpTalk t;
        t.Client.SrcPort = port++;
        add(t.Syn());
        add(t.FromClient(e.Request));
        uint32_t seq = 5000;
        for (size_t at = 0; at < e.Response.size(); at += 1400) {
            std::string part = e.Response.substr(at, 1400);
            add(t.FromServer(part, seq, at + 1400 >= e.Response.size() ? 0x19 : 0x18));
            seq += static_cast<uint32_t>(part.size());
        }
    }
    WritePcapFile(dir + "/" + name, records);
    return dir + "/" + name;
}

std::string Get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: srv\r\n" + extra + "\r\n";
}

std::string Ok(const std::string& body, const std::string& status = "200 OK", const std::string& extra = "")
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

} // namespace

// Names as a browser sends them: blanks encoded, plus signs as they are.
TEST(CliReplay, NamesFromThePathAsSent)
{
    std::string dir = MakeTempDir("cli-names");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/img/sub%20dir/e%20f.png", "srv/img/sub dir/e f.png"},
        {"/img/sub%20dir/g.gif", "srv/img/sub dir/g.gif"},
        {"/c++/a+b.txt", "srv/c++/a+b.txt"},
        {"/docs/Annual%20Report.pdf", "srv/docs/Annual Report.pdf"},
    };
    std::vector<TWireExchange> exchanges;
    for (const auto& [target, saved] : files)
        exchanges.push_back({Get(target), Ok("body of " + saved)});
    TCliResult r = RunCli({"-r", WriteExchanges(dir, "names.pcap", exchanges), "-o", dir + "/out", "--subfolders"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 4);
    for (const auto& [target, saved] : files)
        EXPECT_EQ(ReadWholeFile(dir + "/out/" + saved), "body of " + saved) << target;
}

// One path with three query strings: by default every response keeps a file, the later
// names numbered, the same URL fetched again included, and the index tells which response
// is where; with --overwrite the last replaces the others, as the name rules say, and the
// summary counts what it replaced.
TEST(CliReplay, EveryQueryStringKeptApartByDefault)
{
    std::string dir = MakeTempDir("cli-nooverwrite");
    std::vector<TWireExchange> exchanges;
    for (int id = 1; id <= 3; ++id)
        exchanges.push_back({Get("/download.php?id=" + std::to_string(id)), Ok("file " + std::to_string(id))});
    exchanges.push_back({Get("/download.php?id=1"), Ok("file 1 again")});
    const std::string capture = WriteExchanges(dir, "queries.pcap", exchanges);

    TCliResult replacing = RunCli({"-r", capture, "-o", dir + "/replacing", "--overwrite"});
    ASSERT_EQ(replacing.Status, 0) << replacing.Err;
    EXPECT_EQ(ReadWholeFile(dir + "/replacing/srv_download.php"), "file 1 again");
    EXPECT_FALSE(FileExists(dir + "/replacing/srv_download-2.php"));
    EXPECT_EQ(SummaryValue(replacing.Err, "files saved"), 4);
    EXPECT_EQ(SummaryValue(replacing.Err, "files replaced"), 3);

    TCliResult r = RunCli({"-r", capture, "-o", dir + "/out", "--index", dir + "/idx.jsonl"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 4);
    EXPECT_EQ(r.Err.find("files replaced"), std::string::npos) << "nothing is replaced: " << r.Err;
    const std::map<std::string, std::string> expected = {{"srv_download.php", "file 1"},
                                                         {"srv_download-2.php", "file 2"},
                                                         {"srv_download-3.php", "file 3"},
                                                         {"srv_download-4.php", "file 1 again"}};
    for (const auto& [name, body] : expected)
        EXPECT_EQ(ReadWholeFile(dir + "/out/" + name), body) << name;
    std::vector<std::pair<std::string, std::string>> fileOf;
    for (const nlohmann::json& line : ReadIndex(dir + "/idx.jsonl"))
        fileOf.emplace_back(line.at("path"), line.at("file"));
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"/download.php?id=1", dir + "/out/srv_download.php"},
        {"/download.php?id=2", dir + "/out/srv_download-2.php"},
        {"/download.php?id=3", dir + "/out/srv_download-3.php"},
        {"/download.php?id=1", dir + "/out/srv_download-4.php"}};
    EXPECT_EQ(fileOf, lines);
}

// Range parts that cannot be placed are saved beside the file, named by their range, with
// their offset in the index; multipart/byteranges bodies are split at their boundary.
TEST(CliReplay, RangePartsAreSplitPlacedOrKeptBeside)
{
    std::string dir = MakeTempDir("cli-ranges");
    std::string file(300, '\0');
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>('A' + i % 23 + i / 100);
    auto multipart = [&file](const std::vector<std::pair<size_t, size_t>>& ranges, bool withRanges) {
        std::string body = "preamble\r\n";
        for (auto [from, to] : ranges) {
            body += "--SEP\r\nContent-Type: application/octet-stream\r\n";
            if (withRanges)
                body += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/300\r\n";
            body += "\r\n" + file.substr(from, to - from + 1) + "\r\n";
        }
        return body + "--SEP--\r\n";
    };
    const std::string type = "Content-Type: multipart/byteranges; boundary=SEP\r\n";
    std::vector<TWireExchange> exchanges = {
        // Three ranges that cover the file, in another order than the file's.
        {Get("/whole.bin", "Range: bytes=200-299,0-99,100-199\r\n"),
         Ok(multipart({{200, 299}, {0, 99}, {100, 199}}, true), "206 Partial Content", type)},
        // Three ranges with gaps: the first is the file, the others stay beside it.
        {Get("/gaps.bin", "Range: bytes=0-49,100-149,250-299\r\n"),
         Ok(multipart({{0, 49}, {100, 149}, {250, 299}}, true), "206 Partial Content", type)},
        // Parts without Content-Range: the body is kept whole.
        {Get("/odd.bin", "Range: bytes=0-9,20-29\r\n"), Ok(multipart({{0, 9}, {20, 29}}, false), "206 Partial Content", type)},
        // A resumed part whose start was never captured.
        {Get("/late.bin", "Range: bytes=1048576-\r\n"),
         Ok(file.substr(0, 100), "206 Partial Content", "Content-Range: bytes 1048576-1048675/2000000\r\n")},
    };
    TCliResult r = RunCli({"-r", WriteExchanges(dir, "ranges.pcap", exchanges), "-o", dir + "/out", "--subfolders",
                           "--index", dir + "/idx.jsonl"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(ReadWholeFile(dir + "/out/srv/whole.bin") == file);
    EXPECT_TRUE(ReadWholeFile(dir + "/out/srv/gaps.bin") == file.substr(0, 50));
    EXPECT_TRUE(ReadWholeFile(dir + "/out/srv/gaps.bin.part-100-149") == file.substr(100, 50));
    EXPECT_TRUE(ReadWholeFile(dir + "/out/srv/gaps.bin.part-250-299") == file.substr(250, 50));
    EXPECT_TRUE(ReadWholeFile(dir + "/out/srv/odd.bin.part-byteranges") == multipart({{0, 9}, {20, 29}}, false));
    EXPECT_TRUE(ReadWholeFile(dir + "/out/srv/late.bin.part-1048576-1048675") == file.substr(0, 100));
    EXPECT_FALSE(FileExists(dir + "/out/srv/late.bin"));
    EXPECT_EQ(SummaryValue(r.Err, "range parts not placed"), 4);
    std::map<std::string, int64_t> offsetOf;
    for (const nlohmann::json& line : ReadIndex(dir + "/idx.jsonl")) {
        EXPECT_FALSE(line.contains("error")) << line.dump();
        offsetOf[line.at("file")] = line.value("offset", int64_t(0));
    }
    EXPECT_EQ(offsetOf[dir + "/out/srv/late.bin.part-1048576-1048675"], 1048576);
    EXPECT_EQ(offsetOf[dir + "/out/srv/gaps.bin.part-250-299"], 250);
    EXPECT_EQ(offsetOf[dir + "/out/srv/whole.bin"], 200); // its last line: the part at 200
}

// A keep-alive connection whose capture lost a segment of response 2 of 4 for good: the
// client's acknowledgements show it, responses 1, 3 and 4 are saved and the gap is counted.
TEST(CliReplay, PermanentGapIsGivenUpAndCounted)
{
    std::string dir = MakeTempDir("cli-gap");
    std::vector<TPcapRecord> records;
    int micros = 0;
    auto add = [&](const TFrameSpec& spec) { records.push_back({1700000000, micros++, BuildFrame(spec)}); };
    TTcpTalk t;
    add(t.Syn());
    uint32_t seq = 5000;
    std::vector<std::string> bodies;
    for (int n = 1; n <= 4; ++n) {
        std::string request = Get("/k" + std::to_string(n) + ".bin");
        TFrameSpec get = t.FromClient(request);
        get.Ack = seq;
        add(get);
        t.ClientSeq += static_cast<uint32_t>(request.size());
        bodies.push_back(std::string(5000, static_cast<char>('a' + n)));
        std::string bytes = Ok(bodies.back());
        for (size_t at = 0; at < bytes.size(); at += 1400)
            if (!(n == 2 && at == 1400))
                add(t.FromServer(bytes.substr(at, 1400), seq + static_cast<uint32_t>(at)));
        seq += static_cast<uint32_t>(bytes.size());
    }
    WritePcapFile(dir + "/gap.pcap", records);
    TCliResult r = RunCli({"-r", dir + "/gap.pcap", "-o", dir + "/out", "--subfolders"});
    EXPECT_EQ(SummaryValue(r.Err, "gaps given up"), 1);
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 3);
    for (int n : {1, 3, 4})
        EXPECT_EQ(ReadWholeFile(dir + "/out/srv/k" + std::to_string(n) + ".bin"), bodies[n - 1]) << n;
    EXPECT_FALSE(FileExists(dir + "/out/srv/k2.bin"));
}

// Responses to methods other than GET: the default keeps to GET; --methods takes a list or
// all; a POST is named by the same rules and kept apart from the GET of the same URL
// (with --overwrite it takes the GET's file); a HEAD response, which announces a length it never sends, saves nothing
// and leaves nothing incomplete; a CONNECT tunnel saves nothing. The index gives each file's
// method.
TEST(CliReplay, MethodsChooseWhichResponsesAreSaved)
{
    std::string dir = MakeTempDir("cli-methods");
    auto request = [](const std::string& method, const std::string& target, const std::string& body = "") {
        return method + " " + target + " HTTP/1.1\r\nHost: srv\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::vector<TWireExchange> exchanges = {
        {request("GET", "/api/items"), Ok("listed by GET")},
        {request("POST", "/api/items", "name=a&x=1"), Ok("created by POST")},
        {request("PUT", "/upload/f.txt", "new text"), Ok("stored by PUT")},
        {request("HEAD", "/big.iso"), "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"},
        // A tunnel: what follows the 200 is not HTTP and no file, though the close ends it.
        {request("CONNECT", "srv:443"), "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01 TLS records"},
    };
    const std::string capture = WriteExchanges(dir, "methods.pcap", exchanges);

    struct TCase {
        std::vector<std::string> Options;
        std::map<std::string, std::string> Files; // name in the output folder -> body
        std::map<std::string, std::string> Methods; // name -> method in the index
        long long Saved;                            // responses written, one index line each
    };
    const std::vector<TCase> cases = {
        {{}, {{"srv_api_items.htm", "listed by GET"}}, {{"srv_api_items.htm", "GET"}}, 1},
        {{"--methods", "GET,POST"},
         {{"srv_api_items.htm", "listed by GET"}, {"srv_api_items-2.htm", "created by POST"}},
         {{"srv_api_items.htm", "GET"}, {"srv_api_items-2.htm", "POST"}},
         2},
        // Replacing, the later response takes the name, as for two GETs.
        {{"--methods", "GET,POST", "--overwrite"},
         {{"srv_api_items.htm", "created by POST"}},
         {{"srv_api_items.htm", "POST"}},
         2},
        {{"--methods", "post"}, {{"srv_api_items.htm", "created by POST"}}, {{"srv_api_items.htm", "POST"}}, 1},
        {{"--methods", "all"},
         {{"srv_api_items.htm", "listed by GET"},
          {"srv_api_items-2.htm", "created by POST"},
          {"srv_upload_f.txt", "stored by PUT"}},
         {{"srv_api_items.htm", "GET"}, {"srv_api_items-2.htm", "POST"}, {"srv_upload_f.txt", "PUT"}},
         3},
    };
    int n = 0;
    for (const TCase& c : cases) {
        const std::string out = dir + "/out" + std::to_string(++n);
        std::vector<std::string> args = {"-r", capture, "-o", out, "--index", out + ".jsonl"};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        TCliResult r = RunCli(args);
        ASSERT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(SummaryValue(r.Err, "files saved"), c.Saved) << n;
        EXPECT_EQ(static_cast<long long>(ReadIndex(out + ".jsonl").size()), c.Saved) << n;
        for (const auto& [name, body] : c.Files)
            EXPECT_EQ(ReadWholeFile(out + "/" + name), body) << n << " " << name;
        EXPECT_FALSE(FileExists(out + "/srv_big.iso")) << n;
        std::map<std::string, std::string> methodOf;
        for (const nlohmann::json& line : ReadIndex(out + ".jsonl"))
            methodOf[line.at("file").get<std::string>().substr(out.size() + 1)] = line.at("method");
        for (const auto& [name, method] : c.Methods)
            EXPECT_EQ(methodOf[name], method) << n << " " << name;
    }
}

namespace {

// Runs a shell command that must succeed (the encoders of the decoding tests).
void Shell(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A served file that compresses somewhat and spans many segments: text lines with numbers,
// and stretches of bytes that do not compress.
std::string ServedFile()
{
    std::string data;
    uint32_t x = 12345;
    for (int line = 0; data.size() < 300000; ++line) {
        data += "line " + std::to_string(line) + " of the served file\n";
        if (line % 50 == 0)
            for (int i = 0; i < 2000; ++i) {
                x = x * 1103515245u + 12345u;
                data += static_cast<char>(x >> 24);
            }
    }
    return data;
}

const char* const PythonEncoder =
    "python3 -c 'import sys,gzip,zlib; d=open(sys.argv[2],\"rb\").read(); m=sys.argv[1]; "
    "c=zlib.compressobj(9,zlib.DEFLATED,-15); "
    "o={\"gzip\":lambda:gzip.compress(d),\"zlib\":lambda:zlib.compress(d),"
    "\"raw\":lambda:c.compress(d)+c.flush()}[m](); sys.stdout.buffer.write(o)' ";

} // namespace

// By default each coding's body is written decoded under the URL's own name, byte for byte
// the served file, beside the body as it came under that name with its coding's extension;
// a body that does not decode keeps only the file as it came and says so. --no-decode keeps
// only the bodies as they came, under the same names.
TEST(CliReplay, DecodedCopiesBesideTheBodyAsItCameByDefault)
{
    std::string dir = MakeTempDir("cli-decode");
    const std::string served = ServedFile();
    WriteWholeFile(dir + "/served.bin", served);
    const std::string py = PythonEncoder;

    struct TCase {
        std::string Target;   // request path
        std::string Coding;   // Content-Encoding value
        std::string Encoder;  // shell command writing the encoded body to stdout
        std::string Raw;      // the body as it came
        std::string Decoded;  // the decoded copy; empty when it must not decode
        std::string Why;      // part of the reason given when it does not
        bool Chunked = false;
    };
    const std::vector<TCase> cases = {
        {"/gz/data.bin", "gzip", py + "gzip served.bin", "srv_gz_data.bin.gz", "srv_gz_data.bin", ""},
        {"/gzc/data.bin", "gzip", py + "gzip served.bin", "srv_gzc_data.bin.gz", "srv_gzc_data.bin", "", true},
        {"/two/data.bin", "gzip", "(" + py + "gzip half1; " + py + "gzip half2)", "srv_two_data.bin.gz",
         "srv_two_data.bin", ""},
        {"/z/data.bin", "deflate", py + "zlib served.bin", "srv_z_data.bin.deflate", "srv_z_data.bin", ""},
        {"/raw/data.bin", "deflate", py + "raw served.bin", "srv_raw_data.bin.deflate", "srv_raw_data.bin", ""},
        {"/br/data.bin", "br", "brotli -q 6 -c served.bin", "srv_br_data.bin.br", "srv_br_data.bin", ""},
        {"/zst/data.bin", "zstd", "zstd -q -c served.bin", "srv_zst_data.bin.zst", "srv_zst_data.bin", "", true},
        {"/bad/data.bin", "gzip", py + "gzip served.bin | python3 -c 'import sys; d=bytearray(sys.stdin.buffer.read()); "
                                       "d[len(d)//2]^=0xff; d[len(d)//2+1]^=0x55; sys.stdout.buffer.write(d)'",
         "srv_bad_data.bin.gz", "", "not valid gzip data"},
        {"/cut/data.bin", "gzip", py + "gzip served.bin | head -c 100000", "srv_cut_data.bin.gz", "",
         "ends before its end"},
        {"/junk/data.bin", "br", "(brotli -q 6 -c served.bin; printf junk)", "srv_junk_data.bin.br", "",
         "bytes follow the end"},
    };
    WriteWholeFile(dir + "/half1", served.substr(0, 100000));
    WriteWholeFile(dir + "/half2", served.substr(100000));

    std::vector<TWireExchange> exchanges;
    std::vector<std::string> encoded;
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        const std::string file = dir + "/encoded-" + std::to_string(i);
        Shell("cd " + dir + " && " + c.Encoder + " > " + file);
        encoded.push_back(ReadWholeFile(file));
        const std::string& body = encoded.back();
        std::string response;
        if (c.Chunked) {
            response = "HTTP/1.1 200 OK\r\nContent-Encoding: " + c.Coding + "\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (size_t at = 0; at < body.size(); at += 3000) {
                std::string part = body.substr(at, 3000);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                response += size + part + "\r\n";
            }
            response += "0\r\n\r\n";
        } else {
            response = Ok(body, "200 OK", "Content-Encoding: " + c.Coding + "\r\n");
        }
        exchanges.push_back({Get(c.Target), response});
    }
    const std::string capture = WriteExchanges(dir, "codings.pcap", exchanges);

    TCliResult plain = RunCli({"-r", capture, "-o", dir + "/plain", "--no-decode"});
    ASSERT_EQ(plain.Status, 0) << plain.Err;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ReadWholeFile(dir + "/plain/" + cases[i].Raw), encoded[i]) << cases[i].Target;
        std::string urlName = "srv" + cases[i].Target;
        std::replace(urlName.begin(), urlName.end(), '/', '_');
        EXPECT_FALSE(FileExists(dir + "/plain/" + urlName)) << cases[i].Target << ": no decoded copy";
    }
    EXPECT_EQ(plain.Err.find("decoded copies"), std::string::npos) << plain.Err;

    const std::string out = dir + "/out";
    TCliResult r = RunCli({"-r", capture, "-o", out, "--index", dir + "/idx.jsonl"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::map<std::string, nlohmann::json> lineOf;
    for (const nlohmann::json& line : ReadIndex(dir + "/idx.jsonl"))
        lineOf[line.at("path")] = line;
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Target);
        EXPECT_EQ(ReadWholeFile(out + "/" + c.Raw), encoded[i]) << "the body as it came";
        ASSERT_TRUE(lineOf.count(c.Target));
        const nlohmann::json& line = lineOf[c.Target];
        EXPECT_EQ(line.at("file"), out + "/" + c.Raw);
        EXPECT_EQ(line.at("sha256"), Sha256Of(encoded[i]));
        EXPECT_EQ(line.at("encoding"), c.Coding);
        if (!c.Decoded.empty()) {
            EXPECT_EQ(ReadWholeFile(out + "/" + c.Decoded), served) << "decoded byte for byte";
            EXPECT_EQ(line.at("decoded_file"), out + "/" + c.Decoded);
            EXPECT_EQ(line.at("decoded_bytes"), served.size());
            EXPECT_EQ(line.at("decoded_sha256"), Sha256Of(served));
            EXPECT_FALSE(line.contains("decode_error"));
        } else {
            EXPECT_FALSE(line.contains("decoded_file"));
            EXPECT_NE(line.value("decode_error", "").find(c.Why), std::string::npos) << line.dump();
            EXPECT_NE(r.Err.find(out + "/" + c.Raw + ": not decoded (" + c.Coding + "), kept as it came: "),
                      std::string::npos)
                << r.Err;
            EXPECT_FALSE(FileExists(out + "/" + c.Raw.substr(0, c.Raw.rfind('.')) + ".bin")) << "no decoded file";
        }
    }
}

// A decompression bomb: small bodies that decode to far more than the cap stop at the cap,
// are reported, and leave no decoded file; the bodies as they came are kept, and a body
// below the cap in the same run is decoded.
TEST(CliReplay, DecodeStopsABombAtTheCap)
{
    std::string dir = MakeTempDir("cli-bomb");
    const std::string py = PythonEncoder;
    // 64 MiB of zeros: a few kB encoded, 64 times the cap given below.
    Shell("cd " + dir + " && head -c 67108864 /dev/zero > zeros && " + py + "gzip zeros > zeros.gz && " +
          "brotli -q 6 -c zeros > zeros.br && zstd -q -c zeros > zeros.zst && head -c 500000 /dev/zero > small && " + py +
          "gzip small > small.gz && rm zeros");
    struct TCase {
        std::string Target, Coding, File, Raw;
    };
    const std::vector<TCase> cases = {
        {"/bomb.gz.bin", "gzip", "zeros.gz", "srv_bomb.gz.bin.gz"},
        {"/bomb.br.bin", "br", "zeros.br", "srv_bomb.br.bin.br"},
        {"/bomb.zst.bin", "zstd", "zeros.zst", "srv_bomb.zst.bin.zst"},
    };
    std::vector<TWireExchange> exchanges;
    for (const TCase& c : cases) {
        const std::string body = ReadWholeFile(dir + "/" + c.File);
        EXPECT_LT(body.size(), 200000u) << c.File << ": a bomb is small";
        exchanges.push_back({Get(c.Target), Ok(body, "200 OK", "Content-Encoding: " + c.Coding + "\r\n")});
    }
    exchanges.push_back({Get("/small.bin"),
                         Ok(ReadWholeFile(dir + "/small.gz"), "200 OK", "Content-Encoding: gzip\r\n")});
    const std::string out = dir + "/out";
    TCliResult r = RunCli({"-r", WriteExchanges(dir, "bombs.pcap", exchanges), "-o", out, "--decode",
                           "--decode-limit", "1", "--index", dir + "/idx.jsonl"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::map<std::string, nlohmann::json> lineOf;
    for (const nlohmann::json& line : ReadIndex(dir + "/idx.jsonl"))
        lineOf[line.at("path")] = line;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Target);
        EXPECT_EQ(ReadWholeFile(out + "/" + c.Raw), ReadWholeFile(dir + "/" + c.File));
        EXPECT_FALSE(FileExists(out + "/srv_" + c.Target.substr(1))) << "no decoded file";
        const nlohmann::json& line = lineOf[c.Target];
        EXPECT_FALSE(line.contains("decoded_file")) << line.dump();
        EXPECT_EQ(line.value("decode_error", ""), "decoded size passes the cap of 1048576 bytes") << line.dump();
        EXPECT_NE(r.Err.find(out + "/" + c.Raw + ": not decoded (" + c.Coding +
                             "), kept as it came: decoded size passes the cap of 1048576 bytes"),
                  std::string::npos)
            << r.Err;
    }
    EXPECT_EQ(ReadWholeFile(out + "/srv_small.bin"), std::string(500000, '\0'));
    EXPECT_EQ(lineOf["/small.bin"].at("decoded_bytes"), 500000);
    // Nothing of the given-up copies is left behind: the folder holds the bodies as they came
    // and the one decoded copy.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        names.insert(entry.path().filename().string());
    names.erase(".kestrup-parts");
    const std::set<std::string> expected = {"srv_bomb.gz.bin.gz", "srv_bomb.br.bin.br", "srv_bomb.zst.bin.zst",
                                            "srv_small.bin.gz", "srv_small.bin"};
    EXPECT_EQ(names, expected);
}
