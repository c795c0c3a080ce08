// File naming and writing of finished response bodies.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "http/SavePath.h"
#include "http/ResponseSaver.h"
#include "http/http.h"
#include "platform/Bytes.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

struct TNameCase {
    std::string Host;
    std::string Path;
    std::string Suffix; // what a coding adds
    std::string Expected;
};

TEST(RelativeFilePath, NamesFromHostAndPath)
{
    const std::vector<TNameCase> cases = {
        // The usual names.
        {"srv:81", "/dir/a.htm?x=1", "", "srv/dir/a.htm"},
        {"srv:81", "/", "", "srv/index.htm"},
        {"srv:81", "/dir/", "", "srv/dir/index.htm"},
        {"srv:81", "/dir/file", "", "srv/dir/file.htm"},
        {"srv:81", "/d.x/file", "", "srv/d.x/file.htm"},
        {"srv:81", "/a*b.gif", "", "srv/a_b.gif"},
        {"srv:81", "/?q=1", "", "srv/index.htm"},
        {"srv:81", "", "", "srv.htm"},
        {"srv:81", "/../../x.htm", "", "srv/x.htm"},
        // A body sent encoded keeps the URL's name and adds its coding's extension.
        {"srv:81", "/", ".gz", "srv/index.htm.gz"},
        {"srv:81", "/a.tar.gz", ".gz", "srv/a.tar.gz.gz"},
        {"srv:81", "/file", ".br", "srv/file.htm.br"},
        {"srv:81", "/d.x/file.js", ".gz.br", "srv/d.x/file.js.gz.br"},
        {"srv", "/a.css", "", "srv/a.css"},
        {"srv", "/a?b/../../c", "", "srv/a.htm"},
        {"srv", "/dir/..", "", "srv/dir.htm"},
        {"srv", "/dir/../", "", "srv/dir/index.htm"},
        // Hosts that try to leave the folder or to be absolute.
        {"..", "/x.htm", "", "x.htm"},
        {"..", "", "", "index.htm"},
        {"/etc", "/passwd", "", "etc/passwd.htm"},
        {"a/../../b", "/x.htm", "", "a/b/x.htm"},
        {"", "/a.htm", "", "a.htm"},
        {"", "", "", "index.htm"},
        {"", "/", "", "index.htm"},
        {". .", "/a.htm", "", "a.htm"},
        {"...:80", "/a.htm", "", "a.htm"},
        // IPv6 literals lose the port, not their own colons.
        {"[::1]:8080", "/a.bin", "", "[::1]/a.bin"},
        {"[2001:db8::7]", "/", "", "[2001:db8::7]/index.htm"},
        {"[fe80::1%eth0]:80", "/x", "", "[fe80::1%eth0]/x.htm"},
        {"[::1]/../..:80", "/a.htm", "", "[::1]/a.htm"},
        {"[../..]:80", "/a.htm", "", "[../..]/a.htm"},
        // Paths that try the same.
        {"srv", "//x", "", "srv/x.htm"},
        {"srv", "/a/./b", "", "srv/a/b.htm"},
        {"srv", "/a//b", "", "srv/a/b.htm"},
        {"srv", "/a/. ./ ../ /b.gif", "", "srv/a/b.gif"},
        {"srv", "/a/.../b.gif", "", "srv/a/b.gif"},
        {"srv", "/..", "", "srv.htm"},
        {"srv", "/x/../../../../etc/passwd", "", "srv/x/etc/passwd.htm"},
        // Dots inside a name are ordinary.
        {"srv", "/..a/b..", "", "srv/..a/b.."},
        // Control bytes cannot cut the name short or hide in it.
        {"srv\0evil"s, "/a.htm", "", "srv_evil/a.htm"},
        {"srv", "/a.htm\0.png"s, "", "srv/a.htm_.png"},
        {"srv", "/\x01\x1f\x7f.gif", "", "srv/___.gif"},
        {"srv", "/a\r\nb", "", "srv/a__b.htm"},
        {"srv", "/.\t./x.htm", "", "srv/._./x.htm"},
        // A backslash is an ordinary byte of a Linux file name and cannot climb.
        {"srv", "/..\\..\\x.htm", "", "srv/..\\..\\x.htm"},
        // So is a colon: the file name is what follows the last separator.
        {"srv", "/x.y:z", "", "srv/x.y:z"},
        {"srv", "/a:", "", "srv/a:.htm"},
        // Non-ASCII bytes pass unchanged.
        {"srv", "/\xc3\xa9t\xc3\xa9.png", "", "srv/\xc3\xa9t\xc3\xa9.png"},
        // The path as the request line sent it: the query is cut off first, then the rest is
        // decoded; a plus stays a plus.
        {"srv", "/a%20b.htm", "", "srv/a b.htm"},
        {"srv", "/sub%20dir/e%20f.png", "", "srv/sub dir/e f.png"},
        {"srv", "/sub%20dir/g.gif", "", "srv/sub dir/g.gif"},
        {"srv", "/c++/a+b.txt", "", "srv/c++/a+b.txt"},
        {"srv", "/docs/Annual%20Report.pdf", "", "srv/docs/Annual Report.pdf"},
        {"srv", "/what%3F.txt?v=1", "", "srv/what?.txt"},
        {"srv", "/q.php?x=%2F..%2F..%2Fetc", "", "srv/q.php"},
        // An encoded slash separates folders like any other, inside the folder.
        {"srv", "/x%2Fy", "", "srv/x/y.htm"},
        {"srv", "/%2E%2E%2F%2e%2e%2Fup.txt", "", "srv/up.txt"},
        {"srv", "/%2F%2Fetc%2Fpasswd", "", "srv/etc/passwd.htm"},
        // A '%' at the end stays; an escape to NUL, or a '%' before a NUL, gives "_".
        {"srv", "/end%", "", "srv/end%.htm"},
        {"srv", "/end%4", "", "srv/end%4.htm"},
        {"srv", "/nul%00.txt", "", "srv/nul_.txt"},
        {"srv", "/p%\0q.txt"s, "", "srv/p%_q.txt"},
    };
    for (const TNameCase& c : cases) {
        std::string got = RelativeFilePath(c.Host, c.Path, c.Suffix);
        EXPECT_EQ(got, c.Expected) << "host '" << c.Host << "' path '" << c.Path << "' suffix " << c.Suffix;
        // Whatever the input, the name stays inside the folder it is put under.
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.front(), '/');
        for (const auto& part : fs::path(got))
            EXPECT_TRUE(part != "." && part != ".." && !part.empty()) << got;
        EXPECT_EQ(got.find('\0'), std::string::npos);
    }
}

