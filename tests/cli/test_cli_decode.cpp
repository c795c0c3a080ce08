// kestrup-cli --decode on crafted captures: decompression bombs, stacked and oddly written
// codings, and a disk too small for the decoded copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "FrameBuilder.h"
#include "Process.h"
#include "cli/CliProcess.h"
#include "cli/Index.h"

namespace {

// Responses to GETs on srv, one connection each, written as a capture file.
class TDecodeCapture {
public:
    void Add(const std::string& target, const std::string& coding, const std::string& body)
    {
        TTcpTalk t;
        t.Client.SrcPort = FPort++;
        Frame(t.Syn());
        Frame(t.FromClient("GET " + target + " HTTP/1.1\r\nHost: srv\r\n\r\n"));
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding +
                                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        uint32_t seq = t.ServerSeq;
        for (size_t at = 0; at < response.size(); at += 1400) {
            const std::string part = response.substr(at, 1400);
            Frame(t.FromServer(part, seq, at + 1400 >= response.size() ? 0x19 : 0x18));
            seq += static_cast<uint32_t>(part.size());
        }
    }
    std::string Write(const std::string& fileName) const
    {
        WritePcapFile(fileName, FRecords);
        return fileName;
    }

private:
    void Frame(const TFrameSpec& spec) { FRecords.push_back({1700000000, static_cast<int32_t>(FRecords.size()), BuildFrame(spec)}); }

    std::vector<TPcapRecord> FRecords;
    uint16_t FPort = 42000;
};

// Runs a shell command in dir that must succeed (the encoders).
void ShellIn(const std::string& dir, const std::string& command)
{
    ASSERT_EQ(std::system(("cd " + dir + " && " + command).c_str()), 0) << command;
}

std::string Sha256Of(const std::string& bytes)
{
    return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The index lines by request path.
std::map<std::string, nlohmann::json> IndexByPath(const std::string& fileName)
{
    std::map<std::string, nlohmann::json> lines;
    std::istringstream in(ReadWholeFile(fileName));
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        lines[j.at("path")] = j;
    }
    return lines;
}

std::set<std::string> NamesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    names.erase(".kestrup-parts");
    return names;
}

// Text that compresses about twentyfold.
std::string Lines(size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "line %06d: the quick brown fox jumps over the lazy dog\n", i);
        text += line;
    }
    text.resize(size);
    return text;
}

// The body that was not decoded: kept byte for byte, named in the index and on stderr.
void ExpectNotDecoded(const TCliResult& r, const nlohmann::json& line, const std::string& rawFile,
                      const std::string& raw, const std::string& encoding, const std::string& why)
{
    EXPECT_EQ(ReadWholeFile(rawFile), raw) << "the body as it came";
    EXPECT_EQ(line.value("file", ""), rawFile);
    EXPECT_EQ(line.value("sha256", ""), Sha256Of(raw));
    EXPECT_EQ(line.value("encoding", ""), encoding);
    EXPECT_FALSE(line.contains("decoded_file")) << line.dump();
    EXPECT_EQ(line.value("decode_error", ""), why) << line.dump();
    EXPECT_NE(r.Err.find(rawFile + ": not decoded (" + encoding + "), kept as it came: " + why), std::string::npos)
        << r.Err;
}

} // namespace

