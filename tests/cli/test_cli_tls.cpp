// HTTPS on lo: nginx with TLS 1.2 and 1.3, curl over each suite both offer, writing its key
// log where SSLKEYLOGFILE points; kestrup-cli -i lo with --tls-keylog saves every file byte
// for byte, and so does kestrup-cli -r on tcpdump's capture of the same traffic. A key log
// that lacks a session's secrets, or holds wrong ones, names each such connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"

namespace {

struct TSuiteCase {
    const char* Folder;                // the files of this case are served from /<Folder>/
    std::vector<std::string> CurlArgs; // the version and suite it is held to
    const char* Tls;                   // the index's "tls" of its files
};

const std::vector<TSuiteCase>& SuiteCases()
{
    static const std::vector<TSuiteCase> cases = {
        {"t13-aes128", {"--tlsv1.3", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256"}, "TLS 1.3 TLS_AES_128_GCM_SHA256"},
        {"t13-aes256", {"--tlsv1.3", "--tls13-ciphers", "TLS_AES_256_GCM_SHA384"}, "TLS 1.3 TLS_AES_256_GCM_SHA384"},
        {"t13-chacha",
         {"--tlsv1.3", "--tls13-ciphers", "TLS_CHACHA20_POLY1305_SHA256"},
         "TLS 1.3 TLS_CHACHA20_POLY1305_SHA256"},
        {"t12-aes128",
         {"--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES128-GCM-SHA256"},
         "TLS 1.2 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"t12-aes256",
         {"--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES256-GCM-SHA384"},
         "TLS 1.2 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"t12-chacha",
         {"--tls-max", "1.2", "--ciphers", "ECDHE-RSA-CHACHA20-POLY1305"},
         "TLS 1.2 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"t12-cbc-sha1",
         {"--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES128-SHA"},
         "TLS 1.2 TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"t12-rsa-cbc-sha256",
         {"--tls-max", "1.2", "--ciphers", "AES256-SHA256"},
         "TLS 1.2 TLS_RSA_WITH_AES_256_CBC_SHA256"},
    };
    return cases;
}

// What one case's connection fetches, one after the other over one kept-alive connection:
// a large file, a small one and a page nginx sends gzipped.
const char* const PlainFiles[] = {"big.bin", "small.txt"};
const char* const GzippedFile = "page.html";

// Serves every case's files under root; returns what each plain path holds.
std::map<std::string, std::string> ServeCaseFiles(const std::string& root, std::map<std::string, std::string>& pages)
{
    std::map<std::string, std::string> byPath;
    uint64_t seed = 7;
    for (const TSuiteCase& c : SuiteCases()) {
        const std::string folder = root + "/" + c.Folder;
        std::filesystem::create_directories(folder);
        const std::string big = RandomBytes(2 * 1000 * 1000 + 17, seed++);
        const std::string small = "small file of " + std::string(c.Folder) + "\n";
        std::string page = "<html><body>";
        for (int k = 0; k < 2000; ++k)
            page += "<p>line " + std::to_string(k) + " of " + c.Folder + "</p>\n";
        page += "</body></html>\n";
        WriteWholeFile(folder + "/big.bin", big);
        WriteWholeFile(folder + "/small.txt", small);
        WriteWholeFile(folder + "/" + GzippedFile, page);
        byPath["/" + std::string(c.Folder) + "/big.bin"] = big;
        byPath["/" + std::string(c.Folder) + "/small.txt"] = small;
        pages["/" + std::string(c.Folder) + "/" + GzippedFile] = page;
    }
    return byPath;
}

// One curl per case, its files over one connection, its secrets appended to keyLog.
void FetchEveryCase(const TNginx& nginx, const std::string& keyLog)
{
    for (const TSuiteCase& c : SuiteCases()) {
        std::vector<std::string> argv = {"env", "SSLKEYLOGFILE=" + keyLog, "curl", "-s", "-f", "-k", "--noproxy", "*",
                                         "--http1.1", "--compressed"};
        argv.insert(argv.end(), c.CurlArgs.begin(), c.CurlArgs.end());
        for (const char* name : PlainFiles)
            argv.insert(argv.end(), {nginx.Url("/" + std::string(c.Folder) + "/" + name), "-o", "/dev/null"});
        argv.insert(argv.end(), {nginx.Url("/" + std::string(c.Folder) + "/" + GzippedFile), "-o", "/dev/null"});
        ASSERT_EQ(RunCommand(argv), 0) << "curl failed for " << c.Folder;
    }
}

std::vector<std::string> PathsOf(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : a)
        paths.push_back(path);
    for (const auto& [path, bytes] : b)
        paths.push_back(path);
    return paths;
}

// Every plain file whole under its name, every gzipped page decoded whole under its name
// beside the bytes as they came, nothing else from the server, and each with the version and
// suite of its connection.
// With overHttp2, every file came on an HTTP/2 stream of a TLS 1.3 connection, whatever its
// case's folder says.
void ExpectEveryFile(const std::string& index, int port, const std::string& out,
                     const std::map<std::string, std::string>& plain, const std::map<std::string, std::string>& pages,
                     const std::string& err, bool overHttp2 = false)
{
    const auto lines = IndexedFrom(index, port);
    const auto lineOf = [&](const std::string& path) -> const nlohmann::json* {
        auto it = lines.find(path);
        if (it == lines.end() || it->second.size() != 1)
            return nullptr;
        return &it->second.front();
    };
    for (const auto& [path, bytes] : plain) {
        SCOPED_TRACE(path);
        const nlohmann::json* line = lineOf(path);
        ASSERT_TRUE(line) << "not saved once";
        EXPECT_FALSE(line->contains("error")) << line->dump();
        EXPECT_EQ(line->value("file", ""), out + "/127.0.0.1" + path);
        EXPECT_TRUE(ReadWholeFile(line->value("file", "")) == bytes) << "byte for byte";
    }
    for (const auto& [path, page] : pages) {
        SCOPED_TRACE(path);
        const nlohmann::json* line = lineOf(path);
        ASSERT_TRUE(line) << "not saved once";
        EXPECT_EQ(line->value("encoding", ""), "gzip") << line->dump();
        EXPECT_EQ(line->value("file", ""), out + "/127.0.0.1" + path + ".gz");
        EXPECT_EQ(line->value("decoded_file", ""), out + "/127.0.0.1" + path);
        EXPECT_TRUE(ReadWholeFile(line->value("decoded_file", "")) == page) << "decoded byte for byte";
    }
    EXPECT_EQ(lines.size(), plain.size() + pages.size()) << "nothing else from this server";
    for (const auto& [path, saved] : lines) {
        const nlohmann::json& line = saved.front();
        if (overHttp2) {
            EXPECT_EQ(line.value("tls", "").rfind("TLS 1.3 ", 0), 0u) << line.dump();
            EXPECT_EQ(line.value("h2_stream", 0) % 2, 1) << "a client's stream: " << line.dump();
            continue;
        }
        EXPECT_FALSE(line.contains("h2_stream")) << line.dump();
        for (const TSuiteCase& c : SuiteCases()) {
            if (path.rfind("/" + std::string(c.Folder) + "/", 0) == 0) {
                EXPECT_EQ(line.value("tls", ""), c.Tls) << path;
            }
        }
    }
    if (::testing::Test::HasFailure())
        ADD_FAILURE() << "kestrup-cli said:\n" << err;
}

// The key log with one hex digit of every secret changed.
std::string SpoiltKeyLog(const std::string& keyLog)
{
    std::string spoilt;
    size_t at = 0;
    while (at < keyLog.size()) {
        size_t end = keyLog.find('\n', at);
        if (end == std::string::npos)
            end = keyLog.size();
        std::string line = keyLog.substr(at, end - at);
        if (!line.empty() && line[0] != '#') {
            char& last = line.back();
            last = last == '0' ? '1' : '0';
        }
        spoilt += line + "\n";
        at = end + 1;
    }
    return spoilt;
}

// tcpdump writing the server port's traffic to a file, with a kernel buffer as large as
// kestrup-cli's own so that a burst on lo fits.
class TCapture {
public:
    TCapture(const std::string& file, int port)
        : FProcess({"sh", "-c", "exec tcpdump -i lo -U -B 131072 -s 262144 -w \"$0\" \"$1\" 2>&1", file,
                    ServerPortsFilter({port})})
    {
        for (int lines = 0; lines < 5 && !Listening; ++lines)
            Listening = FProcess.ReadLine().find("listening on") != std::string::npos;
    }
    // Ends the capture; returns the frames tcpdump says the kernel dropped, -1 when it said nothing.
    long Stop()
    {
        // tcpdump takes frames from the kernel in blocks closed at its one-second timeout: the
        // last block must reach it before it is stopped, or its file lacks them uncounted.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        FProcess.Terminate();
        for (std::string line = FProcess.ReadLine(); !line.empty(); line = FProcess.ReadLine())
            if (line.find("packets dropped by kernel") != std::string::npos)
                return std::stol(line);
        return -1;
    }
    bool Listening = false;

private:
    TChildProcess FProcess;
};

// nginx over TLS serving every case's files, its certificate made for the test.
class CliTls : public testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "live capture on lo needs root";
        Work = std::make_unique<TScratchDir>("cli-tls");
        const std::string root = Work->Path + "/www";
        Plain = ServeCaseFiles(root, Pages);
        TNginxListen listen;
        ASSERT_TRUE(MakeTestCertificate(Work->Path, listen));
        Nginx = std::make_unique<TNginx>(Work->Path, root, "/" + std::string(SuiteCases()[0].Folder) + "/small.txt",
                                         "gzip on; keepalive_requests 100;", listen);
        ASSERT_TRUE(Nginx->Ready) << "nginx did not start:\n" << Nginx->Log;
    }

