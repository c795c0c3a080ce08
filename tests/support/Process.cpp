#include "Process.h"

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<char*> ArgvOf(const std::vector<std::string>& argv)
{
    std::vector<char*> v;
    for (const std::string& a : argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

} // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> args = ArgvOf(argv);
    FPid = fork();
    if (FPid < 0)
        throw std::runtime_error("fork failed");
    if (FPid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    FOut = fds[0];
}

TChildProcess::~TChildProcess()
{
    Terminate();
    if (FOut >= 0)
        close(FOut);
}

std::string TChildProcess::ReadLine()
{
    std::string line;
    char c;
    while (read(FOut, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

void TChildProcess::Terminate()
{
    if (FPid <= 0)
        return;
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
}

int RunCommand(const std::vector<std::string>& argv)
{
    std::vector<char*> args = ArgvOf(argv);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {

std::vector<std::string> ServerCommand(const std::string& dir, bool alsoIPv6)
{
    std::vector<std::string> argv {"python3", std::string(KESTRUP_TEST_TOOLS) + "/http_server.py", "0", dir, "--quiet"};
    if (alsoIPv6)
        argv.push_back("--ipv6");
    return argv;
}

} // namespace

TTestHttpServer::TTestHttpServer(const std::string& dir, bool alsoIPv6) : FProcess(ServerCommand(dir, alsoIPv6))
{
    FPort = std::stoi(FProcess.ReadLine());
}

std::string TTestHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

bool RunningAsRoot()
{
    return geteuid() == 0;
}