TEST(NumberedFileName, NumberBeforeTheExtensionAndTheCompressionThatFollowsIt)
{
    const std::pair<std::string, std::string> cases[] = {
        {"srv/download.php", "srv/download-2.php"},
        {"srv/noext", "srv/noext-2"},
        {"srv/.htaccess", "srv/.htaccess-2"},
        {"srv.d/file", "srv.d/file-2"},
        // A body as it came shares the stem of its decoded copy (app-2.js).
        {"srv/app.js.gz", "srv/app-2.js.gz"},
        {"srv/a.css.br", "srv/a-2.css.br"},
        {"srv/x.bin.gz.br", "srv/x-2.bin.gz.br"},
        {"srv/a.tar.xz", "srv/a-2.tar.xz"},
        {"srv/only.gz", "srv/only-2.gz"},
        {"srv/.gz", "srv/.gz-2"},
        {"srv/.config.gz", "srv/.config-2.gz"},
        {"srv/a.gz.js", "srv/a.gz-2.js"}, // a compression only counts at the end
    };
    auto native = [](std::string path) {
        std::replace(path.begin(), path.end(), '/', PathDelim);
        return path;
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(NumberedFileName(native(path), 2), native(expected)) << path;
}

struct TFinalCase {
    std::string Folder;
    std::string Relative;
    bool Subfolders;
    std::string Expected;
};

TEST(FinalFilePath, FolderAndFlattening)
{
    const std::vector<TFinalCase> cases = {
        {"/cap", "server/docs/page.htm", true, "/cap/server/docs/page.htm"},
        {"/cap", "server/docs/page.htm", false, "/cap/server_docs_page.htm"},
        {"/cap/", "server/docs/page.htm", true, "/cap/server/docs/page.htm"},
        {"/cap/", "server/docs/page.htm", false, "/cap/server_docs_page.htm"},
        {"./data", "srv/index.htm", true, "./data/srv/index.htm"},
        {"", "srv/index.htm", true, "srv/index.htm"},
        {"", "srv/index.htm", false, "srv_index.htm"},
        {"/", "srv/a.gif", true, "/srv/a.gif"},
    };
    for (const TFinalCase& c : cases)
        EXPECT_EQ(FinalFilePath(c.Folder, c.Relative, c.Subfolders), c.Expected)
            << "folder '" << c.Folder << "' rel '" << c.Relative << "' subfolders " << c.Subfolders;
}

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& p, const std::string& data)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string Pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// A digest that keeps every byte it is shown: the body as it went to disk.
class TCopyDigest : public TBodyDigest {
public:
    void Update(const uint8_t* data, uint64_t len) override { FBytes.append(reinterpret_cast<const char*>(data), len); }
    std::string Final() override { return FBytes; }

private:
    std::string FBytes;
};