    // kestrup-cli -i lo on the server's port, with tcpdump writing dir/tls.pcap beside it,
    // while fetch runs (its key log written to keyLog); the run ends once every path is
    // indexed (in dir/live.jsonl, the files in dir/live) and tcpdump is checked to have
    // dropped nothing.
    TCliResult CaptureLive(const TNginx& nginx, const std::string& dir, const std::string& keyLog,
                           const std::function<void()>& fetch, const std::vector<std::string>& paths)
    {
        TCapture tcpdump(dir + "/tls.pcap", nginx.Port());
        EXPECT_TRUE(tcpdump.Listening) << "tcpdump did not start";
        TCliProcess cli({"-i", "lo", "-o", dir + "/live", "--subfolders", "--index", dir + "/live.jsonl",
                         "--tls-keylog", keyLog, "-f", ServerPortsFilter({nginx.Port()})});
        EXPECT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
        fetch();
        WaitForIndexed(dir + "/live.jsonl", nginx.Port(), paths, 30);
        cli.Signal(SIGINT);
        TCliResult live = cli.Wait();
        EXPECT_EQ(tcpdump.Stop(), 0) << "tcpdump's own capture lost frames";
        return live;
    }

    // kestrup-cli -r on dir/tls.pcap with the key log keys, into dir/NAME and dir/NAME.jsonl.
    static TCliResult Replay(const std::string& dir, const std::string& name, const std::string& keys)
    {
        return RunCli({"-r", dir + "/tls.pcap", "-o", dir + "/" + name, "--subfolders", "--index",
                       dir + "/" + name + ".jsonl", "--tls-keylog", keys});
    }

