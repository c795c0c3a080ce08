#include "http/ChunkDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/Bytes.h"

namespace {

enum class TLine { Complete, Cut, Malformed };

// Reads a response's chunk-size line at the front of Window: the line end of the data
// before (CR LF or a bare LF; the first line has none and may follow bytes below '0'), hex
// digits, blanks only before an extension from ';' that is ignored, CR LF. On Complete,
// Length is the line's length in Window and Size the chunk size.
TLine ReadResponseLine(const uint8_t* Window, int64_t Count, bool First, int64_t& Length, int64_t& Size)
{
    int64_t i = 0;
    if (First) {
        while (i < Count && Window[i] < '0')
            i++;
    } else {
        if (i < Count && Window[i] == '\r')
            ++i;
        else if (i < Count && Window[i] != '\n')
            return TLine::Malformed;
        if (i < Count && Window[i] != '\n')
            return TLine::Malformed;
        ++i;
    }
    uint64_t value = 0;
    int64_t digits = 0;
    for (int d; i < Count && (d = HexDigitValue(Window[i])) >= 0; i++, digits++) {
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 4))
            return TLine::Malformed;
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    if (i >= Count)
        return TLine::Cut;
    if (digits == 0)
        return TLine::Malformed;
    int64_t blanks = i;
    while (blanks < Count && (Window[blanks] == ' ' || Window[blanks] == '\t'))
        blanks++;
    if (blanks > i) {
        if (blanks >= Count)
            return TLine::Cut;
        if (Window[blanks] != ';')
            return TLine::Malformed;
        i = blanks;
    }
    if (Window[i] == ';') {
        while (i < Count && Window[i] != '\r' && Window[i] != '\n')
            i++;
        if (i >= Count)
            return TLine::Cut;
    }
    if (Window[i] == '\r' && ++i >= Count)
        return TLine::Cut;
    if (Window[i] != '\n')
        return TLine::Malformed;
    Length = i + 1;
    Size = static_cast<int64_t>(value);
    return TLine::Complete;
}

} // namespace

uint64_t TChunkDecoder::Take(const uint8_t* Data, uint64_t Length, const TDataEvent& OnData)
{
    uint64_t at = 0;
    while (at < Length) {
        switch (FState) {
        case TState::Size:
            at += TakeSizeLine(Data + at, Length - at);
            break;
        case TState::Extension:
            at += PassExtension(Data + at, Length - at);
            break;
        case TState::Data: {
            const uint64_t n = std::min(FChunkLen, Length - at);
            if (OnData)
                OnData(Data + at, n);
            at += n;
            FChunkLen -= n;
            if (FChunkLen == 0)
                FState = FGrammar == TGrammar::Request ? TState::DataEnd : TState::Size;
            break;
        }
        case TState::DataEnd:
            at += TakeDataEnd(Data + at, Length - at);
            break;
        case TState::Trailers:
            at += TakeTrailers(Data + at, Length - at);
            break;
        case TState::Ended:
            return at;
        case TState::Malformed:
            return Length;
        }
    }
    return FState == TState::Malformed ? Length : at;
}

uint64_t TChunkDecoder::TakeSizeLine(const uint8_t* Data, uint64_t Length)
{
    return FGrammar == TGrammar::Response ? TakeResponseSizeLine(Data, Length) : TakeRequestSizeLine(Data, Length);
}

uint64_t TChunkDecoder::TakeResponseSizeLine(const uint8_t* Data, uint64_t Length)
{
    const bool first = !FSizeRead;
    // The line is read through what was carried when the block before cut it.
    const int64_t carried = static_cast<int64_t>(FChunkCarry.size());
    const int64_t fresh = std::min<int64_t>(static_cast<int64_t>(Length), MaxResponseLine - carried);
    const uint8_t* window = Data;
    if (carried > 0) {
        FWindow.assign(FChunkCarry);
        FWindow.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(fresh));
        window = reinterpret_cast<const uint8_t*>(FWindow.data());
    }
    int64_t length = 0, size = 0;
    TLine line = ReadResponseLine(window, carried + fresh, first, length, size);
    if (line == TLine::Cut && carried + fresh >= static_cast<int64_t>(MaxResponseLine)) {
        FChunkCarry.clear();
        if (BeginLongExtension(window, carried + fresh, first))
            return static_cast<uint64_t>(fresh);
        FLineTooLong = true;
        Fail("Chunk-size line of a response over " + std::to_string(MaxResponseLine) + " bytes");
        return Length;
    }
    if (line == TLine::Complete) {
        FChunkCarry.clear();
        SizeRead(static_cast<uint64_t>(size));
        return static_cast<uint64_t>(length - carried);
    }
    if (line == TLine::Cut) {
        // Everything up to the block's end belongs to the line; the next block goes on with it.
        FChunkCarry.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length));
        return Length;
    }
    // The body ends before this line; a first line keeps its -1 to say so.
    FChunkCarry.clear();
    Fail("Chunk-size line of a response unreadable");
    return Length;
}

