#include "http/ContentDecoder.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#if KESTRUP_HAVE_ZLIB
#include <zlib.h>
#endif
#if KESTRUP_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#if KESTRUP_HAVE_ZSTD
#include <zstd.h>
#endif

#include "http/HeaderText.h"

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

TContentCoding SingleCoding(TCodingStep kind)
{
    return TContentCoding{{TContentCoding::TStep{kind, {}}}};
}

std::string StepName(const TContentCoding::TStep& step)
{
    switch (step.Kind) {
    case TCodingStep::Gzip:
        return "gzip";
    case TCodingStep::Deflate:
        return "deflate";
    case TCodingStep::Brotli:
        return "br";
    case TCodingStep::Zstd:
        return "zstd";
    case TCodingStep::Unknown:
        break;
    }
    return step.Name;
}

bool StepBuilt(TCodingStep kind)
{
    switch (kind) {
    case TCodingStep::Gzip:
    case TCodingStep::Deflate:
        return KESTRUP_HAVE_ZLIB;
    case TCodingStep::Brotli:
        return KESTRUP_HAVE_BROTLI;
    case TCodingStep::Zstd:
        return KESTRUP_HAVE_ZSTD;
    case TCodingStep::Unknown:
        break;
    }
    return false;
}

const char* const EndsEarly = "the encoded data ends before its end";
const char* const BytesAfterEnd = "bytes follow the end of the encoded data";

// Where one layer's decoded bytes go: the next layer to undo, or the writer.
class TSink {
public:
    virtual ~TSink() = default;
    // False stops the decoding (the reason is in the result).
    virtual bool Put(const uint8_t* data, size_t count) = 0;
    // The bytes have ended; false when they did not end well.
    virtual bool End() = 0;
};

class TWriterSink : public TSink {
public:
    TWriterSink(const TDecodedWriter& write, TDecodeResult& result) : FWrite(write), FResult(result) {}
    bool Put(const uint8_t* data, size_t count) override
    {
        if (count == 0)
            return true;
        if (!FWrite(data, count)) {
            FResult.Error = "the decoded file could not be written";
            return false;
        }
        FResult.Decoded += count;
        return true;
    }
    bool End() override { return true; }

private:
    const TDecodedWriter& FWrite;
    TDecodeResult& FResult;
};

// Keeps what one layer decodes within the cap and the ratio, before it is handed on: a
// bomb costs no more than the limit, in time and on disk, whichever layer it hides in.
class TMeter : public TSink {
public:
    // layer: the coding just undone when more are to come; empty for the decoded copy.
    TMeter(TSink& next, uint64_t cap, uint64_t encodedBytes, std::string layer, TDecodeResult& result)
        : FNext(next), FCap(cap), FEncoded(encodedBytes), FLayer(std::move(layer)), FResult(result)
    {
        const bool huge = FEncoded > std::numeric_limits<uint64_t>::max() / MaxDecodeRatio;
        FRatioLimit = huge ? std::numeric_limits<uint64_t>::max() : std::max(FEncoded * MaxDecodeRatio, DecodeRatioFloor);
    }
    bool Put(const uint8_t* data, size_t count) override
    {
        if (FCount + count > std::min(FCap, FRatioLimit)) {
            FResult.CapReached = true;
            FResult.Error = Why();
            return false;
        }
        FCount += count;
        return FNext.Put(data, count);
    }
    bool End() override { return FNext.End(); }

private:
    std::string Why() const
    {
        std::string why = FLayer.empty() ? "decoded size" : "decoded size of the " + FLayer + " layer";
        if (FCap <= FRatioLimit)
            return why + " passes the cap of " + std::to_string(FCap) + " bytes";
        if (FRatioLimit == DecodeRatioFloor && FEncoded * MaxDecodeRatio < DecodeRatioFloor)
            why += " passes " + std::to_string(DecodeRatioFloor) + " bytes, more than";
        else
            why += " passes";
        return why + " " + std::to_string(MaxDecodeRatio) + " times the " + std::to_string(FEncoded) +
               " encoded bytes";
    }

    TSink& FNext;
    uint64_t FCap;
    uint64_t FEncoded;
    uint64_t FRatioLimit;
    std::string FLayer;
    TDecodeResult& FResult;
    uint64_t FCount = 0;
};

