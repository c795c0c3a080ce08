// The manual page and kestrup-cli --help tell of the same options, and the page's synopsis
// has each way of calling the program that --help shows: an option added, renamed or
// dropped on one side only fails here, by its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "cli/CliProcess.h"

namespace {

// "-x" or "--name": one or two dashes, then letters, digits and dashes, a letter or digit first.
bool IsOptionName(const std::string& word)
{
    const size_t dashes = word.rfind("--", 0) == 0 ? 2 : word.rfind('-', 0) == 0 ? 1 : 0;
    const auto nameChar = [](unsigned char c) { return std::isalnum(c) || c == '-'; };
    return dashes > 0 && word.size() > dashes && std::isalnum(static_cast<unsigned char>(word[dashes])) &&
           std::all_of(word.begin() + dashes, word.end(), nameChar);
}

// The names of one entry of --help's option list. CLI11 writes the names first, joined by
// "," (or ", "), each perhaps with its default or value: "-r,--read FILE ...",
// "--decode,--no-decode{false}", "--overwrite{false},--no-overwrite=1", "-h, --help".
std::set<std::string> NamesOfHelpEntry(const std::string& entry)
{
    std::set<std::string> names;
    std::istringstream words(entry);
    for (std::string word; words >> word;) {
        std::istringstream parts(word);
        for (std::string part; std::getline(parts, part, ',');) {
            part = part.substr(0, part.find_first_of("{="));
            if (IsOptionName(part))
                names.insert(part);
        }
        if (word.back() != ',')
            break;
    }
    return names;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Every option name in the "Options:" part of --help.
std::set<std::string> HelpOptions(const std::string& help)
{
    std::set<std::string> names;
    std::istringstream in(help);
    bool inOptions = false;
    for (std::string line; std::getline(in, line);) {
        if (Lower(line) == "options:")
            inOptions = true;
        else if (inOptions && line.empty())
            break;
        else if (inOptions && line.rfind("  -", 0) == 0)
            names.merge(NamesOfHelpEntry(line));
    }
    return names;
}

// The ways of calling shown above CLI11's own usage line: "  kestrup-cli -D   list ...",
// as words, without the explanation that follows two or more blanks.
std::vector<std::vector<std::string>> HelpUsages(const std::string& help)
{
    std::vector<std::vector<std::string>> usages;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line) && line.rfind("Usage:", 0) != 0;) {
        if (line.rfind("  kestrup-cli ", 0) != 0)
            continue;
        std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
        usages.emplace_back();
        for (std::string word; words >> word;)
            usages.back().push_back(word);
    }
    return usages;
}

// The text a roff line shows: a macro's arguments (quoted ones whole), run together by the
// font-alternating macros (.BR, .RI, ...) and a blank apart otherwise; "\-" as "-", font
// changes and "\&" left out. A text line stays as it is apart from the escapes.
std::string RoffText(const std::string& line)
{
    std::string shown;
    size_t at = 0;
    const bool macro = !line.empty() && line[0] == '.';
    bool alternating = false;
    if (macro) {
        at = std::min(line.find(' '), line.size());
        alternating = at == 3;
    }
    bool quoted = false;
    for (; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '\\' && at + 1 < line.size()) {
            const char next = line[++at];
            if (next == 'f' && at + 1 < line.size())
                ++at; // \fB, \fI, \fR, \fP
            else if (next != '&') // \& is of no width
                shown += next; // \- and the like
        } else if (macro && c == '"') {
            quoted = !quoted;
        } else if (macro && c == ' ' && !quoted) {
            if (!alternating && !shown.empty() && shown.back() != ' ')
                shown += ' ';
        } else {
            shown += c;
        }
    }
    return shown;
}

struct TManual {
    std::set<std::string> Options;                     // the names in the tags of OPTIONS
    std::vector<std::vector<std::string>> Synopses;    // SYNOPSIS, one call per .br
};

