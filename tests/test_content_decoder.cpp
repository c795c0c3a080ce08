// Streaming decoders of Content-Encoding, against the encoders Debian ships.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FrameBuilder.h"
#include "http/ContentDecoder.h"

namespace {

// Decodes data whole through the streaming interface, in reads of readSize bytes.
TDecodeResult Decode(const TContentCoding& coding, const std::string& data, std::string& decoded, size_t readSize,
                     uint64_t cap = uint64_t(1) << 40)
{
    size_t at = 0;
    return DecodeContent(
        coding,
        [&](uint8_t* out, size_t count) {
            size_t n = std::min({count, readSize, data.size() - at});
            data.copy(reinterpret_cast<char*>(out), n, at);
            at += n;
            return n;
        },
        [&](const uint8_t* in, size_t count) {
            decoded.append(reinterpret_cast<const char*>(in), count);
            return true;
        },
        cap, data.size());
}

} // namespace

// Decoded sizes around the decoder's 64 KiB pieces: a body that ends exactly where an
// output piece is full must end well too. Read in large and in tiny pieces.
TEST(ContentDecoder, EveryCodingDecodesByteExactAtPieceBoundaries)
{
    const std::string dir = MakeTempDir("decoder");
    struct TCoding {
        TContentCoding Coding;
        std::string Encoder; // reads "plain", writes stdout
    } codings[] = {
        {TContentCoding::Gzip, "python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.compress(open(\"plain\",\"rb\").read()))'"},
        {TContentCoding::Deflate, "python3 -c 'import zlib,sys; sys.stdout.buffer.write(zlib.compress(open(\"plain\",\"rb\").read()))'"},
        {TContentCoding::Brotli, "brotli -q 5 -c plain"},
        {TContentCoding::Zstd, "zstd -q -c plain"},
    };
    for (size_t size : {size_t(1), size_t(65536), size_t(65536 * 5), size_t(65536 * 5 + 1), size_t(65536 * 5 - 1)}) {
        std::string plain;
        for (size_t i = 0; plain.size() < size; ++i)
            plain += "line " + std::to_string(i * 7919 % 100003) + "\n";
        plain.resize(size);
        WriteWholeFile(dir + "/plain", plain);
        for (const TCoding& c : codings) {
            SCOPED_TRACE(std::string(ContentCodingName(c.Coding)) + " " + std::to_string(size));
            ASSERT_EQ(std::system(("cd " + dir + " && " + c.Encoder + " > encoded").c_str()), 0);
            const std::string encoded = ReadWholeFile(dir + "/encoded");
            for (size_t readSize : {size_t(1) << 20, size_t(7)}) {
                std::string decoded;
                TDecodeResult r = Decode(c.Coding, encoded, decoded, readSize);
                EXPECT_EQ(r.Error, "") << readSize;
                EXPECT_EQ(r.Decoded, plain.size());
                EXPECT_TRUE(decoded == plain) << readSize;
            }
            // The cap one byte below the decoded size stops it, and nothing past the cap is
            // handed on.
            std::string capped;
            TDecodeResult r = Decode(c.Coding, encoded, capped, 1 << 20, plain.size() - 1);
            EXPECT_TRUE(r.CapReached);
            EXPECT_LE(capped.size(), plain.size() - 1);
        }
    }
}