bool TChunkDecoder::BeginLongExtension(const uint8_t* Window, int64_t Count, bool First)
{
    // The line up to the extension's ';' must read as a size line of its own.
    const void* semicolon = std::memchr(Window, ';', static_cast<size_t>(Count));
    if (!semicolon)
        return false;
    std::string head(reinterpret_cast<const char*>(Window),
                     static_cast<size_t>(static_cast<const uint8_t*>(semicolon) - Window) + 1);
    head += "\r\n";
    int64_t length = 0, size = 0;
    if (ReadResponseLine(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int64_t>(head.size()), First,
                         length, size) != TLine::Complete ||
        length != static_cast<int64_t>(head.size()))
        return false;
    FExtendedSize = static_cast<uint64_t>(size);
    FState = TState::Extension;
    return true;
}

uint64_t TChunkDecoder::PassExtension(const uint8_t* Data, uint64_t Length)
{
    const void* lf = std::memchr(Data, '\n', static_cast<size_t>(Length));
    if (!lf)
        return Length;
    SizeRead(FExtendedSize);
    return static_cast<uint64_t>(static_cast<const uint8_t*>(lf) - Data) + 1;
}

bool TChunkDecoder::GatherRequestLine(const uint8_t* Data, uint64_t Length, uint64_t& Taken)
{
    const void* lf = std::memchr(Data, '\n', static_cast<size_t>(Length));
    Taken = lf ? static_cast<uint64_t>(static_cast<const uint8_t*>(lf) - Data) + 1 : Length;
    FChunkCarry.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(Taken));
    // Only a line cut by the block's end is held to the limit.
    if (!lf && FChunkCarry.size() > MaxRequestLine)
        Fail("Line of a chunked request body too long, given up");
    return lf != nullptr;
}

uint64_t TChunkDecoder::TakeRequestSizeLine(const uint8_t* Data, uint64_t Length)
{
    uint64_t taken = 0;
    if (!GatherRequestLine(Data, Length, taken))
        return taken;
    uint64_t size = 0;
    size_t i = 0, digits = 0;
    for (int d; i < FChunkCarry.size() && (d = HexDigitValue(static_cast<uint8_t>(FChunkCarry[i]))) >= 0;
         ++i, ++digits) {
        if (size >> 60) {
            Fail("Chunk size of a request body too large, given up");
            return taken;
        }
        size = (size << 4) | static_cast<uint64_t>(d);
    }
    // Extensions after ';' and blanks before the line end are allowed.
    const char next = i < FChunkCarry.size() ? FChunkCarry[i] : '\n';
    if (digits == 0 || (next != ';' && next != ' ' && next != '\t' && next != '\r' && next != '\n')) {
        Fail("Chunk-size line of a request body unreadable, given up");
        return taken;
    }
    FChunkCarry.clear();
    SizeRead(size);
    return taken;
}

void TChunkDecoder::SizeRead(uint64_t Size)
{
    FSizeRead = true;
    FChunkLen = Size;
    if (Size > 0) {
        FState = TState::Data;
        return;
    }
    // The message ends with its trailers; what follows them begins the next one.
    FState = TState::Trailers;
    FTrailerLine = 0;
}

uint64_t TChunkDecoder::TakeDataEnd(const uint8_t* Data, uint64_t)
{
    // CR LF, or a bare LF, after the chunk's data.
    if (Data[0] == '\r' && FChunkCarry.empty()) {
        FChunkCarry = "\r";
        return 1;
    }
    if (Data[0] == '\n') {
        FChunkCarry.clear();
        FState = TState::Size;
        return 1;
    }
    Fail("Chunk of a request body not ended by its line end, given up");
    return 0;
}

uint64_t TChunkDecoder::TakeTrailers(const uint8_t* Data, uint64_t Length)
{
    if (FGrammar == TGrammar::Request)
        return TakeRequestTrailers(Data, Length);
    for (uint64_t i = 0; i < Length; ++i) {
        if (Data[i] == '\n') {
            if (FTrailerLine < 2) {
                FState = TState::Ended; // the empty line ends the message
                return i + 1;
            }
            FTrailerLine = 0;
        } else {
            FTrailerLine = Data[i] == '\r' && FTrailerLine == 0 ? 1 : 2;
        }
    }
    return Length;
}

uint64_t TChunkDecoder::TakeRequestTrailers(const uint8_t* Data, uint64_t Length)
{
    uint64_t taken = 0;
    if (!GatherRequestLine(Data, Length, taken))
        return taken;
    // The empty line ends the body.
    if (FChunkCarry == "\n" || FChunkCarry == "\r\n")
        FState = TState::Ended;
    FChunkCarry.clear();
    return taken;
}

void TChunkDecoder::Fail(const std::string& Why)
{
    FState = TState::Malformed;
    FError = Why;
}

void TChunkDecoder::NextMessage()
{
    FSizeRead = false;
    FChunkLen = 0;
    FChunkCarry.clear();
    FError.clear();
    FLineTooLong = false;
    if (FState != TState::Trailers)
        FState = TState::Size;
}

void TChunkDecoder::Forget()
{
    NextMessage();
    FState = TState::Size;
    FTrailerLine = 0;
}