// One coding undone: takes its encoded bytes in pieces of any size, hands the decoded ones on.
class TLayer : public TSink {
public:
    TLayer(TSink& next, TDecodeResult& result) : FNext(next), FResult(result), FBuffer(PieceBytes) {}
    // False, with the reason in the result, when its library cannot start.
    virtual bool Start() { return true; }

protected:
    bool Fail(std::string why)
    {
        FResult.Error = std::move(why);
        return false;
    }

    TSink& FNext;
    TDecodeResult& FResult;
    std::vector<uint8_t> FBuffer;
};

#if KESTRUP_HAVE_ZLIB
// gzip (one member or several in a row) and deflate (zlib-wrapped, or raw as some servers
// send it).
class TZlibLayer : public TLayer {
public:
    TZlibLayer(TSink& next, TDecodeResult& result, bool gzip) : TLayer(next, result), FGzip(gzip) {}
    ~TZlibLayer() override
    {
        if (FStarted)
            inflateEnd(&FZ);
    }
    bool Put(const uint8_t* data, size_t count) override
    {
        if (count == 0)
            return true;
        if (!FStarted) {
            // Deflate's first two bytes say whether it is zlib-wrapped: they may come apart.
            if (!FGzip && FHead.size() + count < 2) {
                FHead.insert(FHead.end(), data, data + count);
                return true;
            }
            if (!Begin(data))
                return false;
            const std::vector<uint8_t> head = std::move(FHead);
            if (!head.empty() && !Feed(head.data(), head.size()))
                return false;
        }
        return Feed(data, count);
    }
    bool End() override
    {
        if (!FEnded)
            return Fail(EndsEarly);
        return FNext.End();
    }

private:
    bool Begin(const uint8_t* data)
    {
        int windowBits = 15 + 16; // gzip
        if (!FGzip) {
            uint8_t first[2];
            size_t n = 0;
            for (uint8_t b : FHead)
                first[n++] = b;
            for (size_t i = 0; n < 2; ++i)
                first[n++] = data[i];
            // A zlib header: compression method 8 and a check that divides by 31.
            const bool wrapped = (first[0] & 0x0f) == 8 && ((first[0] << 8) | first[1]) % 31 == 0;
            windowBits = wrapped ? 15 : -15;
        }
        if (inflateInit2(&FZ, windowBits) != Z_OK)
            return Fail("zlib cannot start");
        FStarted = true;
        return true;
    }
    bool Feed(const uint8_t* data, size_t count)
    {
        FZ.next_in = const_cast<Bytef*>(data);
        FZ.avail_in = static_cast<uInt>(count);
        for (;;) {
            if (FEnded) {
                // After a gzip member another may follow; anything else is not the body's.
                if (FZ.avail_in == 0)
                    return true;
                if (!FGzip || FZ.next_in[0] != 0x1f)
                    return Fail(BytesAfterEnd);
                inflateReset(&FZ);
                FEnded = false;
            }
            FZ.next_out = FBuffer.data();
            FZ.avail_out = static_cast<uInt>(FBuffer.size());
            const uInt before = FZ.avail_in;
            const int rc = inflate(&FZ, Z_NO_FLUSH);
            const size_t made = FBuffer.size() - FZ.avail_out;
            if (!FNext.Put(FBuffer.data(), made))
                return false;
            if (rc == Z_STREAM_END) {
                FEnded = true;
                continue;
            }
            if (rc == Z_BUF_ERROR && FZ.avail_in == 0)
                return true; // wants more input
            if (rc != Z_OK)
                return Fail(std::string("not valid ") + (FGzip ? "gzip" : "deflate") + " data (zlib: " +
                            (FZ.msg ? FZ.msg : "error " + std::to_string(rc)) + ")");
            // A full output may hold back more without new input; otherwise all is taken.
            if (FZ.avail_out != 0 && FZ.avail_in == 0)
                return true;
            if (made == 0 && FZ.avail_in == before)
                return Fail(std::string("zlib makes no progress in the ") + (FGzip ? "gzip" : "deflate") + " data");
        }
    }