// A run whose OnFileName puts a temporary folder in front, recording every event.
class SaveFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = MakeTempDir("save");
        FHttp.Reports.OnFileName = [this](std::string& path, const std::string& host, int64_t size) {
            FNames.push_back(path);
            FHostSeen = host;
            FSizeSeen = size;
            path = FReturnEmpty ? std::string() : FinalFilePath(FDir.string(), path, true);
        };
        FHttp.Reports.OnError = [this](const std::string& text) { FErrors.push_back(text); };
        FHttp.Reports.OnNewBodyDigest = [] { return std::make_unique<TCopyDigest>(); };
        FHttp.Reports.OnFileSaved = [this](const TSavedFile& f) {
            FSaved.push_back(f);
            FSavedData.push_back(f.Digest);
        };
    }
    void TearDown() override
    {
        // The run ends while the recorders are still there: waiting range parts report then.
        FHttp.Bodies.Finish();
        fs::remove_all(FDir);
    }

    // Saves body as the response with this head to a request for path from host srv:81,
    // from rangeStart on; the body is ended after.
    void Save(const std::string& path, const std::string& body, const TResponseHead& response,
              int64_t rangeStart = 0, const TEndpoints& ends = {})
    {
        TExchange exchange;
        exchange.FHost = "srv:81";
        exchange.FPath = path;
        exchange.FRequestSeen = true;
        exchange.FRangeStart = rangeStart;
        TBodyWriter writer(FHttp.Bodies);
        writer.Append(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        TResponseSaver(FHttp, ends).Save(exchange, response, writer);
        EXPECT_EQ(writer.Length(), 0u);
    }
    static TResponseHead Status(int32_t status)
    {
        TResponseHead head;
        head.Status = status;
        return head;
    }

    fs::path FDir;
    THttpRun FHttp;
    bool FReturnEmpty = false;
    std::vector<std::string> FNames;
    std::string FHostSeen;
    int64_t FSizeSeen = -1;
    std::vector<std::string> FErrors;
    std::vector<TSavedFile> FSaved;
    std::vector<std::string> FSavedData;
};

TEST_F(SaveFileTest, NewFileInCreatedDirectories)
{
    const uint8_t client[] = {127, 0, 0, 1}, server[] = {127, 0, 0, 2};
    TEndpoints ends{TIPAddress::FromIPv4(client), TIPAddress::FromIPv4(server), 1234, 80, ""};
    std::string body = Pattern(3000, 'a');
    Save("/deep/er/file.bin?x=1", body, Status(200), 0, ends);

    fs::path target = FDir / "srv/deep/er/file.bin";
    EXPECT_EQ(ReadAll(target), body);
    ASSERT_EQ(FNames.size(), 1u);
    EXPECT_EQ(FNames[0], "srv/deep/er/file.bin");
    EXPECT_EQ(FHostSeen, "srv:81");
    EXPECT_EQ(FSizeSeen, 3000);
    EXPECT_TRUE(FErrors.empty());
    ASSERT_EQ(FSaved.size(), 1u);
    const TSavedFile& s = FSaved[0];
    EXPECT_EQ(s.FinalPath, target.string());
    EXPECT_EQ(s.Host, "srv:81");
    EXPECT_EQ(s.Path, "/deep/er/file.bin?x=1");
    EXPECT_EQ(s.Status, 200);
    EXPECT_EQ(s.Len, 3000u);
    EXPECT_EQ(s.Offset, 0);
    EXPECT_EQ(s.Endpoints.ClientPort, 1234);
    EXPECT_EQ(IPToStr(s.Endpoints.ServerIP), "127.0.0.2");
    EXPECT_TRUE(s.Error.empty());
    EXPECT_EQ(FSavedData[0], body);
}

TEST_F(SaveFileTest, EncodedBodyStoredAsItCameUnderItsCodingsExtension)
{
    // Not decoded here (no decoded copies asked for), yet never under the URL's own name.
    std::string body = "\x1f\x8b\x08\0compressed\0bytes"s;
    TResponseHead gzip = Status(200);
    gzip.Coding = TContentCoding::Gzip;
    Save("/a.tar.gz", body, gzip);
    EXPECT_EQ(ReadAll(FDir / "srv/a.tar.gz.gz"), body);
    EXPECT_FALSE(fs::exists(FDir / "srv/a.tar.gz"));
}

