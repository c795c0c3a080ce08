#include "cli/Options.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <CLI/CLI.hpp>

#include "capture/PcapNet.h"
#include "http/ContentDecoder.h"
#include "http/Methods.h"
#include "platform/FileStream.h"

namespace {

const char* const Description =
    "Saves every file downloaded over plain HTTP, from a capture file or a live interface.\n"
    "\n"
    "  kestrup-cli -r FILE... -o DIR [options] [EXPR]   save every file found in capture files\n"
    "                                                   (pcap, pcapng; - reads standard input)\n"
    "  kestrup-cli -i IFACE -o DIR [options] [EXPR]     capture live until Ctrl-C (SIGINT, SIGTERM)\n"
    "  kestrup-cli -D                         list capture interfaces, numbered for -i\n";

const char* const Footer =
    "Several capture files (-r a.pcap b.pcap, or a glob) are read in the order of their first\n"
    "time stamps as one run, so a connection that goes on from one file into the next is saved\n"
    "whole. EXPR is a capture filter in libpcap's language, as tcpdump takes it (for example\n"
    "'host 198.18.0.9 and port 8080'); it may also be given as -f EXPR. Words after -r that are\n"
    "neither existing files nor look like file names begin EXPR.\n"
    "\n"
    "Files go to DIR/<host>/<path> with --subfolders, otherwise to DIR/<host>_<path> (the\n"
    "separators become \"_\"). The raw capture log (--log) is written into DIR as Kestrup1.log,\n"
    "Kestrup2.log, ... The index (--index) holds one JSON object per line for every response\n"
    "that reached the writing step; its time is the capture time stamp of the frame that\n"
    "completed the body, in UTC. A download whose connection ended before its body did is named\n"
    "on stderr (\"incomplete: host/path: R of N bytes received\") and in the index with an\n"
    "\"error\" field; with --keep-incomplete its bytes are kept as <name>.incomplete, never under\n"
    "the name of a whole file. The summary and errors go to stderr; a progress line is shown\n"
    "only when stderr is a terminal.\n"
    "\n"
    "Only responses to GET are saved unless --methods names others: --methods all also keeps\n"
    "form posts and API calls (kestrup-cli -r web.pcap -o out --methods GET,POST). They are\n"
    "named by the same rules, a POST never under the name of a GET of the same URL, and the\n"
    "index gives each file's \"method\". A response with an empty body is an empty file.\n"
    "\n"
    "No file is replaced: a name already taken, in this run or before it, gets the next free\n"
    "number before its extension (page.htm, page-2.htm, app-2.js.gz). --overwrite replaces it\n"
    "instead; the summary then counts the \"files replaced\".\n"
    "\n"
    "A body sent with a Content-Encoding (gzip, deflate, br, zstd) is saved decoded under the\n"
    "URL's own name, and as it came beside it with its coding's extension added: app.js and\n"
    "app.js.gz, style.css and style.css.br. --no-decode keeps only the body as it came (still\n"
    "named app.js.gz). A body that does not decode keeps only that file and is named on stderr\n"
    "(\"not decoded\"); a decoded copy that would grow past --decode-limit MiB (default 1024) is\n"
    "given up the same way, so a decompression bomb never fills the disk. The index gives both\n"
    "files (\"file\" and \"decoded_file\").\n"
    "\n"
    "HTTPS: with --tls-keylog FILE (the key log a browser or curl writes where SSLKEYLOGFILE\n"
    "points) TLS connections are decrypted and their files saved by the same rules; live, the\n"
    "file is read again as it grows. A TLS connection that cannot be decrypted is named on\n"
    "stderr (\"not decrypted: host: why\") and in the index. The key log opens every session it\n"
    "names: keep it as private as the traffic itself.\n"
    "\n"
    "Exit status: 0 done; 1 an error (input, output folder, permission, a file that could not\n"
    "be written, or a capture file that was cut short: its files are saved all the same);\n"
    "2 bad usage; 3 done, but downloads were incomplete or TLS connections not decrypted (named\n"
    "on stderr); 130 a replay stopped by Ctrl-C before the end of the file.\n"
    "\n"
    "A live capture holds a kernel buffer of -B MiB for as long as it runs, so that bursts at\n"
    "local-network speed lose nothing; \"dropped by the kernel\" in the summary counts the frames\n"
    "that did not fit (downloads may then be missing).";

// Whether a word after -r names a capture file rather than beginning a filter expression:
// it exists, is standard input, or looks like a file name.
bool NamesCaptureFile(const std::string& word)
{
    if (word == "-" || word.find('/') != std::string::npos || FileExists(word))
        return true;
    for (const char* ending : {".pcap", ".pcapng", ".cap", ".dmp", ".gz"})
        if (word.size() > std::strlen(ending) && word.ends_with(ending))
            return true;
    return false;
}

// Why -B mib is refused, empty when it is taken. tcpdump's -B counts KiB, so a value in
// its habits (-B 131072) is told the -B it stands for here.
std::string BufferSizeFault(int mib)
{
    if (mib >= 1 && mib <= MaxCaptureBufferMiB)
        return "";
    const std::string given = std::to_string(mib);
    std::string fault =
        "-B " + given + ": the kernel buffer is given in MiB, 1 to " + std::to_string(MaxCaptureBufferMiB);
    if (const int asKiB = mib / 1024; asKiB >= 1 && asKiB <= MaxCaptureBufferMiB)
        fault += " (tcpdump's -B counts KiB: " + given + " KiB is " + (mib % 1024 ? "about " : "") + "-B " +
                 std::to_string(asKiB) + ")";
    return fault;
}

} // namespace