TManual ReadManual(const std::string& page)
{
    TManual manual;
    std::istringstream in(page);
    std::string section;
    bool tagNext = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            section = line.substr(4);
            if (section == "SYNOPSIS")
                manual.Synopses.emplace_back();
            continue;
        }
        if (section == "SYNOPSIS") {
            if (line == ".br")
                manual.Synopses.emplace_back();
            else
                manual.Synopses.back().push_back(RoffText(line));
        } else if (section == "OPTIONS") {
            if (tagNext) {
                std::string tag = RoffText(line);
                std::replace(tag.begin(), tag.end(), ',', ' ');
                std::istringstream words(tag);
                for (std::string word; words >> word;)
                    if (IsOptionName(word))
                        manual.Options.insert(word);
            }
            tagNext = line == ".TP";
        }
    }
    return manual;
}

// True when the words of usage appear in call in their order (the synopsis may show more).
bool ShowsInOrder(const std::vector<std::string>& call, const std::vector<std::string>& usage)
{
    auto at = call.begin();
    for (const std::string& word : usage) {
        at = std::find(at, call.end(), word);
        if (at == call.end())
            return false;
        ++at;
    }
    return true;
}

std::string Joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string Help()
{
    const TCliResult r = RunCli({"--help"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    return r.Out;
}

const std::string ManualPage = KESTRUP_MANUAL_PAGE;

} // namespace

// The forms CLI11 writes an entry in, flags turned off by a --no- name and defaults among
// them, so that a change of an option's form never hides a name from the check below.
TEST(CliManual, HelpEntryNamesInEachFormCli11Writes)
{
    const struct {
        std::string Entry;
        std::set<std::string> Names;
    } cases[] = {
        {"  -r,--read FILE ... Excludes: --interface --list-interfaces", {"-r", "--read"}},
        {"  --decode-limit MiB:UINT in [1 - 16777216]", {"--decode-limit"}},
        {"  --decode,--no-decode{false} Also save a compressed body", {"--decode", "--no-decode"}},
        {"  --overwrite{false},--no-overwrite=1", {"--overwrite", "--no-overwrite"}},
        {"  -h, --help                  Print this help message and exit", {"-h", "--help"}},
        {"  -B,--buffer-size MiB        Kernel capture buffer of -i in MiB", {"-B", "--buffer-size"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NamesOfHelpEntry(c.Entry), c.Names) << c.Entry;
}

TEST(CliManual, EveryOptionOfHelpIsInTheManualPageAndTheReverse)
{
    const std::set<std::string> help = HelpOptions(Help());
    ASSERT_TRUE(help.count("--help")) << "no option list read from --help";
    const TManual manual = ReadManual(ReadWholeFile(ManualPage));
    ASSERT_TRUE(manual.Options.count("--help")) << "no option list read from " << ManualPage;

    for (const std::string& name : help)
        EXPECT_TRUE(manual.Options.count(name)) << name << " is in --help but not in the OPTIONS of " << ManualPage;
    for (const std::string& name : manual.Options)
        EXPECT_TRUE(help.count(name)) << name << " is in the OPTIONS of " << ManualPage << " but not in --help";
}

TEST(CliManual, SynopsisShowsEachUsageOfHelp)
{
    const std::vector<std::vector<std::string>> usages = HelpUsages(Help());
    ASSERT_FALSE(usages.empty()) << "no usage lines read from --help";
    const TManual manual = ReadManual(ReadWholeFile(ManualPage));
    for (const std::vector<std::string>& usage : usages) {
        const bool shown = std::any_of(manual.Synopses.begin(), manual.Synopses.end(),
                                       [&](const std::vector<std::string>& call) { return ShowsInOrder(call, usage); });
        EXPECT_TRUE(shown) << "the SYNOPSIS of " << ManualPage << " lacks \"" << Joined(usage) << "\"";
    }
}
