// Names that Windows would read as devices, streams or another file are made safe: the rules
// themselves on every system, and on Windows the whole way from a URL to a file on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "http/SavePath.h"
#include "platform/FileStream.h"
#include "platform/SafeFiles.h"
#include "platform/SystemNames.h"

namespace {

struct TNameCase {
    const char* Given;
    const char* Safe;
};

const TNameCase NameCases[] = {
    {"index.htm", "index.htm"},
    {"CON", "CON_"},
    {"con.htm", "con_.htm"},
    {"Nul.tar.gz", "Nul_.tar.gz"},
    {"PRN", "PRN_"},
    {"aux.zip", "aux_.zip"},
    {"COM1.txt", "COM1_.txt"},
    {"lpt9", "lpt9_"},
    {"COM0", "COM0"},             // not a device
    {"LPT10.txt", "LPT10.txt"},   // not a device
    {"COM\xC2\xB9.txt", "COM\xC2\xB9_.txt"}, // superscript one: Windows reads COM1
    {"CONIN$", "CONIN$_"},
    {"CON .txt", "CON _.txt"},    // blanks after the stem do not hide the device
    {"console.htm", "console.htm"},
    {"xcon", "xcon"},
    {"name.", "name_"},
    {"name. .", "name___"},
    {"name ", "name_"},
    {"a:b.htm", "a_b.htm"},       // a stream of a, else
    {"file.htm:$DATA", "file.htm_$DATA"},
    {"[::1]", "[__1]"},
    {"q<u>o\"t|e?s*.htm", "q_u_o_t_e_s_.htm"},
    {"caf\xC3\xA9.htm", "caf\xC3\xA9.htm"}, // UTF-8 is kept
};

TEST(TWindowsNames, EachCaseIsMadeSafeAndSafeNamesStayAsTheyAre)
{
    for (const TNameCase& c : NameCases) {
        EXPECT_EQ(WindowsSafeName(c.Given), c.Safe) << c.Given;
        // A safe name is a fixed point: cleaning it again changes nothing.
        EXPECT_EQ(WindowsSafeName(c.Safe), c.Safe) << c.Safe;
    }
}

#ifdef _WIN32

std::vector<std::string> NamesIn(const std::string& dir)
{
    std::vector<std::string> names = TDirectory::OpenFolder(dir, false).Names();
    std::sort(names.begin(), names.end());
    return names;
}

// From the URL to the disk: every case becomes one file stored under exactly the name the
// path gave (no device, stream or dropped dot in between), and a backslash in the URL
// separates like a slash.
TEST(TWindowsNames, UrlNamesAreStoredUnderTheirSafeNames)
{
    for (const TNameCase& c : NameCases) {
        const std::string dir = MakeTempDir("names");
        const std::string relative = RelativeFilePath("example.com", std::string("/d\\") + c.Given);
        TDirectory folder = TDirectory::OpenFolder(dir, false);
        TDirectory host = folder.OpenChild("example.com", true);
        TDirectory d = host.OpenChild("d", true);
        const std::string leaf = relative.substr(relative.rfind(PathDelim) + 1);
        EXPECT_EQ(WindowsSafeName(leaf), leaf) << c.Given;
        TFileHandle file = d.CreateNewFile(leaf);
        file.Write("x", 1);
        file.Close();
        EXPECT_EQ(relative.substr(0, relative.rfind(PathDelim)), std::string("example.com") + PathDelim + "d");
        EXPECT_EQ(NamesIn(dir + "\\example.com\\d"), std::vector<std::string>{leaf}) << c.Given;
        // Read back through the folder handle: the C library's narrow file names are not UTF-8.
        char back[2] = {};
        EXPECT_EQ(d.OpenFile(leaf).ReadAt(back, sizeof back, 0), 1u) << c.Given;
        EXPECT_EQ(back[0], 'x') << c.Given;
    }
}

// A name that still holds a separator or a stream cannot reach past its folder.
TEST(TWindowsNames, SafeFilesRefuseNamesThatReachBeyondOneName)
{
    const std::string dir = MakeTempDir("refuse");
    TDirectory folder = TDirectory::OpenFolder(dir, false);
    for (const char* bad : {"a\\b", "a/b", "a:b", "..", "."})
        EXPECT_THROW(folder.CreateNewFile(bad), EFileError) << bad;
    EXPECT_TRUE(NamesIn(dir).empty());
}

#endif

} // namespace
