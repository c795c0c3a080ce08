// kestrup-cli -i: live captures during real downloads, ended by SIGINT; the full-speed ones
// from an unpaced server on lo and through a veth pair.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"
#include "platform/FileStream.h"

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

    TCliProcess cli({"-i", "lo", "-o", out, "--subfolders", "-f", ServerPortsFilter({server.Port()})});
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
    // The filter keeps other traffic on lo out: this download is all the run saw.
    EXPECT_NE(r.Err.find("\nconnections              1\nfiles saved              1\n"), std::string::npos) << r.Err;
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
    const std::string six = serve("cli-six.bin", 2 * 1024 * 1024 + 7);
    const std::string four = serve("cli-four.bin", 1500 * 1024 + 3);
    const std::string resumed = serve("cli-resumed.bin", 1024 * 1024 + 11);
    TTestHttpServer server(served, true);
    const std::string base = "http://localhost:" + std::to_string(server.Port());

    TCliProcess cli({"-i", "lo", "-o", out, "--subfolders", "--index", work + "/idx.jsonl", "-f",
                     ServerPortsFilter({server.Port()})});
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

namespace {

// kestrup-cli -i iface with the default kernel buffer, while the unpaced server sends the
// full-speed downloads: every file byte for byte and no frame dropped by the kernel.
void CaptureFullSpeedDownloads(const std::string& iface, const TPlainHttpServer& server, const std::string& served,
                               const TFullSpeedFiles& files)
{
    TScratchDir out("cli-fullspeed-out");
    const std::string index = out.Path + "/index.jsonl";
    TCliProcess cli({"-i", iface, "-o", out.Path, "--subfolders", "--index", index, "-f",
                     ServerPortsFilter({server.Port()})});
    ASSERT_TRUE(cli.WaitForErr("listening on " + iface + "\n", 30)) << "the capture did not start";

    ASSERT_EQ(CurlDownload({server.Url("/big.bin")}, false), 0);
    // The twenty come once the big one is on disk, so that each burst alone is what the
    // kernel buffer must hold.
    EXPECT_TRUE(WaitForIndexed(index, server.Port(), {"/big.bin"}, 60)) << "100 MB download not saved";
    std::vector<std::string> urls;
    for (const std::string& name : files.PartNames)
        urls.push_back(server.Url("/" + name));
    ASSERT_EQ(CurlDownload(urls, true), 0);
    for (const std::string& name : files.PartNames)
        EXPECT_TRUE(WaitForIndexed(index, server.Port(), {"/" + name}, 60)) << name << " not saved";
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();

    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Err.find("\ndropped by the kernel    0\n"), std::string::npos) << r.Err;
    const auto saved = IndexedFrom(index, server.Port());
    std::vector<std::string> names = files.PartNames;
    names.push_back("big.bin");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(saved.count("/" + name), 1u) << r.Err;
        const nlohmann::json& line = saved.at("/" + name).back();
        EXPECT_FALSE(line.contains("error")) << line.dump();
        EXPECT_TRUE(SameFileContents(served + "/" + name, line.value("file", ""))) << "byte for byte";
    }
    EXPECT_EQ(saved.size(), names.size()) << "nothing else from this server, nothing incomplete";
}

// A network namespace joined to this one by a veth pair: the outer end 198.18.77.1 here, the
// inner end 198.18.77.2 inside. Removed when the object goes, and also before it is made,
// should a run that crashed have left it behind. Test runs side by side (other builds, other
// checkouts) use the same names and addresses: it is made only under the lock of its names,
// so that none takes another's pair for one left behind, nor finds it while checking that
// its own is gone.
class TVethNamespace {
public:
    static constexpr const char* Name = "kestrup-t77";
    static constexpr const char* Outer = "kt77o";
    static constexpr const char* Inner = "kt77i";

