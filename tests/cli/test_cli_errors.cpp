// kestrup-cli's errors: one line naming the thing and the reason, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"

namespace {

const std::string Data = KESTRUP_TEST_DATA;

bool CanRunAsNobody()
{
    return geteuid() == 0 && RunCommand({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"}) == 0;
}

} // namespace

TEST(CliErrors, EachFailureGivesOneLineAndStatusOne)
{
    std::string dir = MakeTempDir("cli-errors");
    WriteWholeFile(dir + "/plain-file", "not a folder");
    WriteWholeFile(dir + "/notes.txt", "These are notes, not frames. They are long enough to hold a header.\n");
    ForceDirectories(dir + "/a-folder");
    const std::string session = Data + "/http-session.pcap";

    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::string Line;   // the whole of stderr
        bool Prefix = false; // Line is only the start (the library's own text follows)
    } cases[] = {
        {"missing capture file", {"-r", dir + "/missing.pcap", "-o", dir + "/o1"},
         "kestrup-cli: " + dir + "/missing.pcap: no such file\n"},
        {"capture file is a folder", {"-r", dir + "/a-folder", "-o", dir + "/o2"},
         "kestrup-cli: " + dir + "/a-folder: cannot be read: Is a directory\n"},
        {"capture file under a regular file", {"-r", dir + "/plain-file/x.pcap", "-o", dir + "/o3"},
         "kestrup-cli: " + dir + "/plain-file/x.pcap: cannot be read: Not a directory\n"},
        {"not a capture file", {"-r", dir + "/notes.txt", "-o", dir + "/o4"},
         "kestrup-cli: " + dir + "/notes.txt: not a capture file (", true},
        {"unknown interface", {"-i", "nosuchdev0", "-o", dir + "/o5"},
         "kestrup-cli: nosuchdev0: no such capture interface (kestrup-cli -D lists them)\n"},
        {"output folder under a regular file", {"-r", session, "-o", dir + "/plain-file/out"},
         "kestrup-cli: " + dir + "/plain-file/out: cannot create the output folder: Not a directory\n"},
        {"output folder is a regular file", {"-r", session, "-o", dir + "/plain-file"},
         "kestrup-cli: " + dir + "/plain-file: cannot be the output folder: it is not a folder\n"},
        {"index cannot be created", {"-r", session, "-o", dir + "/o6", "--index", dir + "/plain-file/i.jsonl"},
         "kestrup-cli: " + dir + "/plain-file/i.jsonl: cannot create the index: Not a directory\n"},
        {"index cannot be created below new folders",
         {"-r", session, "-o", dir + "/o11/deeper/out", "--index", dir + "/o11/missing/i.jsonl"},
         "kestrup-cli: " + dir + "/o11/missing/i.jsonl: cannot create the index: No such file or directory\n"},
        {"capture filter that does not compile", {"-r", session, "-o", dir + "/o7", "-f", "port eighty"},
         "kestrup-cli: capture filter \"port eighty\": ", true},
        {"trailing filter that does not compile", {"-r", session, "-o", dir + "/o8", "tcp", "and", "(("},
         "kestrup-cli: capture filter \"tcp and ((\": ", true},
        {"standard input beside a file", {"-r", "-", session, "-o", dir + "/o9"},
         "kestrup-cli: -: standard input cannot be read beside other capture files\n"},
        {"missing second capture file", {"-r", session, dir + "/missing.pcap", "-o", dir + "/o10"},
         "kestrup-cli: " + dir + "/missing.pcap: no such file\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCliResult r = RunCli(c.Args);
        EXPECT_EQ(r.Status, 1);
        if (c.Prefix) {
            EXPECT_EQ(r.Err.substr(0, c.Line.size()), c.Line);
            EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << "one line: " << r.Err;
        } else {
            EXPECT_EQ(r.Err, c.Line);
        }
        EXPECT_EQ(r.Out, "");
    }
    // Nothing is made on disk for a run that cannot start: not for an input that fails, and
    // not the output folder (nor the folders made for it) when the index cannot be opened.
    for (const char* folder : {"/o1", "/o6", "/o7", "/o8", "/o9", "/o10", "/o11"})
        EXPECT_FALSE(DirectoryExists(dir + folder)) << folder << ": nothing is created for a run that fails to start";
}

TEST(CliErrors, MissingCapturePermission)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run as the unprivileged user nobody";
    std::string dir = MakeTempDir("cli-perm");
    RunCommand({"chmod", "777", dir});
    TCliResult r = RunCli({"-i", "lo", "-o", dir + "/out"},
                          {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "kestrup-cli: lo: no permission to capture (run as root, or give kestrup-cli "
                     "cap_net_raw,cap_net_admin with setcap)\n");
}

TEST(CliErrors, UnwritableOutputFolderForAnUnprivilegedUser)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run as the unprivileged user nobody";
    std::string dir = MakeTempDir("cli-ro");
    ForceDirectories(dir + "/ro");
    RunCommand({"chmod", "755", dir});
    RunCommand({"chmod", "555", dir + "/ro"});
    TCliResult r = RunCli({"-r", Data + "/http-session.pcap", "-o", dir + "/ro"},
                          {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "kestrup-cli: " + dir + "/ro: the output folder is not writable: Permission denied\n");
}

TEST(CliErrors, BadUsageExitsTwoWithTheReasonAndAPointerToHelp)
{
    struct TCase {
        std::vector<std::string> Args;
        std::string Reason; // part of the first line
    } cases[] = {
        {{}, "give -r FILE, -i IFACE or -D"},
        {{"-r", "x.pcap"}, "-o DIR is required"},
        {{"-i", "lo"}, "-o DIR is required"},
        {{"-r", "x.pcap", "-i", "lo", "-o", "d"}, "excludes"},
        {{"-D", "-o", "d"}, "-D takes no other options"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"-r"}, "-r"},
        {{"-r", "x.pcap", "-o", "d", "-f", "port 80", "tcp"}, "give the capture filter once"},
        {{"-i", "lo", "-o", "d", "-B", "0"}, "-B 0: the kernel buffer is given in MiB, 1 to 2047"},
        {{"-i", "lo", "-o", "d", "-B", "-3"}, "-B -3: the kernel buffer is given in MiB, 1 to 2047"},
        {{"-i", "lo", "-o", "d", "-B", "2048"},
         "-B 2048: the kernel buffer is given in MiB, 1 to 2047 (tcpdump's -B counts KiB: 2048 KiB is -B 2)"},
        {{"-i", "lo", "-o", "d", "-B", "131072"},
         "-B 131072: the kernel buffer is given in MiB, 1 to 2047 (tcpdump's -B counts KiB: 131072 KiB is -B 128)"},
        {{"-i", "lo", "-o", "d", "-B", "5000"},
         "-B 5000: the kernel buffer is given in MiB, 1 to 2047 (tcpdump's -B counts KiB: 5000 KiB is about -B 4)"},
        {{"-i", "lo", "-o", "d", "-B", "2097152"}, "-B 2097152: the kernel buffer is given in MiB, 1 to 2047"},
        {{"-r", "x.pcap", "-o", "d", "-B", "131072"}, "-B 131072: the kernel buffer is given in MiB"},
        {{"-i", "lo", "-o", "d", "-B", "many"}, "--buffer-size"},
        {{"-r", "x.pcap", "-o", "d", "-B", "64"}, "-B applies to live captures (-i) only"},
        {{"-r", "x.pcap", "-o", "d", "--methods", "GET,,POST"}, "--methods: \"GET,,POST\" is not a list of methods"},
        {{"-r", "x.pcap", "-o", "d", "--methods", "GET /x"}, "--methods: \"GET /x\" is not a list of methods"},
        {{"-r", "x.pcap", "-o", "d", "--decode", "--no-decode"}, "give --decode or --no-decode, not both"},
        {{"-r", "x.pcap", "-o", "d", "--overwrite", "--no-overwrite"}, "give --overwrite or --no-overwrite, not both"},
        {{"-r", "x.pcap", "-o", "d", "--no-decode", "--decode-limit", "5"},
         "--decode-limit limits the decoded copies, which --no-decode turns off"},
    };
    for (const TCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.Args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        TCliResult r = RunCli(c.Args);
        EXPECT_EQ(r.Status, 2);
        std::string first = r.Err.substr(0, r.Err.find('\n'));
        EXPECT_EQ(first.rfind("kestrup-cli: ", 0), 0u) << first;
        EXPECT_NE(first.find(c.Reason), std::string::npos) << first;
        // Only the reason and where to read more: the help would push the reason away.
        EXPECT_EQ(r.Err.substr(first.size()), "\nTry 'kestrup-cli --help' for more information.\n");
        EXPECT_EQ(r.Out, "");
    }
}

TEST(CliErrors, HelpVersionAndDeviceList)
{
    TCliResult help = RunCli({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("kestrup-cli -i IFACE -o DIR"), std::string::npos);
    EXPECT_NE(help.Out.find("--index"), std::string::npos);

    TCliResult version = RunCli({"--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out, "kestrup-cli 1.1\n");

    TCliResult list = RunCli({"-D"});
    EXPECT_EQ(list.Status, 0);
    EXPECT_EQ(list.Err, "");
    // Numbered from 1 in the library's order, as -i takes them; lo is up and says so.
    std::istringstream lines(list.Out);
    size_t number = 0;
    bool loopback = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = std::to_string(++number) + ".";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        if (line.rfind(prefix + "lo ", 0) == 0)
            loopback = std::regex_match(line, std::regex(R"(\d+\.lo( \(.*\))? \[Up, Running, Loopback\])"));
    }
    EXPECT_TRUE(loopback) << list.Out;
}

TEST(CliErrors, InterfaceNumberPastTheListNamesHowManyThereAre)
{
    TCliResult list = RunCli({"-D"});
    ASSERT_EQ(list.Status, 0);
    const size_t count = std::count(list.Out.begin(), list.Out.end(), '\n');
    std::string dir = MakeTempDir("cli-number");
    const std::string past = std::to_string(count + 1);
    TCliResult r = RunCli({"-i", past, "-o", dir + "/out"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "kestrup-cli: -i " + past + ": no interface of that number: there are " + std::to_string(count) +
                         " capture interfaces (kestrup-cli -D lists them)\n");
    EXPECT_FALSE(DirectoryExists(dir + "/out")) << "nothing is created for an interface that is not there";
}
