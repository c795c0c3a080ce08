#include "Process.h"

#include "FrameBuilder.h"
#include "platform/FileStream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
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

namespace {

std::vector<std::string> PlainServerCommand(const std::string& dir, const std::string& address,
                                            std::vector<std::string> prefix)
{
    // Its request log on stderr would fill the test output.
    prefix.insert(prefix.end(), {"sh", "-c", "exec python3 -u -m http.server --bind \"$0\" --directory \"$1\" 0 2>/dev/null",
                                 address, dir});
    return prefix;
}

} // namespace

TPlainHttpServer::TPlainHttpServer(const std::string& dir, const std::string& address,
                                   const std::vector<std::string>& prefix)
    : FAddress(address), FProcess(PlainServerCommand(dir, address, prefix))
{
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    const std::string line = FProcess.ReadLine();
    const size_t at = line.find(" port ");
    if (at == std::string::npos)
        throw std::runtime_error("python3 -m http.server did not start: " + line);
    FPort = std::stoi(line.substr(at + 6));
}

std::string TPlainHttpServer::Url(const std::string& path) const
{
    return "http://" + FAddress + ":" + std::to_string(FPort) + path;
}

TScratchDir::TScratchDir(const std::string& tag) : Path(MakeTempDir(tag)) {}

TScratchDir::~TScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
}

namespace {

void WriteRandomFile(const std::string& name, size_t size, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    for (size_t at = 0; at < size; at += 8) {
        const uint64_t word = rng();
        std::memcpy(&data[at], &word, std::min<size_t>(8, size - at));
    }
    WriteWholeFile(name, data);
}

} // namespace

TMachineLock::TMachineLock(const std::string& name)
    : FFd(open(("/run/lock/" + name + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644))
{
    FHeld = FFd >= 0 && flock(FFd, LOCK_EX) == 0;
}

TMachineLock::~TMachineLock()
{
    if (FFd >= 0)
        close(FFd); // releases the lock
}

TFullSpeedFiles::TFullSpeedFiles(const std::string& dir)
{
    WriteRandomFile(dir + "/big.bin", BigSize, 1);
    for (int i = 1; i <= 20; ++i) {
        PartNames.push_back("part" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".bin");
        WriteRandomFile(dir + "/" + PartNames.back(), PartSize, 100 + i);
    }
}

std::string ServerPortsFilter(const std::vector<int>& ports)
{
    std::string filter;
    for (int port : ports)
        filter += (filter.empty() ? "tcp port " : " or tcp port ") + std::to_string(port);
    return filter;
}

int CurlDownload(const std::vector<std::string>& urls, bool parallel)
{
    std::vector<std::string> args = {"curl", "-s", "-S", "-f", "--http1.1", "--max-time", "120"};
    if (parallel)
        args.insert(args.end(), {"--parallel", "--parallel-immediate", "--parallel-max", std::to_string(urls.size())});
    for (const std::string& url : urls)
        args.insert(args.end(), {"-o", "/dev/null", url});
    return RunCommand(args);
}

bool SameFileContents(const std::string& a, const std::string& b)
{
    return FileExists(a) && FileExists(b) && ReadWholeFile(a) == ReadWholeFile(b);
}

bool RunningAsRoot()
{
    return geteuid() == 0;
}

int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool MakeTestCertificate(const std::string& work, TNginxListen& listen)
{
    listen.Certificate = work + "/cert.pem";
    listen.Key = work + "/key.pem";
    return RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                       "/CN=localhost", "-keyout", listen.Key, "-out", listen.Certificate}) == 0;
}

TNginx::TNginx(const std::string& work, const std::string& root, const std::string& readyPath,
               const std::string& httpDirectives, const TNginxListen& listen)
    : FPort(FreeLoopbackPort()), FTls(listen.Tls())
{
    std::string listenLine = "listen 127.0.0.1:" + std::to_string(FPort);
    if (listen.Tls())
        listenLine += " ssl";
    if (listen.Http2)
        listenLine += " http2";
    listenLine += ";\n";
    if (listen.Tls())
        listenLine += "    ssl_certificate " + listen.Certificate + ";\n    ssl_certificate_key " + listen.Key +
                      ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_ciphers HIGH:!aNULL:!MD5;\n";
    std::filesystem::create_directories(work + "/nginx");
    const std::string p = work + "/nginx";
    WriteWholeFile(p + "/nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p + "/nginx.pid;\n"
                   "error_log " + p + "/error.log;\nevents { worker_connections 64; }\n"
                   "http {\n  access_log " + p + "/access.log;\n"
                   "  client_body_temp_path " + p + "/body;\n  proxy_temp_path " + p + "/proxy;\n"
                   "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n"
                   "  scgi_temp_path " + p + "/scgi;\n"
                   "  types { text/html html; text/css css; application/javascript js; image/png png;\n"
                   "          application/vnd.debian.binary-package deb; }\n"
                   "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n  " +
                       httpDirectives + "\n  server {\n    " + listenLine + "    root " + root + ";\n  }\n}\n");
    FProcess = std::make_unique<TChildProcess>(
        std::vector<std::string>{"nginx", "-e", p + "/error.log", "-p", p, "-c", p + "/nginx.conf"});
    for (int tries = 0; tries < 300 && !Ready; ++tries) {
        Ready = RunCommand({"curl", "-s", "-f", "-k", "--noproxy", "*", "-o", "/dev/null", Url(readyPath)}) == 0;
        if (!Ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!Ready)
        Log = ReadWholeFile(p + "/error.log");
}

std::string TNginx::Url(const std::string& path) const
{
    return std::string(FTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort) + path;
}
