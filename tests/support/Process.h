#pragma once
// Child processes for the end-to-end tests: the test HTTP server and curl.
#include <string>
#include <sys/types.h>
#include <vector>

class TChildProcess {
public:
    // Starts argv[0] with its arguments; its stdout can be read line by line.
    explicit TChildProcess(const std::vector<std::string>& argv);
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    ~TChildProcess(); // terminates the child if it still runs

    std::string ReadLine();
    void Terminate();

private:
    pid_t FPid = -1;
    int FOut = -1;
};

// Runs a command to its end; returns its exit status (-1 when it could not run).
int RunCommand(const std::vector<std::string>& argv);

// The paced HTTP server of tests/tools serving dir on 127.0.0.1, and with alsoIPv6 on [::1]
// at the same port.
class TTestHttpServer {
public:
    explicit TTestHttpServer(const std::string& dir, bool alsoIPv6 = false);
    int Port() const { return FPort; }
    std::string Url(const std::string& path) const;

private:
    TChildProcess FProcess;
    int FPort = 0;
};

bool RunningAsRoot();