// Bombs far below the default cap of 1 GiB stop at 1000 times their size; what was decoded
// of them is removed, the bodies as they came are kept, and an ordinary body of the same
// run is decoded.
TEST(CliDecode, BombsStopAtTheRatioAndKeepTheBodyAsItCame)
{
    const std::string dir = MakeTempDir("cli-decode-bomb");
    // 64 MiB of zeros: about 12 KB in brotli's fastest mode, 2 KB in zstd.
    ShellIn(dir, "head -c 67108864 /dev/zero > zeros && brotli -q 1 -c zeros > bomb.br && zstd -q -c zeros > bomb.zst"
                 " && rm zeros");
    const std::string br = ReadWholeFile(dir + "/bomb.br"), zst = ReadWholeFile(dir + "/bomb.zst");
    ASSERT_GT(br.size(), 1100u) << "large enough that the ratio, not the 1 MiB floor, stops it";
    ASSERT_GT(zst.size(), 1100u);
    const std::string text = Lines(300000);
    WriteWholeFile(dir + "/text", text);
    ShellIn(dir, "gzip -n -c text > text.gz");

    TDecodeCapture capture;
    capture.Add("/bomb.bin", "br", br);
    capture.Add("/bomb2.bin", "zstd", zst);
    capture.Add("/text.txt", "gzip", ReadWholeFile(dir + "/text.gz"));
    const std::string out = dir + "/out";
    TCliResult r = RunCli({"-r", capture.Write(dir + "/bombs.pcap"), "-o", out, "--decode", "--index", dir + "/idx"});
    ASSERT_EQ(r.Status, 0) << r.Err;

    auto lines = IndexByPath(dir + "/idx");
    ExpectNotDecoded(r, lines["/bomb.bin"], out + "/srv_bomb.bin.br", br, "br",
                     "decoded size passes 1000 times the " + std::to_string(br.size()) + " encoded bytes");
    ExpectNotDecoded(r, lines["/bomb2.bin"], out + "/srv_bomb2.bin.zst", zst, "zstd",
                     "decoded size passes 1000 times the " + std::to_string(zst.size()) + " encoded bytes");
    EXPECT_EQ(ReadWholeFile(out + "/srv_text.txt"), text);
    EXPECT_EQ(lines["/text.txt"].value("decoded_sha256", ""), Sha256Of(text));
    const std::set<std::string> expected = {"srv_bomb.bin.br", "srv_bomb2.bin.zst", "srv_text.txt.gz", "srv_text.txt"};
    EXPECT_EQ(NamesIn(out), expected) << "nothing of the given-up copies is left";
}

// Content-Encoding as servers write it: several codings (undone from the last applied),
// names in any case, blanks and identity entries. A coding not known, alone or in a stack,
// is named as not decoded rather than saved still encoded under the URL's own name.
TEST(CliDecode, StackedCodingsAndNamesWithoutCase)
{
    const std::string dir = MakeTempDir("cli-decode-stack");
    const std::string text = Lines(200000);
    WriteWholeFile(dir + "/text", text);
    const std::map<std::string, std::string> encoder = {
        {"gzip", "gzip -n -c"},
        {"deflate", "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'"},
        {"br", "brotli -c"},
        {"zstd", "zstd -q -c"},
    };
    struct TCase {
        std::string Target;
        std::string Header;              // the Content-Encoding value sent
        std::vector<std::string> Applied; // the encoders, in order
        std::string Encoding;            // as the index gives it
        std::string Raw;                 // the body as it came
        std::string Why;                 // empty when it decodes to the text under the URL's name
    };
    const std::vector<TCase> cases = {
        {"/stack.bin", "gzip, br", {"gzip", "br"}, "gzip, br", "srv_stack.bin.gz.br", ""},
        {"/three.bin", "deflate,zstd , gzip", {"deflate", "zstd", "gzip"}, "deflate, zstd, gzip",
         "srv_three.bin.deflate.zst.gz", ""},
        // Coding names without case.
        {"/caps.bin", "GZIP", {"gzip"}, "gzip", "srv_caps.bin.gz", ""},
        {"/blanks.bin", "Br ,  identity  ", {"br"}, "br", "srv_blanks.bin.br", ""},
        {"/unknown.bin", "gzip, Compress", {"gzip"}, "gzip, compress", "srv_unknown.bin.gz.compress",
         "the coding compress is not known"},
        {"/alone.bin", "foo", {"gzip"}, "foo", "srv_alone.bin.foo", "the coding foo is not known"},
    };
    TDecodeCapture capture;
    std::vector<std::string> bodies;
    for (const TCase& c : cases) {
        std::string pipeline = "cat text";
        for (const std::string& step : c.Applied)
            pipeline += " | " + encoder.at(step);
        ShellIn(dir, pipeline + " > body");
        bodies.push_back(ReadWholeFile(dir + "/body"));
        capture.Add(c.Target, c.Header, bodies.back());
    }
    const std::string out = dir + "/out";
    TCliResult r = RunCli({"-r", capture.Write(dir + "/codings.pcap"), "-o", out, "--decode", "--index", dir + "/idx"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    auto lines = IndexByPath(dir + "/idx");
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Target);
        const nlohmann::json& line = lines[c.Target];
        const std::string decoded = out + "/srv_" + c.Target.substr(1);
        if (!c.Why.empty()) {
            ExpectNotDecoded(r, line, out + "/" + c.Raw, bodies[i], c.Encoding, c.Why);
            EXPECT_FALSE(std::filesystem::exists(decoded));
            continue;
        }
        EXPECT_EQ(ReadWholeFile(out + "/" + c.Raw), bodies[i]) << "the body as it came";
        EXPECT_EQ(line.value("encoding", ""), c.Encoding);
        EXPECT_EQ(ReadWholeFile(decoded), text);
        EXPECT_EQ(line.value("decoded_file", ""), decoded);
        EXPECT_EQ(line.value("decoded_sha256", ""), Sha256Of(text));
        EXPECT_FALSE(line.contains("decode_error")) << line.dump();
    }
}

