#include "http/ContentDecoder.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#if KESTRUP_HAVE_ZLIB
#include <zlib.h>
#endif
#if KESTRUP_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#if KESTRUP_HAVE_ZSTD
#include <zstd.h>
#endif

namespace {

// Big enough that the libraries work in long runs, small enough that memory stays flat.
constexpr size_t PieceBytes = 64 * 1024;

// zstd frames may ask for a window of up to 2^windowLog bytes; HTTP's zstd coding keeps
// to 8 MiB, and a larger one would let a body claim memory at will.
constexpr int ZstdWindowLogMax = 23;

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The decoded side shared by the codings: counts, keeps to the cap, hands bytes on.
class TOutput {
public:
    TOutput(const TDecodedWriter& write, uint64_t cap, TDecodeResult& result)
        : FWrite(write), FCap(cap), FResult(result)
    {
    }
    // False when decoding must stop (the reason is in the result).
    bool Put(const uint8_t* data, size_t count)
    {
        if (count == 0)
            return true;
        if (FResult.Decoded + count > FCap) {
            FResult.CapReached = true;
            FResult.Error = "decoded size passes the cap of " + std::to_string(FCap) + " bytes";
            return false;
        }
        if (!FWrite(data, count)) {
            FResult.Error = "the decoded file could not be written";
            return false;
        }
        FResult.Decoded += count;
        return true;
    }

private:
    const TDecodedWriter& FWrite;
    uint64_t FCap;
    TDecodeResult& FResult;
};

const char* const EndsEarly = "the encoded data ends before its end";
const char* const BytesAfterEnd = "bytes follow the end of the encoded data";

#if KESTRUP_HAVE_ZLIB
// gzip (one member or several in a row) and deflate (zlib-wrapped, or raw as some servers
// send it).
void DecodeZlib(TContentCoding coding, const TEncodedReader& read, TOutput& out, TDecodeResult& result)
{
    std::vector<uint8_t> in(PieceBytes), buffer(PieceBytes);
    z_stream z{};
    size_t got = read(in.data(), in.size());
    if (got == 0) {
        result.Error = EndsEarly;
        return;
    }
    int windowBits = 15 + 16; // gzip
    if (coding == TContentCoding::Deflate) {
        // A zlib header: compression method 8 and a check that divides by 31.
        const bool wrapped = got >= 2 && (in[0] & 0x0f) == 8 && ((in[0] << 8) | in[1]) % 31 == 0;
        windowBits = wrapped ? 15 : -15;
    }
    if (inflateInit2(&z, windowBits) != Z_OK) {
        result.Error = "zlib cannot start";
        return;
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&z, inflateEnd);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    bool ended = false;
    bool full = false; // the last call filled the output: more may come without new input
    for (;;) {
        if (z.avail_in == 0 && !ended && !full) {
            got = read(in.data(), in.size());
            if (got == 0) {
                result.Error = EndsEarly;
                return;
            }
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(got);
        }
        if (ended) {
            // After a gzip member another may follow; anything else is not the body's.
            if (z.avail_in == 0) {
                got = read(in.data(), in.size());
                if (got == 0)
                    return;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(got);
            }
            if (coding != TContentCoding::Gzip || z.next_in[0] != 0x1f) {
                result.Error = BytesAfterEnd;
                return;
            }
            inflateReset(&z);
            ended = false;
        }
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        full = z.avail_out == 0;
        if (!out.Put(buffer.data(), buffer.size() - z.avail_out))
            return;
        if (rc == Z_STREAM_END) {
            ended = true;
            continue;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && !full)
            continue; // wants more input
        if (rc != Z_OK) {
            result.Error = std::string("not valid ") + ContentCodingName(coding) + " data (zlib: " +
                           (z.msg ? z.msg : "error " + std::to_string(rc)) + ")";
            return;
        }
    }
}
#endif

#if KESTRUP_HAVE_BROTLI
void DecodeBrotli(const TEncodedReader& read, TOutput& out, TDecodeResult& result)
{
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) {
        result.Error = "brotli cannot start";
        return;
    }
    std::vector<uint8_t> in(PieceBytes), buffer(PieceBytes);
    size_t availIn = 0;
    const uint8_t* nextIn = in.data();
    for (;;) {
        if (availIn == 0) {
            availIn = read(in.data(), in.size());
            nextIn = in.data();
            if (availIn == 0) {
                result.Error = EndsEarly;
                return;
            }
        }
        BrotliDecoderResult rc;
        do {
            size_t availOut = buffer.size();
            uint8_t* nextOut = buffer.data();
            rc = BrotliDecoderDecompressStream(state.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
            if (!out.Put(buffer.data(), buffer.size() - availOut))
                return;
        } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            if (availIn > 0 || read(in.data(), in.size()) > 0)
                result.Error = BytesAfterEnd;
            return;
        }
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
            result.Error = std::string("not valid br data (brotli: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())) + ")";
            return;
        }
    }
}
#endif

