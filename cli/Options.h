#pragma once
// The command line of kestrup-cli.
#include <iosfwd>
#include <string>

enum class TCliMode { None, ReadFile, Live, ListDevices };

struct TCliOptions {
    TCliMode Mode = TCliMode::None;
    std::string CaptureFile;   // -r
    std::string Interface;     // -i
    std::string OutputDir;     // -o
    bool Subfolders = false;
    bool Log = false;
    std::string IndexFile;     // --index, empty when not asked for
    bool Quiet = false;
    int BufferMiB = 0;         // -B, 0 when not given: the default kernel buffer
    bool NoOverwrite = false;  // responses to other URLs never replace each other's file
    bool KeepIncomplete = false; // --keep-incomplete
};

constexpr const char* CliProgramName = "kestrup-cli";
constexpr const char* CliVersionText = "kestrup-cli 1.1";

// Exit status of bad usage.
constexpr int CliUsageExit = 2;
// Exit status of a run that went well but left downloads incomplete (each one is named).
constexpr int CliIncompleteExit = 3;

// Fills options from the command line. Returns -1 when the program should go on, otherwise
// the exit status: 0 after --help or --version (written to out), 2 after bad usage (the
// reason and the usage text written to err).
int ParseCliOptions(int argc, const char* const* argv, TCliOptions& options, std::ostream& out, std::ostream& err);
