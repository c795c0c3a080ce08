#include "cli/CliProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FrameBuilder.h"

TCliProcess::TCliProcess(const std::vector<std::string>& args, const std::vector<std::string>& prefix)
{
    FDir = MakeTempDir("cliproc");
    std::vector<std::string> argv = prefix;
    argv.push_back(KESTRUP_CLI);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    // Created before the child runs, so that they can be read at any time.
    int o = ::open((FDir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open((FDir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || e < 0 || in < 0)
        throw std::runtime_error("cannot create the output files of kestrup-cli");
    FPid = fork();
    if (FPid < 0)
        throw std::runtime_error("fork failed");
    if (FPid == 0) {
        dup2(o, 1);
        dup2(e, 2);
        dup2(in, 0);
        // The child starts with default signal handling, whatever the test runner set.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvp(raw[0], raw.data());
        _exit(127);
    }
    ::close(o);
    ::close(e);
    ::close(in);
}

TCliProcess::~TCliProcess()
{
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
}

void TCliProcess::Signal(int signal)
{
    if (FPid > 0)
        kill(FPid, signal);
}

bool TCliProcess::WaitForErr(const std::string& text, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (ReadWholeFile(FDir + "/err").find(text) != std::string::npos)
            return true;
        int status = 0;
        if (FPid > 0 && waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            FWaitStatus = status;
            return ReadWholeFile(FDir + "/err").find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TCliResult TCliProcess::Wait()
{
    int status = FWaitStatus;
    if (FPid > 0)
        waitpid(FPid, &status, 0);
    FPid = -1;
    TCliResult r;
    if (WIFEXITED(status))
        r.Status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.Status = 128 + WTERMSIG(status);
    r.Out = ReadWholeFile(FDir + "/out");
    r.Err = ReadWholeFile(FDir + "/err");
    return r;
}

TCliResult RunCli(const std::vector<std::string>& args, const std::vector<std::string>& prefix)
{
    TCliProcess p(args, prefix);
    return p.Wait();
}

std::vector<nlohmann::json> ReadIndex(const std::string& fileName)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadWholeFile(fileName));
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

long long SummaryValue(const std::string& err, const std::string& label)
{
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(label, 0) == 0 && line.size() > label.size() && line[label.size()] == ' ')
            return std::stoll(line.substr(label.size()));
    }
    ADD_FAILURE() << "no \"" << label << "\" in the summary:\n" << err;
    return -1;
}

std::map<std::string, std::vector<nlohmann::json>> IndexedFrom(const std::string& index, int serverPort)
{
    std::map<std::string, std::vector<nlohmann::json>> lines;
    std::istringstream in(FileExists(index) ? ReadWholeFile(index) : std::string());
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("server_port", 0) == serverPort)
            lines[j.value("path", "")].push_back(j);
    }
    return lines;
}

bool WaitForIndexed(const std::string& index, int serverPort, const std::vector<std::string>& paths, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto lines = IndexedFrom(index, serverPort);
        if (std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return lines.count(p); }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void ExpectSavedWhole(const std::string& index, int serverPort, const std::string& out,
                      const std::map<std::string, std::string>& servedByPath, const std::string& err)
{
    const auto lines = IndexedFrom(index, serverPort);
    const auto expectOne = [&](const std::string& path, const std::string& served) {
        SCOPED_TRACE(path);
        auto it = lines.find(path);
        ASSERT_TRUE(it != lines.end()) << "not saved";
        ASSERT_EQ(it->second.size(), 1u) << "saved more than once";
        const nlohmann::json& line = it->second.front();
        EXPECT_FALSE(line.contains("error")) << line.dump();
        const std::string file = line.value("file", "");
        EXPECT_EQ(file, out + "/127.0.0.1" + path);
        ASSERT_TRUE(FileExists(file)) << line.dump();
        const std::string saved = ReadWholeFile(file);
        EXPECT_EQ(saved.size(), served.size());
        EXPECT_TRUE(saved == served) << "byte for byte";
    };
    for (const auto& [path, served] : servedByPath)
        expectOne(path, served);
    EXPECT_EQ(lines.size(), servedByPath.size()) << "nothing else from this server";
    if (::testing::Test::HasFailure())
        ADD_FAILURE() << "kestrup-cli said:\n" << err;
}