// What a Content-Encoding value names, as servers write it. The name of a coding goes into
// the index and is read back from there: it must give the same coding again.
TEST(ContentDecoder, CodingNamesWithoutCaseBlanksOrIdentity)
{
    const struct {
        std::string Value, Name, Suffix;
    } cases[] = {
        {"gzip", "gzip", ".gz"},
        {"GZIP", "gzip", ".gz"},
        {" x-gzip\t", "gzip", ".gz"},
        {"Br", "br", ".br"},
        {"identity", "", ""},
        {"", "", ""},
        {" , identity,", "", ""},
        {"identity, zstd", "zstd", ".zst"},
        {"gzip,br", "gzip, br", ".gz.br"},
        {"deflate , , ZSTD", "deflate, zstd", ".deflate.zst"},
        {"gzip, Compress", "gzip, compress", ".gz.compress"},
        // A name not known is kept, but no separator or dot of it reaches a file name.
        {"x/../y", "x/../y", ".x____y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        const TContentCoding coding = ContentCodingOf(c.Value);
        EXPECT_EQ(ContentCodingName(coding), c.Name);
        EXPECT_EQ(CodedFileSuffix(coding), c.Suffix);
        EXPECT_EQ(coding == TContentCoding::None, c.Name.empty());
        EXPECT_TRUE(ContentCodingOf(ContentCodingName(coding)) == coding);
    }
    EXPECT_TRUE(ContentCodingOf("GZIP") == TContentCoding::Gzip);
    EXPECT_TRUE(ContentCodingOf(" br ") == TContentCoding::Brotli);
}

// "gzip, br" is gzip applied first: br is undone first. A stack that cannot be undone
// says which coding stops it, and nothing is handed on.
TEST(ContentDecoder, StackedCodingsAreUndoneFromTheLastApplied)
{
    const std::string dir = MakeTempDir("decoder-stack");
    std::string plain;
    for (size_t i = 0; plain.size() < 65536 * 5 + 1; ++i)
        plain += "entry " + std::to_string(i * 7919 % 100003) + "\n";
    WriteWholeFile(dir + "/plain", plain);
    ASSERT_EQ(std::system(("cd " + dir + " && gzip -n -c plain | brotli -c > gzip-br && "
                                         "zstd -q -c plain | gzip -n -c | gzip -n -c > zstd-gzip-gzip")
                              .c_str()),
              0);
    for (const auto& [value, file] : {std::pair<std::string, std::string>{"gzip, br", "gzip-br"},
                                      {"zstd, gzip, gzip", "zstd-gzip-gzip"}}) {
        const std::string encoded = ReadWholeFile(dir + "/" + file);
        for (size_t readSize : {size_t(1) << 20, size_t(7)}) {
            SCOPED_TRACE(value + " " + std::to_string(readSize));
            std::string decoded;
            TDecodeResult r = Decode(ContentCodingOf(value), encoded, decoded, readSize);
            EXPECT_EQ(r.Error, "");
            EXPECT_EQ(r.Decoded, plain.size());
            EXPECT_TRUE(decoded == plain);
        }
    }

    const struct {
        std::string Value, Error;
    } refused[] = {
        {"br, gzip", "not valid gzip data"}, // the order reversed
        {"gzip, foo, br", "the coding foo is not known"},
        {"gzip, gzip, gzip, gzip, br", "more than 4 codings in a row"},
    };
    const std::string encoded = ReadWholeFile(dir + "/gzip-br");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Value);
        std::string decoded;
        TDecodeResult r = Decode(ContentCodingOf(c.Value), encoded, decoded, 1 << 20);
        EXPECT_NE(r.Error.find(c.Error), std::string::npos) << r.Error;
        EXPECT_EQ(decoded, "");
        EXPECT_FALSE(r.CapReached);
    }
}

// A bomb stops at 1000 times the encoded size, or at 1 MiB for a tiny body, in any layer of
// a stack: 20 MB of empty gzip members in 2 KB of zstd decode to nothing, yet are stopped
// while the zstd layer grows.
TEST(ContentDecoder, BombsStopAtTheRatioInEveryLayer)
{
    const std::string dir = MakeTempDir("decoder-bomb");
    ASSERT_EQ(std::system(("cd " + dir + " && head -c 67108864 /dev/zero > zeros && zstd -q -c zeros > zeros.zst && "
                                         "brotli -q 6 -c zeros > zeros.br && rm zeros && python3 -c 'import gzip,sys; "
                                         "sys.stdout.buffer.write(gzip.compress(b\"\", mtime=0) * 1000000)' | "
                                         "zstd -q -c > empties.gz.zst")
                              .c_str()),
              0);
    const struct {
        std::string File, Coding;
        uint64_t Limit;    // 0: 1000 times the encoded size
        std::string Error; // what follows the encoded size in the reason
    } cases[] = {
        {"zeros.zst", "zstd", 0, "decoded size passes 1000 times the "},
        {"zeros.br", "br", DecodeRatioFloor, "decoded size passes 1048576 bytes, more than 1000 times the "},
        {"empties.gz.zst", "gzip, zstd", 0, "decoded size of the zstd layer passes 1000 times the "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string encoded = ReadWholeFile(dir + "/" + c.File);
        const uint64_t limit = c.Limit ? c.Limit : encoded.size() * MaxDecodeRatio;
        ASSERT_LT(limit, 32u << 20) << "a bomb far beyond its limit";
        std::string decoded;
        TDecodeResult r = Decode(ContentCodingOf(c.Coding), encoded, decoded, 1 << 20);
        EXPECT_TRUE(r.CapReached);
        EXPECT_EQ(r.Error, c.Error + std::to_string(encoded.size()) + " encoded bytes");
        EXPECT_LE(decoded.size(), limit);
        if (c.Coding == "gzip, zstd")
            EXPECT_EQ(decoded, "");
        else
            EXPECT_GT(decoded.size(), limit - 65536) << "stops at the limit, not long before";
        EXPECT_EQ(r.Decoded, decoded.size());
    }
}