    std::unique_ptr<TScratchDir> Work;
    std::map<std::string, std::string> Plain;
    std::map<std::string, std::string> Pages;
    std::unique_ptr<TNginx> Nginx;
};

} // namespace

TEST_F(CliTls, EverySuiteSavedLiveAndFromItsCaptureAndConnectionsWithoutTheirKeysNamed)
{
    const TScratchDir& work = *Work;
    const TNginx& nginx = *Nginx;
    const auto& plain = Plain;
    const auto& pages = Pages;

    const std::string keyLog = work.Path + "/keys.log";
    TCliResult live = CaptureLive(nginx, work.Path, keyLog, [&] { FetchEveryCase(nginx, keyLog); }, PathsOf(plain, pages));
    {
        SCOPED_TRACE("live");
        EXPECT_EQ(live.Status, 0) << live.Err;
        ExpectEveryFile(work.Path + "/live.jsonl", nginx.Port(), work.Path + "/live", plain, pages, live.Err);
        EXPECT_EQ(SummaryValue(live.Err, "TLS decrypted"), static_cast<long long>(SuiteCases().size()));
    }

    const std::string secrets = ReadWholeFile(keyLog);
    struct TReplay {
        const char* Name;
        std::string KeyLog;
        const char* Reason; // "" when everything is saved
    };
    const TReplay replays[] = {
        {"the whole key log", secrets, ""},
        {"an empty key log", "", "the key log has no "},
        {"every secret one digit off", SpoiltKeyLog(secrets), ""},
    };
    for (const TReplay& replay : replays) {
        SCOPED_TRACE(replay.Name);
        const std::string name = std::to_string(&replay - replays);
        const std::string keys = work.Path + "/replay-" + name + ".keys";
        WriteWholeFile(keys, replay.KeyLog);
        const std::string replayOut = work.Path + "/replay-" + name;
        const std::string replayIndex = replayOut + ".jsonl";
        TCliResult r = Replay(work.Path, "replay-" + name, keys);
        if (&replay == replays) {
            EXPECT_EQ(r.Status, 0) << r.Err;
            ExpectEveryFile(replayIndex, nginx.Port(), replayOut, plain, pages, r.Err);
            continue;
        }
        // Nothing saved, and each connection named once, with why.
        EXPECT_EQ(r.Status, 3) << r.Err;
        EXPECT_EQ(SummaryValue(r.Err, "files saved"), 0);
        EXPECT_EQ(SummaryValue(r.Err, "TLS not decrypted"), static_cast<long long>(SuiteCases().size()));
        const auto lines = IndexedFrom(replayIndex, nginx.Port());
        ASSERT_EQ(lines.size(), 1u) << r.Err;
        const std::vector<nlohmann::json>& named = lines.begin()->second;
        EXPECT_EQ(lines.begin()->first, "");
        ASSERT_EQ(named.size(), SuiteCases().size()) << r.Err;
        for (const nlohmann::json& line : named) {
            const std::string error = line.value("error", "");
            EXPECT_EQ(error.rfind("not decrypted: ", 0), 0u) << line.dump();
            if (*replay.Reason)
                EXPECT_NE(error.find(replay.Reason), std::string::npos) << line.dump();
            else
                EXPECT_NE(error.find("authentic"), std::string::npos) << line.dump();
            EXPECT_EQ(line.value("host", ""), "127.0.0.1") << "curl names no server for an address";
            EXPECT_EQ(line.value("tls", "").rfind("TLS 1.", 0), 0u) << line.dump();
        }
        EXPECT_NE(r.Err.find("kestrup-cli: not decrypted: 127.0.0.1: "), std::string::npos) << r.Err;
    }
}