    bool FGzip;
    z_stream FZ{};
    bool FStarted = false;
    bool FEnded = false; // a stream (gzip: a member) has ended
    std::vector<uint8_t> FHead;
};
#endif

#if KESTRUP_HAVE_BROTLI
class TBrotliLayer : public TLayer {
public:
    using TLayer::TLayer;
    bool Start() override
    {
        FState.reset(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
        return FState || Fail("brotli cannot start");
    }
    bool Put(const uint8_t* data, size_t count) override
    {
        if (count == 0)
            return true;
        if (FEnded)
            return Fail(BytesAfterEnd);
        size_t availIn = count;
        const uint8_t* nextIn = data;
        for (;;) {
            size_t availOut = FBuffer.size();
            uint8_t* nextOut = FBuffer.data();
            const BrotliDecoderResult rc =
                BrotliDecoderDecompressStream(FState.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
            if (!FNext.Put(FBuffer.data(), FBuffer.size() - availOut))
                return false;
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
                continue;
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
                return true;
            if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
                FEnded = true;
                return availIn == 0 || Fail(BytesAfterEnd);
            }
            return Fail(std::string("not valid br data (brotli: ") +
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(FState.get())) + ")");
        }
    }
    bool End() override
    {
        if (!FEnded)
            return Fail(EndsEarly);
        return FNext.End();
    }

private:
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> FState{nullptr, BrotliDecoderDestroyInstance};
    bool FEnded = false;
};
#endif

#if KESTRUP_HAVE_ZSTD
class TZstdLayer : public TLayer {
public:
    using TLayer::TLayer;
    bool Start() override
    {
        FCtx.reset(ZSTD_createDCtx());
        if (!FCtx || ZSTD_isError(ZSTD_DCtx_setParameter(FCtx.get(), ZSTD_d_windowLogMax, ZstdWindowLogMax)))
            return Fail("zstd cannot start");
        return true;
    }
    bool Put(const uint8_t* data, size_t count) override
    {
        if (count == 0)
            return true;
        FAny = true;
        ZSTD_inBuffer input{data, count, 0};
        for (;;) {
            ZSTD_outBuffer output{FBuffer.data(), FBuffer.size(), 0};
            const size_t consumed = input.pos;
            const size_t rc = ZSTD_decompressStream(FCtx.get(), &output, &input);
            if (ZSTD_isError(rc))
                return Fail(std::string("not valid zstd data (zstd: ") + ZSTD_getErrorName(rc) + ")");
            // A call that neither took nor gave a byte after a frame's end only asks for the
            // next frame's header: the frame it ended stays whole.
            if (rc == 0 || input.pos > consumed || output.pos > 0)
                FPending = rc;
            if (!FNext.Put(FBuffer.data(), output.pos))
                return false;
            // A full output may hold back more without new input.
            if (input.pos == input.size && output.pos < output.size)
                return true;
        }
    }
    bool End() override
    {
        // Frames may follow each other; the body ends well only between two.
        if (!FAny || FPending != 0)
            return Fail(EndsEarly);
        return FNext.End();
    }

private:
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> FCtx{nullptr, ZSTD_freeDCtx};
    size_t FPending = 1; // ZSTD_decompressStream's hint: 0 once a frame is whole
    bool FAny = false;
};
#endif

// The layer that undoes kind, started; nullptr with the reason in the result.
std::unique_ptr<TLayer> NewLayer(TCodingStep kind, [[maybe_unused]] TSink& next, TDecodeResult& result)
{
    std::unique_ptr<TLayer> layer;
    switch (kind) {
#if KESTRUP_HAVE_ZLIB
    case TCodingStep::Gzip:
    case TCodingStep::Deflate:
        layer = std::make_unique<TZlibLayer>(next, result, kind == TCodingStep::Gzip);
        break;
#endif
#if KESTRUP_HAVE_BROTLI
    case TCodingStep::Brotli:
        layer = std::make_unique<TBrotliLayer>(next, result);
        break;
#endif
#if KESTRUP_HAVE_ZSTD
    case TCodingStep::Zstd:
        layer = std::make_unique<TZstdLayer>(next, result);
        break;
#endif
    default:
        result.Error = "no decoder for this coding";
        return nullptr;
    }
    if (!layer->Start())
        return nullptr;
    return layer;
}

} // namespace

