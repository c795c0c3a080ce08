// What kestrup-cli does by default during real downloads from nginx on lo: a gzip-coded
// response gives the decoded file under the URL's own name with the body as it came beside
// it, an empty body is an empty file, and a URL fetched again and again keeps every version.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"
#include "cli/Index.h"

namespace {

std::string RandomText(size_t size, unsigned seed)
{
    static const char words[][8] = {"kestrel", "var ", "=", "(x)", ";\n", "fn ", "{", "}", "color", ": "};
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size)
        text += words[rng() % std::size(words)];
    text.resize(size);
    return text;
}

// The bytes of a gzip stream, decoded by gzip itself.
std::string Gunzipped(const std::string& file, const std::string& scratch)
{
    const std::string plain = scratch + "/gunzipped";
    if (RunCommand({"sh", "-c", "gzip -dc < \"$0\" > \"$1\"", file, plain}) != 0)
        return "<not gzip>";
    return ReadWholeFile(plain);
}

long long SummaryValue(const std::string& err, const std::string& label)
{
    const size_t at = err.find("\n" + label + " ");
    return at == std::string::npos ? -1 : std::stoll(err.substr(at + label.size() + 2));
}

} // namespace

TEST(CliLive, NginxGzipEmptyFilesAndEveryVersionByDefault)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    TScratchDir work("cli-defaults-live");
    const std::string site = work.Path + "/site";
    std::filesystem::create_directories(site + "/docs");
    const std::map<std::string, std::string> coded = {
        {"/index.html", RandomText(30000, 1)},
        {"/app.js", RandomText(400000, 2)},
        {"/style.css", RandomText(9000, 3)},
        {"/logo.png", RandomBytes(50000, 4)},
    };
    for (const auto& [path, body] : coded)
        WriteWholeFile(site + path, body);
    WriteWholeFile(site + "/empty.js", "");
    const std::string huge = RandomBytes(300000, 5);
    WriteWholeFile(site + "/docs/huge.bin", huge);
    // Every type is compressed for a client that asks, as a site set up for it does; an
    // empty body is sent as it is.
    TNginx nginx(work.Path, site, "/empty.js", "gzip on; gzip_min_length 1; gzip_types *;");
    ASSERT_TRUE(nginx.Ready) << "nginx did not start:\n" << nginx.Log;

    const std::string out = work.Path + "/out";
    const std::string index = work.Path + "/index.jsonl";
    TCliProcess cli({"-i", "lo", "-o", out, "--index", index, "tcp", "port", std::to_string(nginx.Port())});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    // One connection asking for gzip, as a browser loads a page; then one URL 35 times over.
    std::vector<std::string> page = {"curl", "-s", "-f", "--compressed", "--http1.1"};
    for (const auto& [path, body] : coded)
        page.insert(page.end(), {"-o", "/dev/null", nginx.Url(path)});
    page.insert(page.end(), {"-o", "/dev/null", nginx.Url("/empty.js")});
    ASSERT_EQ(RunCommand(page), 0);
    std::vector<std::string> again = {"curl", "-s", "-f", "--http1.1"};
    for (int n = 1; n <= 35; ++n)
        again.insert(again.end(), {"-o", "/dev/null", nginx.Url("/docs/huge.bin?n=" + std::to_string(n))});
    ASSERT_EQ(RunCommand(again), 0);
    // Frames reach the capture thread in blocks, at the latest after the read timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();
    ASSERT_EQ(r.Status, 0) << r.Err;

    std::map<std::string, nlohmann::json> lineOf; // by the request target
    for (const nlohmann::json& line : ReadIndex(index))
        lineOf[line.at("path")] = line;
    const std::string prefix = out + "/127.0.0.1_";
    for (const auto& [path, body] : coded) {
        SCOPED_TRACE(path);
        const std::string decoded = prefix + path.substr(1);
        const std::string asItCame = decoded + ".gz";
        EXPECT_TRUE(ReadWholeFile(decoded) == body) << "decoded under the URL's own name, byte for byte";
        EXPECT_TRUE(Gunzipped(asItCame, work.Path) == body) << "the gzip stream as it came beside it";
        const nlohmann::json& line = lineOf[path];
        EXPECT_EQ(line.value("encoding", ""), "gzip") << line.dump();
        EXPECT_EQ(line.value("file", ""), asItCame);
        EXPECT_EQ(line.value("decoded_file", ""), decoded);
        EXPECT_EQ(line.value("decoded_sha256", ""), Sha256Hex(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
    ASSERT_TRUE(std::filesystem::exists(prefix + "empty.js")) << r.Err;
    EXPECT_EQ(std::filesystem::file_size(prefix + "empty.js"), 0u);
    EXPECT_EQ(lineOf["/empty.js"].value("file", ""), prefix + "empty.js");

    std::set<std::string> hugeFiles;
    for (int n = 1; n <= 35; ++n) {
        const nlohmann::json& line = lineOf["/docs/huge.bin?n=" + std::to_string(n)];
        const std::string file = line.value("file", "");
        const std::string expected = n == 1 ? prefix + "docs_huge.bin" : prefix + "docs_huge-" + std::to_string(n) + ".bin";
        EXPECT_EQ(file, expected) << line.dump();
        EXPECT_TRUE(ReadWholeFile(expected) == huge) << expected;
        hugeFiles.insert(file);
    }
    EXPECT_EQ(hugeFiles.size(), 35u) << "every download a file of its own";
    EXPECT_EQ(SummaryValue(r.Err, "files saved"), 4 + 1 + 35) << r.Err;
    EXPECT_EQ(SummaryValue(r.Err, "decoded copies"), 4) << r.Err;
    EXPECT_EQ(r.Err.find("files replaced"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("kestrup-cli: "), std::string::npos) << "no error: " << r.Err;
}