// Live, a browser's key log is written a moment after the traffic; here two seconds after
// the last connection has ended, by the file appearing under its name at once. The files are
// saved all the same, once the key log is read.
TEST_F(CliTls, KeyLogWrittenTwoSecondsAfterTheTrafficLive)
{
    const TScratchDir& work = *Work;
    const TNginx& nginx = *Nginx;
    const auto& plain = Plain;
    const auto& pages = Pages;

    const std::string written = work.Path + "/keys.partial";
    const std::string keyLog = work.Path + "/keys.log";
    const std::string out = work.Path + "/live";
    const std::string index = work.Path + "/live.jsonl";
    TCliProcess cli({"-i", "lo", "-o", out, "--subfolders", "--index", index, "--tls-keylog", keyLog, "-f",
                     ServerPortsFilter({nginx.Port()})});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    FetchEveryCase(nginx, written);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(IndexedFrom(index, nginx.Port()).empty()) << "saved before the key log was there";
    const auto keysCame = std::chrono::steady_clock::now();
    std::filesystem::rename(written, keyLog);
    WaitForIndexed(index, nginx.Port(), PathsOf(plain, pages), 30);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - keysCame).count();
    std::printf("files saved %.2f s after the key log came\n", after);
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Err.find("the TLS key log cannot be read yet"), std::string::npos) << r.Err;
    ExpectEveryFile(index, nginx.Port(), out, plain, pages, r.Err);
}