std::vector<std::string> SplitFilesFromExpression(std::vector<std::string>& files)
{
    // The first file is one whatever it looks like: -r needs one.
    auto begin = files.size() > 1 ? std::find_if_not(files.begin() + 1, files.end(), NamesCaptureFile) : files.end();
    std::vector<std::string> expression(begin, files.end());
    files.erase(begin, files.end());
    return expression;
}

namespace {

// One reading of the command line: it declares the options, parses, then checks what was
// given in a fixed order, so that the first fault found is the one reported.
class TCliParser {
public:
    // What the parser returns when the program should go on.
    static constexpr int GoOn = -1;

    TCliParser(TCliOptions& options, std::ostream& out, std::ostream& err);
    // GoOn, or the exit status: see ParseCliOptions.
    int Run(int argc, const char* const* argv);

private:
    // -r, -i, -D, -o, -f and the trailing expression: what is read and where it goes.
    void DeclareSources();
    // How responses are chosen, named, decoded and captured. Declared after the sources,
    // since the help lists the options in the order they are declared.
    void DeclareSaving();
    // GoOn, or the status after --help, --version or a word the parser refused.
    int Parse(int argc, const char* const* argv);
    // -D was given: it stands alone.
    int ListDevicesAlone();
    // Sets the mode from -r or -i; false when neither was given.
    bool ChooseMode();
    // "-r a.pcap port 80": the files end where the expression begins. The words, with those
    // after the options, become the filter; false when -f gave one as well.
    bool TakeExpression();
    // Checks of values and of options that apply only beside others.
    int FinalChecks();
    int Usage(const std::string& reason);