#if KESTRUP_HAVE_ZSTD
void DecodeZstd(const TEncodedReader& read, TOutput& out, TDecodeResult& result)
{
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx || ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, ZstdWindowLogMax))) {
        result.Error = "zstd cannot start";
        return;
    }
    std::vector<uint8_t> in(PieceBytes), buffer(PieceBytes);
    ZSTD_inBuffer input{in.data(), 0, 0};
    size_t pending = 1; // ZSTD_decompressStream's hint: 0 once a frame is whole
    bool any = false;
    bool full = false; // the last call filled the output: more may come without new input
    for (;;) {
        if (input.pos == input.size && !full) {
            input.size = read(in.data(), in.size());
            input.pos = 0;
            if (input.size == 0) {
                // Frames may follow each other; the body ends well only between two.
                if (!any || pending != 0)
                    result.Error = EndsEarly;
                return;
            }
            any = true;
        }
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const size_t consumed = input.pos;
        const size_t rc = ZSTD_decompressStream(ctx.get(), &output, &input);
        full = output.pos == output.size;
        if (ZSTD_isError(rc)) {
            result.Error = std::string("not valid zstd data (zstd: ") + ZSTD_getErrorName(rc) + ")";
            return;
        }
        // A call that neither took nor gave a byte after a frame's end only asks for the
        // next frame's header: the frame it ended stays whole.
        if (rc == 0 || input.pos > consumed || output.pos > 0)
            pending = rc;
        if (!out.Put(buffer.data(), output.pos))
            return;
    }
}
#endif

} // namespace

TContentCoding ContentCodingOf(std::string_view value)
{
    const std::string v = Lower(value);
    if (v == "gzip" || v == "x-gzip")
        return TContentCoding::Gzip;
    if (v == "deflate")
        return TContentCoding::Deflate;
    if (v == "br")
        return TContentCoding::Brotli;
    if (v == "zstd")
        return TContentCoding::Zstd;
    return TContentCoding::None;
}

const char* ContentCodingName(TContentCoding coding)
{
    switch (coding) {
    case TContentCoding::Gzip:
        return "gzip";
    case TContentCoding::Deflate:
        return "deflate";
    case TContentCoding::Brotli:
        return "br";
    case TContentCoding::Zstd:
        return "zstd";
    case TContentCoding::None:
        break;
    }
    return "";
}

const char* CodedFileSuffix(TContentCoding coding)
{
    switch (coding) {
    case TContentCoding::Gzip:
        return ".gz";
    case TContentCoding::Deflate:
        return ".deflate";
    case TContentCoding::Brotli:
        return ".br";
    case TContentCoding::Zstd:
        return ".zst";
    case TContentCoding::None:
        break;
    }
    return "";
}

bool ContentCodingAvailable(TContentCoding coding)
{
    switch (coding) {
    case TContentCoding::Gzip:
    case TContentCoding::Deflate:
        return KESTRUP_HAVE_ZLIB;
    case TContentCoding::Brotli:
        return KESTRUP_HAVE_BROTLI;
    case TContentCoding::Zstd:
        return KESTRUP_HAVE_ZSTD;
    case TContentCoding::None:
        break;
    }
    return false;
}

TDecodeResult DecodeContent(TContentCoding coding, const TEncodedReader& read, const TDecodedWriter& write,
                            uint64_t cap)
{
    TDecodeResult result;
    TOutput out(write, cap, result);
    if (!ContentCodingAvailable(coding)) {
        result.Error = std::string("this build cannot decode ") +
                       (coding == TContentCoding::None ? "it" : ContentCodingName(coding));
        return result;
    }
    switch (coding) {
#if KESTRUP_HAVE_ZLIB
    case TContentCoding::Gzip:
    case TContentCoding::Deflate:
        DecodeZlib(coding, read, out, result);
        break;
#endif
#if KESTRUP_HAVE_BROTLI
    case TContentCoding::Brotli:
        DecodeBrotli(read, out, result);
        break;
#endif
#if KESTRUP_HAVE_ZSTD
    case TContentCoding::Zstd:
        DecodeZstd(read, out, result);
        break;
#endif
    default:
        break;
    }
    return result;
}
