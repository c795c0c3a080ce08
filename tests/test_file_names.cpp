// The table of names a run gave, and the move that never replaces a file.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FrameBuilder.h"
#include "http/SavePath.h"
#include "platform/SafeFiles.h"

namespace {

// Gives names from a table, as if the names in OnDisk were held by files.
struct TGiver {
    TNameTable Table;
    std::set<std::string> OnDisk;
    uint64_t Looks = 0; // names looked at, in the table's calls

    std::string Give(const std::string& base)
    {
        auto nameOf = [&base](uint32_t n) { return n == 1 ? base : NumberedFileName(base, static_cast<int>(n)); };
        uint32_t n = Table.Give(base, nameOf, [&](uint32_t k) {
            ++Looks;
            return OnDisk.count(nameOf(k)) != 0;
        });
        return nameOf(n);
    }
};

} // namespace

// A name is never given twice, whether it was a base or the numbered form of another, and a
// name a file holds is skipped.
TEST(NameTable, EveryNameIsGivenOnce)
{
    struct TCase {
        const char* Name;
        std::set<std::string> OnDisk;
        std::vector<std::pair<std::string, std::string>> Gives; // base -> name given
    } cases[] = {
        {"one base", {}, {{"a.htm", "a.htm"}, {"a.htm", "a-2.htm"}, {"a.htm", "a-3.htm"}}},
        {"a numbered name asked for as it is",
         {},
         {{"a.htm", "a.htm"}, {"a.htm", "a-2.htm"}, {"a-2.htm", "a-2-2.htm"}, {"a-3.htm", "a-3.htm"}, {"a.htm", "a-4.htm"}}},
        {"files already there", {"a.htm", "a-2.htm", "b.htm"}, {{"a.htm", "a-3.htm"}, {"b.htm", "b-2.htm"}, {"a.htm", "a-4.htm"}}},
        {"no extension, a dot in a folder", {}, {{"x.d/file", "x.d/file"}, {"x.d/file", "x.d/file-2"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TGiver giver;
        giver.OnDisk = c.OnDisk;
        for (const auto& [base, name] : c.Gives)
            EXPECT_EQ(giver.Give(base), name) << base;
    }
}

// A name that thousands of downloads share costs one look per download, not one per name
// given before it.
TEST(NameTable, SharedNameCostsOneLookEach)
{
    TGiver giver;
    constexpr int Count = 100000;
    for (int i = 1; i <= Count; ++i)
        ASSERT_EQ(giver.Give("same.bin"), i == 1 ? "same.bin" : "same-" + std::to_string(i) + ".bin");
    EXPECT_EQ(giver.Looks, static_cast<uint64_t>(Count));
    EXPECT_TRUE(giver.Table.Given("same-" + std::to_string(Count) + ".bin"));
    EXPECT_FALSE(giver.Table.Given("same-" + std::to_string(Count + 1) + ".bin"));
}

TEST(NameTable, UrlsKeepTheNumberOfTheirLatestFile)
{
    TNameTable table;
    const TNameKey a = NameKeyOf({"srv", "GET", "/a.bin", "out/srv_a.bin"});
    const TNameKey b = NameKeyOf({"srv", "GET", "/a.bin?x", "out/srv_a.bin"});
    EXPECT_EQ(table.NumberOf(a), 0u);
    table.SetNumber(a, 1);
    table.SetNumber(a, 3);
    table.SetNumber(b, 2);
    EXPECT_EQ(table.NumberOf(a), 3u);
    EXPECT_EQ(table.NumberOf(b), 2u);
}

// Texts count with their length: lists that would run together into one text differ.
TEST(NameTable, KeysOfListsThatRunTogetherDiffer)
{
    EXPECT_EQ(NameKeyOf({"ab", "c"}), NameKeyOf({"ab", "c"}));
    EXPECT_NE(NameKeyOf({"ab", "c"}), NameKeyOf({"a", "bc"}));
    EXPECT_NE(NameKeyOf({"abc"}), NameKeyOf({"abc", ""}));
    EXPECT_NE(NameKeyOf({std::string("a\0b", 3)}), NameKeyOf({"a"}));
}

// A move that may not replace refuses a taken name, whatever holds it, and leaves both
// where they were; to a free name it moves as any other.
TEST(NameTable, MoveThatMayNotReplaceRefusesATakenName)
{
    const std::string dir = MakeTempDir("names-move");
    WriteWholeFile(dir + "/new", "new body");
    WriteWholeFile(dir + "/taken", "earlier file");
    ForceDirectories(dir + "/folder");
    TDirectory folder = TDirectory::OpenFolder(dir, false);
    for (const char* taken : {"taken", "folder"}) {
        SCOPED_TRACE(taken);
        try {
            folder.MoveTo("new", folder, taken, false);
            ADD_FAILURE() << "moved over " << taken;
        } catch (const EFileError& e) {
            EXPECT_EQ(e.Code(), EEXIST) << e.what();
        }
        EXPECT_EQ(ReadWholeFile(dir + "/new"), "new body");
    }
    EXPECT_EQ(ReadWholeFile(dir + "/taken"), "earlier file");
    folder.MoveTo("new", folder, "free", false);
    EXPECT_FALSE(FileExists(dir + "/new"));
    EXPECT_EQ(ReadWholeFile(dir + "/free"), "new body");
}