// On a disk with room for the body as it came but not for its decoded copy, the copy is
// given up while the room the body needs is still free (never by running out of space), and
// the next body of the run still has room to be saved and decoded.
TEST(CliDecode, SmallDiskKeepsTheBodyAndGivesUpTheCopyBeforeItIsFull)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string dir = MakeTempDir("cli-decode-disk");
    const std::string big = Lines(12 << 20), small = Lines(100000);
    WriteWholeFile(dir + "/big", big);
    WriteWholeFile(dir + "/small", small);
    ShellIn(dir, "gzip -n -c big > big.gz && gzip -n -c small > small.gz && rm big");
    const std::string bigGz = ReadWholeFile(dir + "/big.gz");

    const std::string out = dir + "/out";
    std::filesystem::create_directories(out);
    ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=6m", "kestrup-test", out}), 0);
    struct TUnmount {
        std::string Dir;
        ~TUnmount() { RunCommand({"umount", "-l", Dir}); }
    } unmount{out};

    TDecodeCapture capture;
    capture.Add("/big.txt", "gzip", bigGz);
    capture.Add("/small.txt", "gzip", ReadWholeFile(dir + "/small.gz"));
    TCliResult r = RunCli({"-r", capture.Write(dir + "/disk.pcap"), "-o", out, "--decode", "--index", dir + "/idx"});
    ASSERT_EQ(r.Status, 0) << r.Err;

    auto lines = IndexByPath(dir + "/idx");
    const nlohmann::json& line = lines["/big.txt"];
    const std::string why = line.value("decode_error", "");
    EXPECT_EQ(why.rfind("stopped before the disk is full: ", 0), 0u) << why;
    EXPECT_NE(why.find("the body as it came may need " + std::to_string(bigGz.size())), std::string::npos) << why;
    EXPECT_EQ(r.Err.find("No space left"), std::string::npos) << r.Err;
    ExpectNotDecoded(r, line, out + "/srv_big.txt.gz", bigGz, "gzip", why);
    EXPECT_FALSE(line.contains("error")) << line.dump();
    EXPECT_EQ(ReadWholeFile(out + "/srv_small.txt"), small);
    const std::set<std::string> expected = {"srv_big.txt.gz", "srv_small.txt.gz", "srv_small.txt"};
    EXPECT_EQ(NamesIn(out), expected);
}