    TCliOptions& FOptions;
    std::ostream& FOut;
    std::ostream& FErr;
    CLI::App FApp{Description, CliProgramName};
    bool FList = false;
    // The defaults given by name, for scripts that name them.
    bool FKeepVersionsGiven = false;
    bool FDecodeGiven = false;
    bool FNoDecodeGiven = false;
    std::vector<std::string> FTrailing; // the words after the options
    CLI::Option* FRead = nullptr;
    CLI::Option* FLive = nullptr;
    CLI::Option* FListFlag = nullptr;
    CLI::Option* FOutput = nullptr;
    CLI::Option* FFilter = nullptr;
    CLI::Option* FExpression = nullptr;
    CLI::Option* FMethods = nullptr;
    CLI::Option* FDecode = nullptr;
    CLI::Option* FNoDecode = nullptr;
    CLI::Option* FOverwrite = nullptr;
    CLI::Option* FKeepVersions = nullptr;
    CLI::Option* FDecodeLimit = nullptr;
    CLI::Option* FBuffer = nullptr;
};

TCliParser::TCliParser(TCliOptions& options, std::ostream& out, std::ostream& err)
    : FOptions(options), FOut(out), FErr(err)
{
    FApp.footer(Footer);
    FApp.set_version_flag("--version", CliVersionText, "Print the version and exit");
    DeclareSources();
    DeclareSaving();
    FRead->excludes(FLive);
    FRead->excludes(FListFlag);
    FLive->excludes(FListFlag);
}

void TCliParser::DeclareSources()
{
    FRead = FApp.add_option("-r,--read", FOptions.CaptureFiles,
                            "Read frames from these capture files as one run (- is standard input)")
                ->type_name("FILE")
                ->expected(1, -1);
    FLive = FApp.add_option("-i,--interface", FOptions.Interface,
                            "Capture live on this interface: a name, or its number in -D's list")
                ->type_name("IFACE");
    FListFlag = FApp.add_flag("-D,--list-interfaces", FList, "List capture interfaces and exit");
    FOutput = FApp.add_option("-o,--output", FOptions.OutputDir, "Folder for the saved files (created if missing)")
                  ->type_name("DIR");
    FFilter =
        FApp.add_option("-f,--filter", FOptions.Filter, "Capture filter in libpcap's language")->type_name("EXPR");
    FExpression = FApp.add_option("expression", FTrailing, "Capture filter, as tcpdump takes it")->type_name("EXPR");
}

void TCliParser::DeclareSaving()
{
    FApp.add_flag("--subfolders", FOptions.Subfolders, "Keep host and URL directories as folders");
    FApp.add_flag("--log", FOptions.Log, "Write the raw capture log into DIR");
    FApp.add_option("--index", FOptions.IndexFile, "Write one JSON line per saved file to FILE")->type_name("FILE");
    FOverwrite = FApp.add_flag("--overwrite", FOptions.Overwrite,
                               "Replace a file of the same name instead of keeping every version");
    FKeepVersions = FApp.add_flag("--no-overwrite", FKeepVersionsGiven,
                                  "Keep every version: a name already taken gets a number before its extension "
                                  "(the default)");
    FApp.add_option("--tls-keylog", FOptions.TlsKeyLog,
                    "Decrypt TLS with the secrets of this key log (SSLKEYLOGFILE); live, followed as it grows")
        ->type_name("FILE");
    FApp.add_flag("--keep-incomplete", FOptions.KeepIncomplete,
                  "Keep the bytes of a download whose end was never captured as NAME.incomplete");
    FMethods = FApp.add_option("--methods", FOptions.Methods,
                               "Save responses to these request methods, e.g. GET,POST, or all (default GET)")
                   ->type_name("LIST");
    FDecode = FApp.add_flag("--decode", FDecodeGiven,
                            "Save a compressed body (gzip, deflate, br, zstd) decoded under the URL's name, "
                            "beside it as it came (the default)");
    FNoDecode =
        FApp.add_flag("--no-decode", FNoDecodeGiven, "Keep a compressed body only as it came, with no decoded copy");
    FDecodeLimit = FApp.add_option("--decode-limit", FOptions.DecodeLimitMiB,
                                   "Give up a decoded copy that grows past this many MiB (default " +
                                       std::to_string(DefaultDecodedBytesCap >> 20) + ")")
                       ->type_name("MiB")
                       ->check(CLI::Range(uint64_t(1), uint64_t(1) << 24));
    FApp.add_flag("-q,--quiet", FOptions.Quiet, "No progress line and no summary (errors are still shown)");
    FBuffer = FApp.add_option("-B,--buffer-size", FOptions.BufferMiB,
                              "Kernel capture buffer of -i in MiB, 1 to " + std::to_string(MaxCaptureBufferMiB) +
                                  " (default " + std::to_string(DefaultCaptureBufferMiB) + ")")
                  ->type_name("MiB");
}

int TCliParser::Run(int argc, const char* const* argv)
{
    if (int status = Parse(argc, argv); status != GoOn)
        return status;
    if (std::string fault = BufferSizeFault(FOptions.BufferMiB); FBuffer->count() && !fault.empty())
        return Usage(fault);
    if (FBuffer->count() && !FLive->count())
        return Usage("-B applies to live captures (-i) only");
    if (FList)
        return ListDevicesAlone();
    if (!ChooseMode())
        return Usage("give -r FILE, -i IFACE or -D");
    if (!TakeExpression())
        return Usage("give the capture filter once: -f EXPR or a trailing expression");
    return FinalChecks();
}

int TCliParser::Parse(int argc, const char* const* argv)
{
    try {
        FApp.parse(argc, const_cast<char**>(argv));
    } catch (const CLI::CallForHelp&) {
        FOut << FApp.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        FOut << FApp.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        FOut << CliVersionText << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        return Usage(e.what());
    }
    return GoOn;
}

int TCliParser::ListDevicesAlone()
{
    if (FOutput->count() || FOptions.Subfolders || FOptions.Log || !FOptions.IndexFile.empty() ||
        FOptions.KeepIncomplete || !FOptions.TlsKeyLog.empty() || FOverwrite->count() || FKeepVersions->count() || FFilter->count() ||
        FExpression->count() || FMethods->count() || FDecode->count() || FNoDecode->count() || FDecodeLimit->count())
        return Usage("-D takes no other options");
    FOptions.Mode = TCliMode::ListDevices;
    return GoOn;
}

bool TCliParser::ChooseMode()
{
    if (FRead->count())
        FOptions.Mode = TCliMode::ReadFile;
    else if (FLive->count())
        FOptions.Mode = TCliMode::Live;
    else
        return false;
    return true;
}

bool TCliParser::TakeExpression()
{
    std::vector<std::string> words = SplitFilesFromExpression(FOptions.CaptureFiles);
    words.insert(words.end(), FTrailing.begin(), FTrailing.end());
    if (words.empty())
        return true;
    if (FFilter->count())
        return false;
    for (const std::string& word : words)
        FOptions.Filter += (FOptions.Filter.empty() ? "" : " ") + word;
    return true;
}

int TCliParser::FinalChecks()
{
    if (FOptions.Overwrite && FKeepVersionsGiven)
        return Usage("give --overwrite or --no-overwrite, not both");
    if (FDecodeGiven && FNoDecodeGiven)
        return Usage("give --decode or --no-decode, not both");
    FOptions.Decode = !FNoDecodeGiven;
    if (FDecodeLimit->count() && !FOptions.Decode)
        return Usage("--decode-limit limits the decoded copies, which --no-decode turns off");
    std::string methodError;
    if (TMethodList methodList; !methodList.Parse(FOptions.Methods, methodError))
        return Usage("--methods: " + methodError);
    if (FOptions.Mode == TCliMode::ReadFile && FOptions.CaptureFiles.empty())
        return Usage("-r needs a file name");
    if (FOptions.Mode == TCliMode::Live && FOptions.Interface.empty())
        return Usage("-i needs an interface name");
    if (FOptions.OutputDir.empty())
        return Usage("-o DIR is required");
    return GoOn;
}

int TCliParser::Usage(const std::string& reason)
{
    // The reason alone: the whole help would push it off the screen.
    FErr << CliProgramName << ": " << reason << "\n"
         << "Try '" << CliProgramName << " --help' for more information.\n";
    return CliUsageExit;
}

} // namespace

int ParseCliOptions(int argc, const char* const* argv, TCliOptions& options, std::ostream& out, std::ostream& err)
{
    TCliParser parser(options, out, err);
    return parser.Run(argc, argv);
}
