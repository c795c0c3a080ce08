#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "platform/FileStream.h"
#include "platform/IniFile.h"

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kestrup-ini-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDir = pattern;
        FFile = FDir + "/Kestrup.ini";
    }
    void TearDown() override { fs::remove_all(FDir); }

    void Put(const std::string& text)
    {
        std::ofstream out(FFile, std::ios::binary);
        out << text;
    }
    std::string Get() const
    {
        std::ifstream in(FFile, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string FDir;
    std::string FFile;
};

TEST_F(IniFileTest, MissingFileSectionOrKeyGiveTheDefault)
{
    EXPECT_EQ(GetProfileString(FFile, "Folder", "Directory", "./data"), "./data");
    EXPECT_FALSE(GetProfileFlag(FFile, "Folder", "Subfolder", false));
    EXPECT_FALSE(fs::exists(FFile)) << "reading must not create the file";

    Put("[Folder]\nDirectory=/srv/cap\n");
    EXPECT_EQ(GetProfileString(FFile, "Interface", "Name", "?????"), "?????");
    EXPECT_EQ(GetProfileString(FFile, "Folder", "Subfolder", "x"), "x");
    // A key of another section is not taken.
    EXPECT_EQ(GetProfileString(FFile, "Interface", "Directory", "none"), "none");
}

TEST_F(IniFileTest, FlagValues)
{
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"1", true},     {"2", true},      {"0x1", true},  {"0X10", true}, {"$1", true},   {"-1", true},
        {"0", false},    {"0x0", false},   {"$0", false},  {"true", false}, {"yes", false}, {"", false},
        {"0x", false},   {"$", false},     {"1a", false},  {" 1", false},  {"0xg", false}, {"99999999999", false},
    };
    for (const Case& c : cases) {
        Put(std::string("[Folder]\nSubfolder=") + c.text + "\n");
        EXPECT_EQ(GetProfileFlag(FFile, "Folder", "Subfolder", false), c.expected) << "value \"" << c.text << "\"";
    }
    // Text that is no number keeps the default, whichever it is.
    Put("[Folder]\nSubfolder=yes\n");
    EXPECT_TRUE(GetProfileFlag(FFile, "Folder", "Subfolder", true));
}

TEST_F(IniFileTest, NumberConversion)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"0x1F", true, 31}, {"$ff", true, 255}, {"$FFFFFFFF", true, -1}, {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX}, {"2147483648", false, 0}, {"0x100000000", false, 0}, {"+7", true, 7},
    };
    for (const Case& c : cases) {
        int32_t v = 12345;
        EXPECT_EQ(TryProfileTextToInt(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST_F(IniFileTest, NamesAreCaseInsensitiveAndBlankLinesIgnored)
{
    Put("\n[interface]\r\n\r\n  name = eth0 \r\nLOG=1\r\n\n[FOLDER]\ndirectory=/a b/\n");
    EXPECT_EQ(GetProfileString(FFile, "Interface", "Name", ""), " eth0 ");
    EXPECT_TRUE(GetProfileFlag(FFile, "Interface", "Log", false));
    EXPECT_EQ(GetProfileString(FFile, "Folder", "Directory", ""), "/a b/");

    // A write finds the same section and key whatever their case and replaces the value in place.
    WriteProfileString(FFile, "INTERFACE", "NAME", "lo");
    EXPECT_EQ(Get(), "\n[interface]\r\n\r\nNAME=lo\nLOG=1\r\n\n[FOLDER]\ndirectory=/a b/\n");
}

TEST_F(IniFileTest, LongValuesAreCutAt2047Characters)
{
    const std::string longValue(5000, 'v');
    WriteProfileString(FFile, "Folder", "Directory", longValue);
    EXPECT_EQ(Get(), "[Folder]\nDirectory=" + longValue + "\n") << "the writer keeps the whole value";
    EXPECT_EQ(GetProfileString(FFile, "Folder", "Directory", ""), std::string(2047, 'v'));

    const std::string exact(2047, 'e');
    WriteProfileString(FFile, "Folder", "Directory", exact);
    EXPECT_EQ(GetProfileString(FFile, "Folder", "Directory", ""), exact);
}

TEST_F(IniFileTest, WritesCreateFileSectionsAndKeysInOrderAndKeepOtherLines)
{
    WriteProfileString(FFile, "Folder", "Directory", "./data");
    WriteProfileString(FFile, "Folder", "Subfolder", "0");
    WriteProfileString(FFile, "Interface", "Name", "?????");
    WriteProfileString(FFile, "Interface", "Log", "0");
    EXPECT_EQ(Get(), "[Folder]\nDirectory=./data\nSubfolder=0\n[Interface]\nName=?????\nLog=0\n");

    // Foreign sections, comments and blank lines survive; a new key joins its section's end,
    // before the blank lines that separate it from the next section.
    Put("; kept\n[Other]\nx=1\n\n[Folder]\nDirectory=/old\n\n[Tail]\ny=2");
    WriteProfileString(FFile, "Folder", "Subfolder", "1");
    WriteProfileString(FFile, "Folder", "Directory", "/new");
    EXPECT_EQ(Get(), "; kept\n[Other]\nx=1\n\n[Folder]\nDirectory=/new\nSubfolder=1\n\n[Tail]\ny=2\n");
    EXPECT_EQ(GetProfileString(FFile, "Tail", "y", ""), "2");
}

TEST_F(IniFileTest, WriteFailureNamesTheFile)
{
    // procfs refuses new files even to root, so this holds whoever runs the tests.
    std::string targets[] = {"/proc/kestrup-test/Kestrup.ini", FDir + "/missing-dir/Kestrup.ini"};
    for (const std::string& target : targets) {
        try {
            WriteProfileString(target, "Folder", "Directory", "x");
            ADD_FAILURE() << "no error for " << target;
        } catch (const EFileError& e) {
            EXPECT_EQ(e.FileName(), target);
            EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
        }
    }
    if (geteuid() != 0) {
        fs::permissions(FDir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(WriteProfileString(FFile, "Folder", "Directory", "x"), EFileError);
        fs::permissions(FDir, fs::perms::owner_all);
    }
}

} // namespace
