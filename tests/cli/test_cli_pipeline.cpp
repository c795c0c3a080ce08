// kestrup-cli -i lo while clients pipeline their requests and servers answer them back to
// back, several responses in one send: every file saved whole, at the name its URL gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"
#include "platform/FileStream.h"

namespace {

std::string ToolPath(const std::string& name)
{
    return std::string(KESTRUP_TEST_TOOLS) + "/" + name;
}

} // namespace

// Ten requests in one send, ten responses in one send (one of them chunked, one whose body
// reads like a response): the bodies sit back to back in the segments.
TEST(CliPipeline, TenResponsesInOneSendAreEachSavedWhole)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    TScratchDir served("cli-pipe-served");
    TScratchDir out("cli-pipe-out");
    const std::string index = out.Path + "/index.jsonl";

    const size_t sizes[] = {1, 2, 17, 100, 511, 1000, 1460, 4096, 30000, 70000};
    std::map<std::string, std::string> byPath;
    std::vector<std::string> paths;
    for (size_t k = 0; k < std::size(sizes); ++k) {
        const std::string name = "cli-pipe-" + std::to_string(k) + ".bin";
        std::string body = RandomBytes(sizes[k], 100 + k);
        if (k == 3)
            body = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake" + body;
        WriteWholeFile(served.Path + "/" + name, body);
        const std::string path = (k == 8 ? "/chunked/" : "/") + name;
        byPath[path] = body;
        paths.push_back(path);
    }
    TChildProcess server({"python3", ToolPath("pipelined_http.py"), "serve", served.Path, std::to_string(paths.size())});
    const int port = std::stoi(server.ReadLine());

    TCliProcess cli({"-i", "lo", "-o", out.Path, "--subfolders", "--index", index, "-f", ServerPortsFilter({port})});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    std::vector<std::string> fetch = {"python3", ToolPath("pipelined_http.py"), "fetch", std::to_string(port)};
    fetch.insert(fetch.end(), paths.begin(), paths.end());
    ASSERT_EQ(RunCommand(fetch), 0) << "the client did not get its ten responses";
    WaitForIndexed(index, port, paths, 30);
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();

    EXPECT_EQ(r.Status, 0) << r.Err;
    ExpectSavedWhole(index, port, out.Path, byPath, r.Err);
}

namespace {

// A few dozen packages of data sizes from nothing to 3 MB, in repo/pool, with the Packages
// file that lists them. Returns the request path of each .deb.
std::vector<std::string> BuildPackageRepository(const std::string& work, const std::string& repo, int count)
{
    const size_t sizes[] = {0, 5, 300, 5000, 40000, 150000, 700000, 3000000};
    std::filesystem::create_directories(repo + "/pool");
    std::vector<std::string> paths;
    for (int k = 0; k < count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "kestrup-pipe-t%02d", k);
        const std::string tree = work + "/build/" + name;
        std::filesystem::create_directories(tree + "/DEBIAN");
        std::filesystem::create_directories(tree + "/usr/share/kestrup-pipe");
        WriteWholeFile(tree + "/DEBIAN/control", std::string("Package: ") + name +
                                                     "\nVersion: 1.0\nArchitecture: all\n"
                                                     "Maintainer: Kestrup tests <tests@example.invalid>\n"
                                                     "Description: a package for the pipelining test\n");
        WriteWholeFile(tree + "/usr/share/kestrup-pipe/" + name, RandomBytes(sizes[k % std::size(sizes)] + 7 * k, k));
        const std::string deb = std::string("pool/") + name + "_1.0_all.deb";
        if (RunCommand({"sh", "-c", "exec dpkg-deb --root-owner-group -Zgzip -z1 --build \"$0\" \"$1\" >/dev/null", tree,
                        repo + "/" + deb}) != 0)
            return {};
        paths.push_back("/" + deb);
    }
    if (RunCommand({"sh", "-c", "cd \"$0\" && dpkg-scanpackages pool /dev/null >Packages 2>/dev/null", repo}) != 0)
        return {};
    return paths;
}

} // namespace

// apt pipelines its downloads over one connection (ten requests deep here) and nginx answers
// them back to back: the responses begin anywhere in the segments. apt's setup is its own,
// below the scratch folder: the machine's sources, lists, cache and configuration are
// neither read nor changed.
TEST(CliPipeline, AptGetDownloadFromALocalRepositorySavesEveryPackage)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    TScratchDir work("cli-pipe-apt");
    const std::string repo = work.Path + "/repo";
    const std::string out = work.Path + "/out";
    const std::string index = work.Path + "/index.jsonl";
    const std::vector<std::string> paths = BuildPackageRepository(work.Path, repo, 36);
    ASSERT_EQ(paths.size(), 36u) << "the packages could not be built";
    TNginx nginx(work.Path, repo, "/Packages");
    ASSERT_TRUE(nginx.Ready) << "nginx did not start:\n" << nginx.Log;

    const std::string apt = work.Path + "/apt";
    for (const char* dir : {"/lists/partial", "/cache/archives/partial", "/parts", "/downloads"})
        std::filesystem::create_directories(apt + dir);
    WriteWholeFile(apt + "/sources.list", "deb [trusted=yes] " + nginx.Url("/") + " ./\n");
    // Read instead of /etc/apt/apt.conf and apt.conf.d, so that no hook or proxy of the
    // machine's takes part.
    WriteWholeFile(apt + "/apt.conf", "Dir::Etc::main \"/dev/null\";\nDir::Etc::parts \"" + apt + "/parts\";\n");
    const std::vector<std::string> aptGet = {
        "env", "-C", apt + "/downloads", "APT_CONFIG=" + apt + "/apt.conf", "apt-get", "-qq",
        "-o", "Dir::Etc::sourcelist=" + apt + "/sources.list",
        "-o", "Dir::Etc::sourceparts=" + apt + "/parts",
        "-o", "Dir::State::Lists=" + apt + "/lists",
        "-o", "Dir::Cache=" + apt + "/cache",
        "-o", "Acquire::http::Pipeline-Depth=10",
        "-o", "Acquire::http::Proxy::127.0.0.1=DIRECT",
        "-o", "Acquire::Languages=none",
        // The scratch folder is root's alone; apt's download user could not write to it.
        "-o", "APT::Sandbox::User=root"};
    std::vector<std::string> update = aptGet;
    update.push_back("update");
    ASSERT_EQ(RunCommand(update), 0) << "apt-get update from the local repository";

    TCliProcess cli({"-i", "lo", "-o", out, "--subfolders", "--index", index, "-f", ServerPortsFilter({nginx.Port()})});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    std::vector<std::string> download = aptGet;
    download.push_back("download");
    std::map<std::string, std::string> byPath;
    for (const std::string& path : paths) {
        const std::string file = std::filesystem::path(path).filename();
        download.push_back(file.substr(0, file.find('_')));
        byPath[path] = ReadWholeFile(repo + path);
    }
    ASSERT_EQ(RunCommand(download), 0) << "apt-get download";
    WaitForIndexed(index, nginx.Port(), paths, 60);
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();

    EXPECT_EQ(r.Status, 0) << r.Err;
    ExpectSavedWhole(index, nginx.Port(), out, byPath, r.Err);
    // The case this test is for: one connection carried them all.
    std::set<int> clientPorts;
    for (const auto& [path, lines] : IndexedFrom(index, nginx.Port()))
        for (const nlohmann::json& line : lines)
            clientPorts.insert(line.value("client_port", 0));
    EXPECT_EQ(clientPorts.size(), 1u) << "apt fetched the packages over one connection";
}
