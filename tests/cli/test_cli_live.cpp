// kestrup-cli -i lo: a live capture during a real download, ended by SIGINT.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"

TEST(CliLive, DownloadOnLoopbackIsSavedAndSigintPrintsTheSummary)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    std::string served = MakeTempDir("cli-live-served");
    std::string out = MakeTempDir("cli-live-out");
    std::string body(3 * 1024 * 1024 + 123, '\0');
    std::mt19937 rng(7);
    for (char& c : body)
        c = static_cast<char>(rng());
    WriteWholeFile(served + "/big.bin", body);
    TTestHttpServer server(served);

    TCliProcess cli({"-i", "lo", "-o", out, "--subfolders"});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    ASSERT_EQ(RunCommand({"curl", "-s", "--http1.1", "-o", out + "/curl.bin", server.Url("/big.bin")}), 0);
    // Frames reach the capture thread in blocks, at the latest after the read timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();

    EXPECT_EQ(r.Status, 0) << r.Err;
    std::string saved = out + "/127.0.0.1/big.bin";
    ASSERT_TRUE(FileExists(saved)) << r.Err;
    EXPECT_TRUE(ReadWholeFile(saved) == body) << "byte for byte";
    for (const char* label : {"frames", "TCP segments", "connections", "files saved", "bytes saved", "body bytes lost",
                              "dropped by the kernel"})
        EXPECT_NE(r.Err.find(std::string("\n") + label + " "), std::string::npos) << label << " in\n" << r.Err;
    // Other traffic on lo may be saved too; the count includes at least this download.
    size_t at = r.Err.find("\nfiles saved ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::stoll(r.Err.substr(at + 13)), 1) << r.Err;
    EXPECT_EQ(r.Err.find("kestrup-cli: "), std::string::npos) << "no error: " << r.Err;
}

TEST(CliLive, LocalhostOverIPv6AndIPv4AndAResumeOverIPv6)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    std::string served = MakeTempDir("cli-live6-served");
    std::string work = MakeTempDir("cli-live6-work");
    std::string out = work + "/out";
    std::mt19937 rng(13);
    auto serve = [&](const std::string& name, size_t size) {
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        WriteWholeFile(served + "/" + name, data);
        return data;
    };
    // Names of their own: the folder is "localhost" whatever the port, and other live tests
    // may download over lo at the same time.
    const std::string six = serve("cli-six.bin", 2 * 1024 * 1024 + 7);
    const std::string four = serve("cli-four.bin", 1500 * 1024 + 3);
    const std::string resumed = serve("cli-resumed.bin", 1024 * 1024 + 11);
    TTestHttpServer server(served, true);
    const std::string base = "http://localhost:" + std::to_string(server.Port());

    TCliProcess cli({"-i", "lo", "-o", out, "--subfolders", "--index", work + "/idx.jsonl"});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    // "localhost" reaches the server over either family; -6 and -4 pick one each.
    ASSERT_EQ(RunCommand({"curl", "-6", "-s", "--http1.1", "-o", "/dev/null", base + "/cli-six.bin"}), 0);
    ASSERT_EQ(RunCommand({"curl", "-4", "-s", "--http1.1", "-o", "/dev/null", base + "/cli-four.bin"}), 0);
    // A download cut after 300000 bytes, resumed by a second connection over IPv6.
    const std::string cut = base + "/cut/cli-resumed.bin?after=300000";
    RunCommand({"curl", "-6", "-s", "--http1.1", "-o", work + "/resumed.bin", cut});
    ASSERT_EQ(RunCommand({"curl", "-6", "-s", "--http1.1", "-C", "-", "-o", work + "/resumed.bin", cut}), 0);
    ASSERT_TRUE(ReadWholeFile(work + "/resumed.bin") == resumed) << "curl itself did not resume";
    // Frames reach the capture thread in blocks, at the latest after the read timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();
    EXPECT_EQ(r.Status, 0) << r.Err;

    const std::pair<std::string, const std::string*> files[] = {
        {"localhost/cli-six.bin", &six},
        {"localhost/cli-four.bin", &four},
        {"localhost/cut/cli-resumed.bin", &resumed},
    };
    for (const auto& [rel, data] : files) {
        ASSERT_TRUE(FileExists(out + "/" + rel)) << rel << "\n" << r.Err;
        EXPECT_TRUE(ReadWholeFile(out + "/" + rel) == *data) << rel << " byte for byte";
    }
    // The index names each download's ends in their own family.
    std::map<std::string, std::pair<std::string, std::string>> endsOf;
    std::istringstream index(ReadWholeFile(work + "/idx.jsonl"));
    for (std::string line; std::getline(index, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        endsOf[j.at("file")] = {j.at("client"), j.at("server")};
    }
    const auto both = [](const std::string& address) { return std::pair{address, address}; };
    EXPECT_EQ(endsOf[out + "/localhost/cli-six.bin"], both("::1"));
    EXPECT_EQ(endsOf[out + "/localhost/cli-four.bin"], both("127.0.0.1"));
    EXPECT_EQ(endsOf[out + "/localhost/cut/cli-resumed.bin"], both("::1"));
}
