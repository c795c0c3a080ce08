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

enum class TContentCoding { None, Gzip, Deflate, Brotli, Zstd };

// The coding a Content-Encoding value names; None for identity, for a coding not listed
// and for several codings in a row (they are not undone).
TContentCoding ContentCodingOf(std::string_view value);
// "gzip", "deflate", "br", "zstd"; "" for None.
const char* ContentCodingName(TContentCoding coding);
// What a still-encoded body's file name ends with when its decoded copy takes the URL's own
// name: ".gz", ".deflate", ".br", ".zst".
const char* CodedFileSuffix(TContentCoding coding);
// The program was built with the library of this coding.
bool ContentCodingAvailable(TContentCoding coding);

// Decoded bytes above this are not written unless the front end gives another cap: a small
// body that decodes to gigabytes (a decompression bomb) stops here.
constexpr uint64_t DefaultDecodedBytesCap = uint64_t(1) << 30;

// Reads up to count encoded bytes into data; 0 at the end. Raises on a read failure.
using TEncodedReader = std::function<size_t(uint8_t* data, size_t count)>;
// Takes decoded bytes; false stops the decoding (the receiver could not keep them).
using TDecodedWriter = std::function<bool(const uint8_t* data, size_t count)>;

struct TDecodeResult {
    uint64_t Decoded = 0;  // bytes handed to the writer
    bool CapReached = false;
    std::string Error;     // empty when the whole body decoded and nothing followed its end
};

// Decodes everything read through read with coding, handing at most cap decoded bytes to
// write. Stops with Error set at the first fault: data that is not of the coding, an end
// that never comes, bytes after the end, the cap passed, or a writer that refuses.
TDecodeResult DecodeContent(TContentCoding coding, const TEncodedReader& read, const TDecodedWriter& write,
                            uint64_t cap);