    explicit TVethNamespace(const TMachineLock& lock) : FLocked(lock.Held())
    {
        if (!FLocked)
            return;
        Remove();
        const std::string ns = Name;
        Made = RunCommand({"ip", "netns", "add", ns}) == 0 &&
               RunCommand({"ip", "link", "add", Outer, "type", "veth", "peer", "name", Inner}) == 0 &&
               RunCommand({"ip", "link", "set", Inner, "netns", ns}) == 0 &&
               RunCommand({"ip", "addr", "add", "198.18.77.1/24", "dev", Outer}) == 0 &&
               RunCommand({"ip", "link", "set", Outer, "up"}) == 0 &&
               RunCommand({"ip", "netns", "exec", ns, "ip", "addr", "add", "198.18.77.2/24", "dev", Inner}) == 0 &&
               RunCommand({"ip", "netns", "exec", ns, "ip", "link", "set", Inner, "up"}) == 0 &&
               RunCommand({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}) == 0;
    }
    ~TVethNamespace()
    {
        if (FLocked)
            Remove();
    }
    std::vector<std::string> Inside() const { return {"ip", "netns", "exec", Name}; }
    bool Made = false;

private:
    const bool FLocked;

    static void Remove()
    {
        // Deleting one end of a veth pair deletes both.
        RunCommand({"sh", "-c", std::string("ip link del ") + Outer + " 2>/dev/null; ip netns del " + Name +
                                    " 2>/dev/null; true"});
    }
};

bool NamespaceGone()
{
    return RunCommand({"sh", "-c", std::string("ip netns list | grep -qw ") + TVethNamespace::Name}) != 0 &&
           RunCommand({"sh", "-c", std::string("ip link show ") + TVethNamespace::Outer + " >/dev/null 2>&1"}) != 0;
}

} // namespace

TEST(CliLive, FullSpeedDownloadsOnLoopback)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    TScratchDir served("cli-fullspeed-served");
    TFullSpeedFiles files(served.Path);
    TPlainHttpServer server(served.Path);
    CaptureFullSpeedDownloads("lo", server, served.Path, files);
}

TEST(CliLive, FullSpeedDownloadsThroughAVethPair)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "network namespaces need root";
    TScratchDir served("cli-veth-served");
    TFullSpeedFiles files(served.Path);
    TMachineLock lock(TVethNamespace::Name);
    ASSERT_TRUE(lock.Held()) << "no lock on the namespace's names";
    {
        TVethNamespace net(lock);
        ASSERT_TRUE(net.Made) << "the namespace and veth pair could not be made";
        TPlainHttpServer server(served.Path, "198.18.77.2", net.Inside());
        CaptureFullSpeedDownloads(TVethNamespace::Outer, server, served.Path, files);
    }
    EXPECT_TRUE(NamespaceGone()) << "the test removes what it made";
}

TEST(CliLive, SmallBufferLosesFramesAndSaysSo)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    TScratchDir served("cli-small-buffer-served");
    TScratchDir out("cli-small-buffer-out");
    std::string body(30000000, '\0');
    std::mt19937 rng(11);
    for (char& c : body)
        c = static_cast<char>(rng());
    WriteWholeFile(served.Path + "/burst.bin", body);
    TPlainHttpServer server(served.Path);

    // One MiB holds about sixteen loopback frames. Whether a download at full speed overflows
    // it while the capture runs depends on how busy the machine is, so the capture is held
    // still for the download: the kernel then must drop what does not fit.
    TCliProcess cli({"-i", "lo", "-o", out.Path, "-B", "1", "-f", ServerPortsFilter({server.Port()})});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    cli.Signal(SIGSTOP);
    const int downloaded = CurlDownload({server.Url("/burst.bin")}, false);
    cli.Signal(SIGCONT);
    ASSERT_EQ(downloaded, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();

    // The frames lost leave the download incomplete: it is named, and the run says so.
    EXPECT_EQ(r.Status, 3) << r.Err;
    size_t at = r.Err.find("\ndropped by the kernel ");
    ASSERT_NE(at, std::string::npos) << r.Err;
    EXPECT_GT(std::stoll(r.Err.substr(at + 23)), 0) << r.Err;
    EXPECT_NE(r.Err.find("kestrup-cli: incomplete: 127.0.0.1:" + std::to_string(server.Port()) + "/burst.bin: "),
              std::string::npos)
        << r.Err;
    EXPECT_FALSE(FileExists(out.Path + "/127.0.0.1_burst.bin")) << "never saved as if whole";
}

