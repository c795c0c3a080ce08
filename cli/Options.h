#pragma once
// The command line of kestrup-cli.
#include <iosfwd>
#include <string>
#include <vector>

enum class TCliMode { None, ReadFile, Live, ListDevices };

struct TCliOptions {
    TCliMode Mode = TCliMode::None;
    std::vector<std::string> CaptureFiles; // -r, "-" for standard input
    std::string Interface;     // -i
    std::string Filter;        // -f or a trailing expression, empty when not given
    std::string OutputDir;     // -o
    bool Subfolders = false;
    bool Log = false;
    std::string IndexFile;     // --index, empty when not asked for
    bool Quiet = false;
    int BufferMiB = 0;         // -B, 0 when not given: the default kernel buffer
    bool Overwrite = false;    // --overwrite: a saved file replaces one of the same name
    bool KeepIncomplete = false; // --keep-incomplete
    std::string Methods = "GET"; // --methods: a list such as GET,POST, or all
    bool Decode = true;          // decoded copies beside the bodies as they came; --no-decode
    uint64_t DecodeLimitMiB = 0; // --decode-limit, 0 when not given: the default cap
    std::string TlsKeyLog;       // --tls-keylog, empty when TLS is not decrypted
};

constexpr const char* CliProgramName = "kestrup-cli";
constexpr const char* CliVersionText = "kestrup-cli 1.1";

// Exit status of bad usage.
constexpr int CliUsageExit = 2;
// Exit status of a run that went well but left downloads incomplete or TLS connections not
// decrypted (each one is named).
constexpr int CliIncompleteExit = 3;

// Splits the words given to -r: the capture files stay in files, and the words from the
// first one that neither exists nor looks like a capture file name on are returned: they
// begin a filter expression ("-r a.pcap port 80").
std::vector<std::string> SplitFilesFromExpression(std::vector<std::string>& files);

// Fills options from the command line. Returns -1 when the program should go on, otherwise
// the exit status: 0 after --help or --version (written to out), 2 after bad usage (the
// reason and a line pointing to --help written to err).
int ParseCliOptions(int argc, const char* const* argv, TCliOptions& options, std::ostream& out, std::ostream& err);
