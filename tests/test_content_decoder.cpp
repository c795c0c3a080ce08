// Streaming decoders of Content-Encoding, against the encoders Debian ships.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FrameBuilder.h"
#include "http/ContentDecoder.h"

namespace {

// Decodes data whole through the streaming interface, in reads of readSize bytes.
TDecodeResult Decode(TContentCoding coding, const std::string& data, std::string& decoded, size_t readSize,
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
        cap);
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