const TContentCoding TContentCoding::None{};
const TContentCoding TContentCoding::Gzip = SingleCoding(TCodingStep::Gzip);
const TContentCoding TContentCoding::Deflate = SingleCoding(TCodingStep::Deflate);
const TContentCoding TContentCoding::Brotli = SingleCoding(TCodingStep::Brotli);
const TContentCoding TContentCoding::Zstd = SingleCoding(TCodingStep::Zstd);

TContentCoding ContentCodingOf(std::string_view value)
{
    TContentCoding coding;
    for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        const std::string name = Lower(TrimBlanks(value.substr(start, comma - start)));
        start = comma + 1;
        // Empty list entries are allowed, and identity is no coding at all.
        if (name.empty() || name == "identity")
            continue;
        if (name == "gzip" || name == "x-gzip")
            coding.Steps.push_back({TCodingStep::Gzip, {}});
        else if (name == "deflate")
            coding.Steps.push_back({TCodingStep::Deflate, {}});
        else if (name == "br")
            coding.Steps.push_back({TCodingStep::Brotli, {}});
        else if (name == "zstd")
            coding.Steps.push_back({TCodingStep::Zstd, {}});
        else
            coding.Steps.push_back({TCodingStep::Unknown, name});
    }
    return coding;
}

std::string ContentCodingName(const TContentCoding& coding)
{
    std::string name;
    for (const TContentCoding::TStep& step : coding.Steps)
        name += (name.empty() ? "" : ", ") + StepName(step);
    return name;
}

std::string CodedFileSuffix(const TContentCoding& coding)
{
    std::string suffix;
    for (const TContentCoding::TStep& step : coding.Steps) {
        switch (step.Kind) {
        case TCodingStep::Gzip:
            suffix += ".gz";
            break;
        case TCodingStep::Deflate:
            suffix += ".deflate";
            break;
        case TCodingStep::Brotli:
            suffix += ".br";
            break;
        case TCodingStep::Zstd:
            suffix += ".zst";
            break;
        case TCodingStep::Unknown: {
            // The name comes from the network: letters, digits, "-" and "_" only, and short.
            std::string safe = step.Name.substr(0, 32);
            for (char& c : safe)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                    c = '_';
            suffix += "." + safe;
            break;
        }
        }
    }
    return suffix;
}

TDecodeResult DecodeContent(const TContentCoding& coding, const TEncodedReader& read, const TDecodedWriter& write,
                            uint64_t cap, uint64_t encodedBytes)
{
    TDecodeResult result;
    const std::vector<TContentCoding::TStep>& steps = coding.Steps;
    if (steps.empty()) {
        result.Error = "there is no coding to undo";
        return result;
    }
    for (const TContentCoding::TStep& step : steps) {
        if (step.Kind == TCodingStep::Unknown) {
            result.Error = "the coding " + step.Name + " is not known";
            return result;
        }
    }
    for (const TContentCoding::TStep& step : steps) {
        if (!StepBuilt(step.Kind)) {
            result.Error = "this build cannot decode " + StepName(step);
            return result;
        }
    }
    if (steps.size() > MaxStackedCodings) {
        result.Error = "more than " + std::to_string(MaxStackedCodings) + " codings in a row";
        return result;
    }

    // The coding applied first is undone last: the chain is built from the writer back to
    // the layer that takes the encoded bytes.
    TWriterSink writer(write, result);
    std::vector<std::unique_ptr<TSink>> chain;
    TSink* next = &writer;
    for (size_t i = 0; i < steps.size(); ++i) {
        chain.push_back(std::make_unique<TMeter>(*next, cap, encodedBytes, i == 0 ? "" : StepName(steps[i]), result));
        next = chain.back().get();
        std::unique_ptr<TLayer> layer = NewLayer(steps[i].Kind, *next, result);
        if (!layer)
            return result;
        next = layer.get();
        chain.push_back(std::move(layer));
    }
    std::vector<uint8_t> in(PieceBytes);
    for (size_t got; (got = read(in.data(), in.size())) > 0;)
        if (!next->Put(in.data(), got))
            return result;
    next->End();
    return result;
}