TEST_F(SaveFileTest, Status200ReplacesExistingFile)
{
    fs::path target = FDir / "srv/a.bin";
    WriteAll(target, Pattern(5000, 'x'));
    std::string body = Pattern(10, 'b');
    Save("/a.bin", body, Status(200));
    EXPECT_EQ(ReadAll(target), body);
    EXPECT_TRUE(FErrors.empty());
}

struct TRangeCase {
    int64_t ExistingSize; // -1: no file
    // A part that starts beyond the end of its file (or without a file) waits for the bytes
    // before it, and leaves the file as it was until then.
    bool Waits() const { return ExistingSize < 100; }
    std::string Expected(const std::string& existing, const std::string& body) const
    {
        if (Waits())
            return existing;
        std::string r = existing.substr(0, 100) + body;
        if (r.size() < existing.size())
            r += existing.substr(r.size());
        return r;
    }
};

TEST_F(SaveFileTest, PartialContentAtRangeStart)
{
    const std::vector<TRangeCase> cases = {{99}, {100}, {500}, {-1}};
    int n = 0;
    for (const TRangeCase& c : cases) {
        SCOPED_TRACE("existing size " + std::to_string(c.ExistingSize));
        std::string name = "/r" + std::to_string(n++) + ".bin";
        fs::path target = FDir / ("srv" + name);
        std::string existing;
        if (c.ExistingSize >= 0) {
            existing = Pattern(static_cast<size_t>(c.ExistingSize), 'e');
            WriteAll(target, existing);
        }
        std::string body = Pattern(150, 'B');
        FSaved.clear();
        Save(name, body, Status(206), 100);

        EXPECT_EQ(ReadAll(target), c.Expected(existing, body));
        EXPECT_EQ(fs::exists(target), c.ExistingSize >= 0);
        EXPECT_TRUE(FErrors.empty());
        if (c.Waits()) {
            EXPECT_TRUE(FSaved.empty()) << "reported when placed or at the run's end";
        } else {
            ASSERT_EQ(FSaved.size(), 1u);
            EXPECT_TRUE(FSaved[0].Error.empty());
            EXPECT_EQ(FSaved[0].Offset, 100);
            EXPECT_FALSE(FSaved[0].KeptApart);
        }
    }
    // 100 + 150 grows to 250; 500 keeps its length.
    EXPECT_EQ(fs::file_size(FDir / "srv/r1.bin"), 250u);
    EXPECT_EQ(fs::file_size(FDir / "srv/r2.bin"), 500u);
    // The run ends: the two parts that never fitted are kept beside their files, never
    // written into them.
    FSaved.clear();
    FHttp.Bodies.Finish();
    ASSERT_EQ(FSaved.size(), 2u);
    for (const TSavedFile& s : FSaved) {
        EXPECT_TRUE(s.Error.empty());
        EXPECT_EQ(s.Offset, 100);
        EXPECT_TRUE(s.KeptApart);
        EXPECT_EQ(ReadAll(s.FinalPath), Pattern(150, 'B'));
    }
    EXPECT_EQ(FSaved[0].FinalPath, (FDir / "srv/r0.bin.part-100-249").string());
    EXPECT_EQ(FSaved[1].FinalPath, (FDir / "srv/r3.bin.part-100-249").string());
    EXPECT_EQ(ReadAll(FDir / "srv/r0.bin"), Pattern(99, 'e'));
    EXPECT_FALSE(fs::exists(FDir / "srv/r3.bin"));
}

TEST_F(SaveFileTest, PartialContentWith64BitRangeStart)
{
    // A 64-bit range start larger than the file must not wrap into a small offset.
    fs::path target = FDir / "srv/big.bin";
    std::string existing = Pattern(300, 'q');
    WriteAll(target, existing);
    Save("/big.bin", Pattern(50, 'Z'), Status(206), (int64_t(1) << 32) + 100);
    EXPECT_EQ(ReadAll(target), existing);
    FHttp.Bodies.Finish();
    ASSERT_EQ(FSaved.size(), 1u);
    EXPECT_EQ(FSaved[0].Offset, (int64_t(1) << 32) + 100);
    EXPECT_TRUE(FSaved[0].Error.empty());
    EXPECT_EQ(FSaved[0].FinalPath, target.string() + ".part-4294967396-4294967445");
    EXPECT_EQ(ReadAll(target), existing);
}

