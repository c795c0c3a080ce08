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
    "  kestrup-cli -D                         list capture interfaces, one per line\n";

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
    "named by the same rules; with --no-overwrite a POST never takes the name of a GET of the\n"
    "same URL, and the index gives each file's \"method\".\n"
    "\n"
    "A body sent with Content-Encoding gzip is saved as it came, under the extension .zip.\n"
    "--decode also saves it decoded under the URL's own name, for gzip, deflate, br and zstd\n"
    "(kestrup-cli -r web.pcap -o out --decode): the body as it came keeps .zip for gzip and\n"
    "gets .deflate, .br or .zst added for the others. A body that does not decode keeps only\n"
    "that file and is named on stderr (\"not decoded\"); a decoded copy that would grow past\n"
    "--decode-limit MiB (default 1024) is given up the same way, so a decompression bomb never\n"
    "fills the disk. The index gives both files (\"file\" and \"decoded_file\").\n"
    "\n"
    "Exit status: 0 done; 1 an error (input, output folder, permission, a file that could not\n"
    "be written, or a capture file that was cut short: its files are saved all the same);\n"
    "2 bad usage; 3 done, but downloads were incomplete (named on stderr); 130 a replay stopped\n"
    "by Ctrl-C before the end of the file.\n"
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

} // namespace

std::vector<std::string> SplitFilesFromExpression(std::vector<std::string>& files)
{
    // The first file is one whatever it looks like: -r needs one.
    auto begin = files.size() > 1 ? std::find_if_not(files.begin() + 1, files.end(), NamesCaptureFile) : files.end();
    std::vector<std::string> expression(begin, files.end());
    files.erase(begin, files.end());
    return expression;
}

int ParseCliOptions(int argc, const char* const* argv, TCliOptions& options, std::ostream& out, std::ostream& err)
{
    CLI::App app{Description, CliProgramName};
    app.footer(Footer);
    app.set_version_flag("--version", CliVersionText, "Print the version and exit");

    bool list = false;
    auto* read = app.add_option("-r,--read", options.CaptureFiles,
                                "Read frames from these capture files as one run (- is standard input)")
                     ->type_name("FILE")
                     ->expected(1, -1);
    auto* live = app.add_option("-i,--interface", options.Interface, "Capture live on this interface")
                     ->type_name("IFACE");
    auto* listFlag = app.add_flag("-D,--list-interfaces", list, "List capture interfaces and exit");
    auto* output = app.add_option("-o,--output", options.OutputDir, "Folder for the saved files (created if missing)")
                       ->type_name("DIR");
    auto* filter = app.add_option("-f,--filter", options.Filter, "Capture filter in libpcap's language")
                       ->type_name("EXPR");
    std::vector<std::string> trailing;
    auto* expression = app.add_option("expression", trailing, "Capture filter, as tcpdump takes it")
                           ->type_name("EXPR");
    app.add_flag("--subfolders", options.Subfolders, "Keep host and URL directories as folders");
    app.add_flag("--log", options.Log, "Write the raw capture log into DIR");
    app.add_option("--index", options.IndexFile, "Write one JSON line per saved file to FILE")->type_name("FILE");
    app.add_flag("--no-overwrite", options.NoOverwrite,
                 "Never replace a file: a name already taken gets a number before its extension");
    app.add_flag("--keep-incomplete", options.KeepIncomplete,
                 "Keep the bytes of a download whose end was never captured as NAME.incomplete");
    auto* methods = app.add_option("--methods", options.Methods,
                                   "Save responses to these request methods, e.g. GET,POST, or all (default GET)")
                        ->type_name("LIST");
    auto* decode = app.add_flag("--decode", options.Decode,
                                "Also save a compressed body (gzip, deflate, br, zstd) decoded, under the URL's name");
    auto* decodeLimit = app.add_option("--decode-limit", options.DecodeLimitMiB,
                                       "Give up a decoded copy that grows past this many MiB (default " +
                                           std::to_string(DefaultDecodedBytesCap >> 20) + ")")
                            ->type_name("MiB")
                            ->check(CLI::Range(uint64_t(1), uint64_t(1) << 24));
    app.add_flag("-q,--quiet", options.Quiet, "No progress line and no summary (errors are still shown)");
    auto* buffer = app.add_option("-B,--buffer-size", options.BufferMiB,
                                  "Kernel capture buffer of -i in MiB (default " +
                                      std::to_string(DefaultCaptureBufferMiB) + ")")
                       ->type_name("MiB")
                       ->check(CLI::Range(1, MaxCaptureBufferMiB));
    read->excludes(live);
    read->excludes(listFlag);
    live->excludes(listFlag);

    auto usage = [&](const std::string& reason) {
        err << CliProgramName << ": " << reason << "\n\n" << app.help();
        return CliUsageExit;
    };

    try {
        app.parse(argc, const_cast<char**>(argv));
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        out << CliVersionText << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }

    if (buffer->count() && !live->count())
        return usage("-B applies to live captures (-i) only");
    if (list) {
        if (output->count() || options.Subfolders || options.Log || !options.IndexFile.empty() ||
            options.KeepIncomplete || options.NoOverwrite || filter->count() || expression->count() ||
            methods->count() || decode->count() || decodeLimit->count())
            return usage("-D takes no other options");
        options.Mode = TCliMode::ListDevices;
        return -1;
    }
    if (read->count())
        options.Mode = TCliMode::ReadFile;
    else if (live->count())
        options.Mode = TCliMode::Live;
    else
        return usage("give -r FILE, -i IFACE or -D");
    // "-r a.pcap port 80": the files end where the expression begins.
    std::vector<std::string> words = SplitFilesFromExpression(options.CaptureFiles);
    words.insert(words.end(), trailing.begin(), trailing.end());
    if (!words.empty()) {
        if (filter->count())
            return usage("give the capture filter once: -f EXPR or a trailing expression");
        for (const std::string& word : words)
            options.Filter += (options.Filter.empty() ? "" : " ") + word;
    }
    if (decodeLimit->count() && !options.Decode)
        return usage("--decode-limit applies to --decode only");
    std::string methodError;
    if (TMethodList methodList; !methodList.Parse(options.Methods, methodError))
        return usage("--methods: " + methodError);
    if (options.Mode == TCliMode::ReadFile && options.CaptureFiles.empty())
        return usage("-r needs a file name");
    if (options.Mode == TCliMode::Live && options.Interface.empty())
        return usage("-i needs an interface name");
    if (options.OutputDir.empty())
        return usage("-o DIR is required");
    return -1;
}
