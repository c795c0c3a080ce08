#pragma once
// Decoding of Content-Encoding (gzip, deflate, br, zstd) as a stream: the encoded bytes are
// read piece by piece and the decoded ones handed on piece by piece, so a body of any size
// is decoded in a few fixed buffers. Each coding is there when its library was found when
// the program was built.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One coding of a Content-Encoding value.
enum class TCodingStep : uint8_t { Gzip, Deflate, Brotli, Zstd, Unknown };

// A body's Content-Encoding: its codings in the order the server applied them, "identity"
// left out. None is a body as it is. A coding not known keeps its name, so that a body sent
// in it can be named as not decoded.
struct TContentCoding {
    struct TStep {
        TCodingStep Kind = TCodingStep::Unknown;
        std::string Name; // of an Unknown one, in lower case; empty for the others
        bool operator==(const TStep&) const = default;
    };
    std::vector<TStep> Steps;
    bool operator==(const TContentCoding&) const = default;

    static const TContentCoding None, Gzip, Deflate, Brotli, Zstd;
};

// The codings a Content-Encoding value names, in order: a list separated by commas, each
// name without case and with the blanks around it ignored ("GZIP , br").
TContentCoding ContentCodingOf(std::string_view value);
// The value again with each name as this program writes it: "gzip", "gzip, br"; "" for None.
std::string ContentCodingName(const TContentCoding& coding);
// What a still-encoded body's file name ends with when its decoded copy takes the URL's own
// name, one suffix per coding in the order applied: ".gz", ".deflate", ".br", ".zst",
// ".gz.br"; a coding not known adds its name, made safe for a file name.
std::string CodedFileSuffix(const TContentCoding& coding);

// Decoded bytes above this are not written unless the front end gives another cap: a small
// body that decodes to gigabytes (a decompression bomb) stops here.
constexpr uint64_t DefaultDecodedBytesCap = uint64_t(1) << 30;
// A bomb is stopped far earlier by its ratio: a decoded copy (and every layer on the way to
// it) may not grow past this many times the encoded body. Real data stays well below; a
// body of a few hundred bytes still decodes up to DecodeRatioFloor, which harms nobody.
constexpr uint64_t MaxDecodeRatio = 1000;
constexpr uint64_t DecodeRatioFloor = uint64_t(1) << 20;
// Each coding of a stack holds a decoder (a brotli window is up to 16 MiB): a longer stack
// is not decoded.
constexpr size_t MaxStackedCodings = 4;

// Reads up to count encoded bytes into data; 0 at the end. Raises on a read failure.
using TEncodedReader = std::function<size_t(uint8_t* data, size_t count)>;
// Takes decoded bytes; false stops the decoding (the receiver could not keep them).
using TDecodedWriter = std::function<bool(const uint8_t* data, size_t count)>;

struct TDecodeResult {
    uint64_t Decoded = 0;    // bytes handed to the writer
    bool CapReached = false; // stopped by the cap or by the ratio
    std::string Error;       // empty when the whole body decoded and nothing followed its end
};

// Decodes everything read through read, undoing coding's codings from the last applied to
// the first, and hands the result to write: at most cap bytes, and no layer more than
// MaxDecodeRatio times encodedBytes (the whole body's length). Stops with Error set at the
// first fault: a coding not known or not built, data that is not of its coding, an end
// that never comes, bytes after the end, a limit passed, or a writer that refuses.
TDecodeResult DecodeContent(const TContentCoding& coding, const TEncodedReader& read, const TDecodedWriter& write,
                            uint64_t cap, uint64_t encodedBytes);