TEST_F(SaveFileTest, EmptyFinalPathWritesAndReportsNothing)
{
    FReturnEmpty = true;
    Save("/a.htm", "hello", Status(200));
    EXPECT_EQ(FNames.size(), 1u);
    EXPECT_TRUE(fs::is_empty(FDir));
    EXPECT_TRUE(FErrors.empty());
    EXPECT_TRUE(FSaved.empty());
}

TEST_F(SaveFileTest, UncreatableDirectoryReportsCannotCreate)
{
    // "srv" exists as a file, so the directory srv/sub cannot be made.
    WriteAll(FDir / "srv", "in the way");
    Save("/sub/a.htm", "hello", Status(200));
    std::string final = (FDir / "srv/sub/a.htm").string();
    ASSERT_EQ(FErrors.size(), 1u);
    EXPECT_EQ(FErrors[0], "Cannot create " + final);
    EXPECT_EQ(ReadAll(FDir / "srv"), "in the way");
    ASSERT_EQ(FSaved.size(), 1u);
    EXPECT_EQ(FSaved[0].FinalPath, final);
    EXPECT_FALSE(FSaved[0].Error.empty());
}

TEST_F(SaveFileTest, UncreatableFileReportsCannotCreate)
{
    // The target name is an existing directory, for a full and a partial response.
    fs::create_directories(FDir / "srv/a.htm");
    for (int status : {200, 206}) {
        FErrors.clear();
        Save("/a.htm", "hello", Status(status));
        ASSERT_EQ(FErrors.size(), 1u) << status;
        EXPECT_EQ(FErrors[0], "Cannot create " + (FDir / "srv/a.htm").string());
    }
}

TEST_F(SaveFileTest, EmptyBodyIsAnEmptyFileWhereABodyCouldBe)
{
    // An empty script or style sheet is part of the page; a HEAD, a 204, a 205, a 304 and a
    // range part say by themselves that no body comes.
    FHttp.Bodies.Decode = true;
    const struct {
        int32_t Status;
        std::string Method;
        TContentCoding Coding;
        bool File;
    } cases[] = {
        {200, "GET", TContentCoding::None, true},
        {500, "GET", TContentCoding::None, true},
        {200, "POST", TContentCoding::None, true},
        {200, "GET", TContentCoding::Gzip, true}, // nothing to decode: the URL's own name
        {200, "HEAD", TContentCoding::None, false},
        {204, "GET", TContentCoding::None, false},
        {205, "GET", TContentCoding::None, false},
        {206, "GET", TContentCoding::None, false},
        {304, "GET", TContentCoding::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Status) + " " + c.Method + " " + ContentCodingName(c.Coding));
        FSaved.clear();
        TExchange exchange;
        exchange.FHost = "srv:81";
        exchange.FPath = "/empty-" + std::to_string(c.Status) + c.Method + ContentCodingName(c.Coding) + ".js";
        exchange.FMethod = c.Method;
        exchange.FRequestSeen = true;
        TResponseHead head = Status(c.Status);
        head.Coding = c.Coding;
        TBodyWriter writer(FHttp.Bodies);
        TResponseSaver(FHttp, {}).Save(exchange, head, writer);
        if (!c.File) {
            EXPECT_TRUE(FSaved.empty());
            continue;
        }
        ASSERT_EQ(FSaved.size(), 1u);
        EXPECT_EQ(FSaved[0].Len, 0u);
        EXPECT_TRUE(FSaved[0].Error.empty() && FSaved[0].DecodedPath.empty() && FSaved[0].DecodeError.empty());
        ASSERT_TRUE(fs::exists(FSaved[0].FinalPath)) << FSaved[0].FinalPath;
        EXPECT_EQ(fs::file_size(FSaved[0].FinalPath), 0u);
        EXPECT_EQ(fs::path(FSaved[0].FinalPath).filename().string(), fs::path(exchange.FPath).filename().string());
    }
    // Only the files above: no part file or decoded copy left.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(FDir))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 4u);
}

TEST_F(SaveFileTest, NoEventsAssignedWritesRelativeToCurrentDirectory)
{
    THttpRun bare;
    TExchange exchange;
    exchange.FHost = "srv";
    exchange.FPath = "/x.txt";
    exchange.FRequestSeen = true;
    TBodyWriter writer(bare.Bodies);
    writer.Append(reinterpret_cast<const uint8_t*>("data"), 4);
    fs::path old = fs::current_path();
    fs::current_path(FDir);
    TResponseSaver(bare, {}).Save(exchange, Status(200), writer);
    fs::current_path(old);
    EXPECT_EQ(ReadAll(FDir / "srv/x.txt"), "data");
    EXPECT_EQ(writer.Length(), 0u);
}

} // namespace