// HTTP/2 inside TLS: curl fetches every file at once over one connection (its streams
// interleaved), live and from tcpdump's capture.
TEST_F(CliTls, Http2StreamsInParallelOverOneConnectionLiveAndFromItsCapture)
{
    const std::string h2Work = Work->Path + "/h2";
    std::filesystem::create_directories(h2Work);
    TNginxListen listen{Work->Path + "/cert.pem", Work->Path + "/key.pem", true};
    TNginx nginx(h2Work, Work->Path + "/www", "/" + std::string(SuiteCases()[0].Folder) + "/small.txt", "gzip on;",
                 listen);
    ASSERT_TRUE(nginx.Ready) << "nginx did not start:\n" << nginx.Log;

    const std::string keyLog = h2Work + "/keys.log";
    const std::string index = h2Work + "/live.jsonl";
    TCliResult live = CaptureLive(nginx, h2Work, keyLog, [&] {
        std::vector<std::string> argv = {"env", "SSLKEYLOGFILE=" + keyLog, "curl", "-s", "-f", "-k", "--noproxy", "*",
                                         "--http2", "--compressed", "--parallel", "--parallel-max", "64"};
        for (const std::string& path : PathsOf(Plain, Pages))
            argv.insert(argv.end(), {nginx.Url(path), "-o", "/dev/null"});
        ASSERT_EQ(RunCommand(argv), 0) << "curl failed";
    }, PathsOf(Plain, Pages));
    {
        SCOPED_TRACE("live");
        EXPECT_EQ(live.Status, 0) << live.Err;
        ExpectEveryFile(index, nginx.Port(), h2Work + "/live", Plain, Pages, live.Err, true);
        std::map<int, int> streamsOnPort;
        for (const auto& [path, lines] : IndexedFrom(index, nginx.Port()))
            ++streamsOnPort[lines.front().value("client_port", 0)];
        int most = 0;
        for (const auto& [port, streams] : streamsOnPort)
            most = std::max(most, streams);
        EXPECT_GT(most, 8) << "streams interleaved on one connection";
    }
    TCliResult r = Replay(h2Work, "replay", keyLog);
    SCOPED_TRACE("from the capture");
    EXPECT_EQ(r.Status, 0) << r.Err;
    ExpectEveryFile(h2Work + "/replay.jsonl", nginx.Port(), h2Work + "/replay", Plain, Pages, r.Err, true);
}

// A real browser: headless Chromium loads a page over HTTPS with its key log, TLS 1.3 and
// HTTP/2 (ALPN h2), the page's script, style sheet and pictures fetched as its streams; live
// and from tcpdump's capture, every file byte for byte, the encoded ones decoded beside the
// bytes as they came.
TEST_F(CliTls, HeadlessChromiumLoadsAPageOverHttp2AndTls)
{
    const std::string site = Work->Path + "/chromium";
    const std::string root = site + "/www";
    std::filesystem::create_directories(root);
    std::map<std::string, std::string> plain;
    std::map<std::string, std::string> pages;
    std::string images;
    for (int k = 0; k < 6; ++k) {
        const std::string name = "/picture" + std::to_string(k) + ".bin";
        plain[name] = RandomBytes(150000 + 1000 * k, 40 + k);
        images += "<img src=\"" + name + "\">";
    }
    std::string script, style, text;
    for (int k = 0; k < 3000; ++k) {
        script += "var line" + std::to_string(k) + " = " + std::to_string(k) + ";\n";
        style += ".c" + std::to_string(k) + " { color: red; }\n";
        text += "<p>paragraph " + std::to_string(k) + "</p>\n";
    }
    pages["/app.js"] = script;
    pages["/style.css"] = style;
    pages["/index.html"] = "<html><head><script src=\"/app.js\"></script><link rel=\"stylesheet\" href=\"/style.css\">"
                           "</head><body>" + images + text + "</body></html>\n";
    for (const auto& [path, bytes] : plain)
        WriteWholeFile(root + path, bytes);
    for (const auto& [path, bytes] : pages)
        WriteWholeFile(root + path, bytes);
    TNginxListen listen{Work->Path + "/cert.pem", Work->Path + "/key.pem", true};
    TNginx nginx(site, root, "/app.js", "gzip on; gzip_types text/css application/javascript;", listen);
    ASSERT_TRUE(nginx.Ready) << "nginx did not start:\n" << nginx.Log;

    const std::string keyLog = site + "/keys.log";
    // A favicon it asks for is not there (404): the rest is the page's.
    TCliResult live = CaptureLive(nginx, site, keyLog, [&] {
        // Its own profile; QUIC off, so that the page comes over TCP; the certificate is the test's own.
        ASSERT_EQ(RunCommand({"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", "env", "SSLKEYLOGFILE=" + keyLog,
                              "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--ignore-certificate-errors", "--user-data-dir=" + site + "/profile",
                              "--dump-dom", nginx.Url("/index.html")}),
                  0)
            << "chromium failed";
    }, PathsOf(plain, pages));
    {
        SCOPED_TRACE("live");
        EXPECT_EQ(live.Status, 0) << live.Err;
        ExpectEveryFile(site + "/live.jsonl", nginx.Port(), site + "/live", plain, pages, live.Err, true);
    }
    TCliResult r = Replay(site, "replay", keyLog);
    SCOPED_TRACE("from the capture");
    EXPECT_EQ(r.Status, 0) << r.Err;
    ExpectEveryFile(site + "/replay.jsonl", nginx.Port(), site + "/replay", plain, pages, r.Err, true);
}
