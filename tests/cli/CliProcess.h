#pragma once
// Runs the built kestrup-cli as a child process with its stdout and stderr kept in files.
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

struct TCliResult {
    int Status = -1;   // exit status, or 128 + signal number
    std::string Out;
    std::string Err;
};

class TCliProcess {
public:
    // prefix goes in front of the program, e.g. {"setpriv", "--reuid=nobody", ...}.
    explicit TCliProcess(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});
    TCliProcess(const TCliProcess&) = delete;
    TCliProcess& operator=(const TCliProcess&) = delete;
    ~TCliProcess(); // kills the child if it still runs

    void Signal(int signal);
    // True once stderr holds text; false when the child ended or the seconds passed first.
    bool WaitForErr(const std::string& text, double seconds);
    TCliResult Wait();

private:
    pid_t FPid = -1;     // -1 once reaped
    int FWaitStatus = 0; // of the reaped child
    std::string FDir;
};

TCliResult RunCli(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});

// The lines of an index file (--index), in order.
std::vector<nlohmann::json> ReadIndex(const std::string& fileName);

// The number after a label of the summary, e.g. "files saved"; -1, and a test failure, when
// the summary has no such line.
long long SummaryValue(const std::string& err, const std::string& label);

// The index lines of the downloads from one server port, by URL path. A path given twice
// keeps every line, so a doubled file shows.
std::map<std::string, std::vector<nlohmann::json>> IndexedFrom(const std::string& index, int serverPort);
// Waits until the index names a download of every path from the server port: the capture
// thread sees the last frames a little after the client has its copy. False when the time ran
// out first.
bool WaitForIndexed(const std::string& index, int serverPort, const std::vector<std::string>& paths, double seconds);
// Every path downloaded once from the server port, whole, at out/127.0.0.1/<path>, and
// nothing else from that port.
void ExpectSavedWhole(const std::string& index, int serverPort, const std::string& out,
                      const std::map<std::string, std::string>& servedByPath, const std::string& err);
