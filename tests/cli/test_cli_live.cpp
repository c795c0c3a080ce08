// kestrup-cli -i lo: a live capture during a real download, ended by SIGINT.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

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