// A trailing capture filter on lo: only the traffic it names is saved. (That the loopback's
// arriving-only rule holds beside it is measured in the kernel's own count, by the engine's
// live tests.)
TEST(CliLive, CaptureFilterKeepsOtherTrafficOut)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    TScratchDir served("cli-filter-served");
    TScratchDir out("cli-filter-out");
    std::mt19937 rng(17);
    std::string body(2 * 1024 * 1024 + 5, '\0');
    for (char& c : body)
        c = static_cast<char>(rng());
    WriteWholeFile(served.Path + "/cli-filtered.bin", body);
    TPlainHttpServer wanted(served.Path), other(served.Path);

    TCliProcess cli({"-i", "lo", "-o", out.Path, "--index", out.Path + "/index.jsonl", "tcp", "port",
                     std::to_string(wanted.Port())});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";
    ASSERT_EQ(CurlDownload({wanted.Url("/cli-filtered.bin"), other.Url("/cli-filtered.bin")}, false), 0);
    EXPECT_TRUE(WaitForIndexed(out.Path + "/index.jsonl", wanted.Port(), {"/cli-filtered.bin"}, 30));
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();
    EXPECT_EQ(r.Status, 0) << r.Err;

    const auto fromWanted = IndexedFrom(out.Path + "/index.jsonl", wanted.Port());
    ASSERT_EQ(fromWanted.count("/cli-filtered.bin"), 1u) << r.Err;
    EXPECT_TRUE(ReadWholeFile(fromWanted.at("/cli-filtered.bin").back().value("file", "")) == body) << "byte for byte";
    EXPECT_TRUE(IndexedFrom(out.Path + "/index.jsonl", other.Port()).empty()) << "the filter keeps the other port out";
}

// A client that resets its download (a killed wget whose socket still held unread bytes) is
// named at once, not after the connection's time-out; resumed at once (wget -c), the file is
// whole, joined to the bytes the capture saw before the reset.
TEST(CliLive, DownloadTheClientResetsIsNamedAtOnceAndItsResumeJoinsIt)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "live capture on lo needs root";
    TScratchDir served("cli-reset-served");
    TScratchDir work("cli-reset-work");
    const std::string body = RandomBytes(6 * 1024 * 1024 + 5, 21);
    WriteWholeFile(served.Path + "/reset.bin", body);
    TTestHttpServer server(served.Path);
    const std::string index = work.Path + "/index.jsonl", out = work.Path + "/out";
    TCliProcess cli({"-i", "lo", "-o", out, "--index", index, "-f", ServerPortsFilter({server.Port()})});
    ASSERT_TRUE(cli.WaitForErr("listening on lo\n", 30)) << "the capture did not start";

    // Reads the head and 1 MiB of the body into the file, then closes with linger 0: a reset.
    const std::string client = R"(
import socket, struct, sys
port, path, keep = int(sys.argv[1]), sys.argv[2], 1 << 20
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /reset.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
got = b""
while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < keep:
    got += s.recv(65536)
open(path, "wb").write(got.split(b"\r\n\r\n", 1)[1][:keep])
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
)";
    const std::string partial = work.Path + "/reset.bin";
    ASSERT_EQ(RunCommand({"python3", "-c", client, std::to_string(server.Port()), partial}), 0);
    const auto reset = std::chrono::steady_clock::now();
    // Well inside the 50 s a silent connection waits before it is given up.
    ASSERT_TRUE(WaitForIndexed(index, server.Port(), {"/reset.bin"}, 20)) << "the reset download was not named";
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - reset).count();
    const nlohmann::json named = IndexedFrom(index, server.Port()).at("/reset.bin").back();
    EXPECT_EQ(named.value("error", "").rfind("incomplete: ", 0), 0u) << named.dump();
    std::printf("reset download named %.2f s after the reset\n", after);

    ASSERT_EQ(RunCommand({"curl", "-s", "--http1.1", "-C", "-", "-o", partial, server.Url("/reset.bin")}), 0);
    ASSERT_TRUE(ReadWholeFile(partial) == body) << "curl itself did not resume";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli.Signal(SIGINT);
    TCliResult r = cli.Wait();
    EXPECT_EQ(r.Status, 3) << "a download was named incomplete: " << r.Err;
    // The resumed download's line comes after the reset one's.
    const nlohmann::json joined = IndexedFrom(index, server.Port()).at("/reset.bin").back();
    EXPECT_FALSE(joined.contains("error")) << joined.dump();
    const std::string saved = joined.value("file", "");
    ASSERT_TRUE(FileExists(saved)) << r.Err;
    EXPECT_TRUE(ReadWholeFile(saved) == body) << "joined byte for byte";
    EXPECT_EQ(SummaryValue(r.Err, "connections reset"), 1) << r.Err;
}
