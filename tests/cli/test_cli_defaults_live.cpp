// What kestrup-cli does by default during real downloads from nginx on lo, by curl and by a
// real browser: a gzip-coded response gives the decoded file under the URL's own name with
// the body as it came beside it, an empty body is an empty file, and a URL fetched again and
// again keeps every version.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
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

// A small site on nginx, which compresses every type for a client that asks (as a site set
// up for it does) and sends an empty body as it is; kestrup-cli captures its port alone on
// lo while a client downloads from it.
class CliLiveSite : public testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "live capture on lo needs root";
        std::filesystem::create_directories(Site + "/docs");
        WriteWholeFile(Site + "/index.html", "<html><head><link rel=\"stylesheet\" href=\"/style.css\">"
                                             "<script src=\"/app.js\"></script><script src=\"/empty.js\"></script>"
                                             "</head><body><img src=\"/logo.png\">" +
                                                 RandomText(30000, 1) + "</body></html>");
        WriteWholeFile(Site + "/app.js", RandomText(400000, 2));
        WriteWholeFile(Site + "/style.css", RandomText(9000, 3));
        WriteWholeFile(Site + "/logo.png", RandomBytes(50000, 4));
        WriteWholeFile(Site + "/empty.js", "");
        WriteWholeFile(Site + "/docs/huge.bin", RandomBytes(300000, 5));
        Nginx = std::make_unique<TNginx>(Work.Path, Site, "/empty.js", "gzip on; gzip_min_length 1; gzip_types *;");
        ASSERT_TRUE(Nginx->Ready) << "nginx did not start:\n" << Nginx->Log;
    }

    // Runs client while kestrup-cli captures; false when the client failed.
    void Capture(const std::function<bool()>& client)
    {
        TCliProcess cli({"-i", "lo", "-o", Out, "--index", Index, "-f", ServerPortsFilter({Nginx->Port()})});
        ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
        const bool done = client();
        // Frames reach the capture thread in blocks, at the latest after the read timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cli.Signal(SIGINT);
        Result = cli.Wait();
        ASSERT_TRUE(done) << "the client failed";
        ASSERT_EQ(Result.Status, 0) << Result.Err;
        for (const nlohmann::json& line : ReadIndex(Index))
            LineOf[line.at("path")] = line;
    }

    // A gzip-coded download of path: decoded under the URL's name, the stream beside it.
    void ExpectDecodedBesideItsStream(const std::string& path)
    {
        SCOPED_TRACE(path);
        const std::string body = ReadWholeFile(Site + path);
        const std::string decoded = Prefix + path.substr(1);
        const std::string asItCame = decoded + ".gz";
        EXPECT_TRUE(ReadWholeFile(decoded) == body) << "decoded under the URL's own name, byte for byte";
        EXPECT_TRUE(Gunzipped(asItCame, Work.Path) == body) << "the gzip stream as it came beside it";
        const nlohmann::json& line = LineOf[path];
        EXPECT_EQ(line.value("encoding", ""), "gzip") << line.dump();
        EXPECT_EQ(line.value("file", ""), asItCame);
        EXPECT_EQ(line.value("decoded_file", ""), decoded);
        EXPECT_EQ(line.value("decoded_sha256", ""),
                  Sha256Hex(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }

    void ExpectEmptyFile(const std::string& path)
    {
        ASSERT_TRUE(std::filesystem::exists(Prefix + path.substr(1))) << Result.Err;
        EXPECT_EQ(std::filesystem::file_size(Prefix + path.substr(1)), 0u);
        EXPECT_EQ(LineOf[path].value("file", ""), Prefix + path.substr(1));
        EXPECT_FALSE(LineOf[path].contains("encoding")) << "an empty body is sent as it is";
    }

    TScratchDir Work{"cli-defaults-live"};
    const std::string Site = Work.Path + "/site";
    const std::string Out = Work.Path + "/out";
    const std::string Index = Work.Path + "/index.jsonl";
    const std::string Prefix = Out + "/127.0.0.1_"; // the flattened names of the site's files
    std::unique_ptr<TNginx> Nginx;
    TCliResult Result;
    std::map<std::string, nlohmann::json> LineOf; // index lines by the request target
};

const char* const PageFiles[] = {"/index.html", "/app.js", "/style.css", "/logo.png"};

} // namespace

TEST_F(CliLiveSite, CurlGzipAnEmptyFileAndEveryVersionOfOneUrl)
{
    Capture([this] {
        // One connection asking for gzip, as a browser loads a page; then one URL 35 times.
        std::vector<std::string> page = {"curl", "-s", "-f", "--compressed", "--http1.1"};
        for (const char* path : PageFiles)
            page.insert(page.end(), {"-o", "/dev/null", Nginx->Url(path)});
        page.insert(page.end(), {"-o", "/dev/null", Nginx->Url("/empty.js")});
        std::vector<std::string> again = {"curl", "-s", "-f", "--http1.1"};
        for (int n = 1; n <= 35; ++n)
            again.insert(again.end(), {"-o", "/dev/null", Nginx->Url("/docs/huge.bin?n=" + std::to_string(n))});
        return RunCommand(page) == 0 && RunCommand(again) == 0;
    });
    for (const char* path : PageFiles)
        ExpectDecodedBesideItsStream(path);
    ExpectEmptyFile("/empty.js");

    const std::string huge = ReadWholeFile(Site + "/docs/huge.bin");
    std::set<std::string> hugeFiles;
    for (int n = 1; n <= 35; ++n) {
        const nlohmann::json& line = LineOf["/docs/huge.bin?n=" + std::to_string(n)];
        const std::string expected = Prefix + (n == 1 ? "docs_huge.bin" : "docs_huge-" + std::to_string(n) + ".bin");
        EXPECT_EQ(line.value("file", ""), expected) << line.dump();
        EXPECT_TRUE(ReadWholeFile(expected) == huge) << expected;
        hugeFiles.insert(line.value("file", ""));
    }
    EXPECT_EQ(hugeFiles.size(), 35u) << "every download a file of its own";
    EXPECT_EQ(SummaryValue(Result.Err, "files saved"), 4 + 1 + 35) << Result.Err;
    EXPECT_EQ(SummaryValue(Result.Err, "decoded copies"), 4) << Result.Err;
    EXPECT_EQ(Result.Err.find("files replaced"), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Err.find("kestrup-cli: "), std::string::npos) << "no error: " << Result.Err;
}

TEST_F(CliLiveSite, HeadlessChromiumLoadingThePage)
{
    Capture([this] {
        // Its own profile below the scratch folder; what it prints is of no interest here.
        return RunCommand({"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", "chromium", "--headless", "--no-sandbox",
                           "--disable-gpu", "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--user-data-dir=" + Work.Path + "/profile", "--dump-dom",
                           Nginx->Url("/index.html")}) == 0;
    });
    for (const char* path : PageFiles)
        ExpectDecodedBesideItsStream(path);
    ExpectEmptyFile("/empty.js");
    EXPECT_EQ(Result.Err.find("kestrup-cli: "), std::string::npos) << "no error: " << Result.Err;
}
