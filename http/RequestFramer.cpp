#include "http/RequestFramer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "http/HeaderText.h"
#include "http/Methods.h"
#include "platform/Bytes.h"

namespace {

bool BeginsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

bool TRequestFramer::IsRequestHead(const uint8_t* Head, uint64_t Length)
{
    std::string_view head(reinterpret_cast<const char*>(Head), static_cast<size_t>(Length));
    if (BeginsWith(head, "GET"))
        return true;
    std::string method = TMethodList::MethodOf(Head, Length);
    if (method.empty())
        return false;
    std::string_view line = head.substr(0, head.find('\n'));
    size_t version = line.find(" HTTP/", method.size() + 1);
    return version != std::string_view::npos && version > method.size() + 1;
}

bool TRequestFramer::Idle() const
{
    return FState == TState::Head && FHead.empty();
}

void TRequestFramer::Resynchronise()
{
    FState = TState::Head;
    FHead.clear();
    FLine.clear();
    FLeft = 0;
}

void TRequestFramer::TunnelRefused()
{
    if (FState == TState::Tunnel)
        FState = TState::Head;
}

void TRequestFramer::LoseFraming(const TLogEvent& OnLog, const std::string& why)
{
    OnLog(why);
    FHead.clear();
    FLine.clear();
    FLeft = 0;
    FState = TState::Lost;
}

bool TRequestFramer::GatherLine(const uint8_t* Data, uint64_t Length, uint64_t& Taken)
{
    const void* lf = std::memchr(Data, '\n', static_cast<size_t>(Length));
    Taken = lf ? static_cast<uint64_t>(static_cast<const uint8_t*>(lf) - Data) + 1 : Length;
    FLine.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(Taken));
    return lf != nullptr;
}

void TRequestFramer::HeadDone(const THeadEvent& OnHead)
{
    const uint8_t* head = reinterpret_cast<const uint8_t*>(FHead.data());
    const uint64_t length = FHead.size();
    FState = TState::Head;
    if (!IsRequestHead(head, length)) {
        // Shaped like a head but no request: nothing answers it, so it is not counted.
        FHead.clear();
        return;
    }
    OnHead(head, length);
    std::string_view block(FHead);
    std::string_view value;
    if (TMethodList::MethodOf(head, length) == "CONNECT") {
        FState = TState::Tunnel;
    } else if (HeaderField(block, "Transfer-Encoding", value) && LastCodingIsChunked(value)) {
        FState = TState::ChunkSize;
    } else if (HeaderField(block, "Content-Length", value)) {
        int64_t n = 0;
        if (TryTextToInt64(value, n) && n > 0) {
            FLeft = static_cast<uint64_t>(n);
            FState = TState::Body;
        }
    }
    // A request with neither has no body.
    FHead.clear();
}

void TRequestFramer::ChunkSizeLine(const TLogEvent& OnLog)
{
    uint64_t size = 0;
    size_t i = 0, digits = 0;
    for (int d; i < FLine.size() && (d = HexDigitValue(static_cast<uint8_t>(FLine[i]))) >= 0; ++i, ++digits) {
        if (size >> 60) {
            LoseFraming(OnLog, "Chunk size of a request body too large, given up");
            return;
        }
        size = (size << 4) | static_cast<uint64_t>(d);
    }
    // Extensions after ';' and blanks before the line end are allowed.
    const char next = i < FLine.size() ? FLine[i] : '\n';
    if (digits == 0 || (next != ';' && next != ' ' && next != '\t' && next != '\r' && next != '\n')) {
        LoseFraming(OnLog, "Chunk-size line of a request body unreadable, given up");
        return;
    }
    FLine.clear();
    if (size == 0) {
        FState = TState::Trailers;
    } else {
        FLeft = size;
        FState = TState::ChunkData;
    }
}

void TRequestFramer::TrailerLine()
{
    // The empty line ends the body.
    const bool empty = FLine == "\n" || FLine == "\r\n";
    FLine.clear();
    if (empty)
        FState = TState::Head;
}

bool TRequestFramer::TakeHead(const uint8_t* Data, uint64_t Length, uint64_t& Used, const THeadEvent& OnHead,
                              const TLogEvent& OnLog)
{
    Used = 0;
    if (FHead.empty()) {
        // Blank lines before a request are allowed.
        while (Used < Length && (Data[Used] == '\r' || Data[Used] == '\n'))
            ++Used;
        if (Used == Length)
            return false;
        if (!TMethodList::MayBeginAny(Data + Used, Length - Used)) {
            LoseFraming(OnLog,
                        "Client bytes that begin no request, given up: " + std::to_string(Length - Used) + " bytes");
            return false;
        }
    }
    const uint64_t before = FHead.size();
    const uint64_t room = MaxHeadBytes + 1 - before;
    const uint64_t fresh = std::min(Length - Used, room);
    FHead.append(reinterpret_cast<const char*>(Data + Used), static_cast<size_t>(fresh));
    // The empty line that ends the head may have begun in the bytes gathered before.
    const uint64_t from = before >= 3 ? before - 3 : 0;
    const int64_t block = HeaderBlockLength(reinterpret_cast<const uint8_t*>(FHead.data()) + from, FHead.size() - from);
    if (block >= 0) {
        const uint64_t end = from + static_cast<uint64_t>(block);
        Used += end - before;
        FHead.resize(static_cast<size_t>(end));
        HeadDone(OnHead);
        return true;
    }
    if (FHead.size() > MaxHeadBytes) {
        LoseFraming(OnLog, "Request header too long, given up: " + std::to_string(FHead.size()) + " bytes");
        return false;
    }
    Used += fresh;
    return true;
}

// The steps of a body's framing run once per chunk, a few bytes apart: inline, so that a
// body of small chunks is framed as fast as by one loop.
inline void TRequestFramer::SkipBody(uint64_t Length, uint64_t& Used)
{
    Used = std::min(Length, FLeft);
    FLeft -= Used;
    if (FLeft == 0)
        FState = TState::Head;
}

inline bool TRequestFramer::TakeChunkSize(const uint8_t* Data, uint64_t Length, uint64_t& Used, const TLogEvent& OnLog)
{
    if (!GatherLine(Data, Length, Used))
        return LineWithinLimit(OnLog);
    ChunkSizeLine(OnLog);
    return FState != TState::Lost;
}

inline void TRequestFramer::SkipChunkData(uint64_t Length, uint64_t& Used)
{
    Used = std::min(Length, FLeft);
    FLeft -= Used;
    if (FLeft == 0)
        FState = TState::ChunkEnd;
}

inline bool TRequestFramer::TakeChunkEnd(uint8_t Byte, uint64_t& Used, const TLogEvent& OnLog)
{
    // CR LF, or a bare LF, after the chunk's data.
    if (Byte == '\r' && FLine.empty()) {
        FLine = "\r";
        Used = 1;
    } else if (Byte == '\n') {
        FLine.clear();
        FState = TState::ChunkSize;
        Used = 1;
    } else {
        LoseFraming(OnLog, "Chunk of a request body not ended by its line end, given up");
        return false;
    }
    return true;
}

inline bool TRequestFramer::TakeTrailer(const uint8_t* Data, uint64_t Length, uint64_t& Used, const TLogEvent& OnLog)
{
    if (!GatherLine(Data, Length, Used))
        return LineWithinLimit(OnLog);
    TrailerLine();
    return true;
}

bool TRequestFramer::LineWithinLimit(const TLogEvent& OnLog)
{
    if (FLine.size() <= MaxLineBytes)
        return true;
    LoseFraming(OnLog, "Line of a chunked request body too long, given up");
    return false;
}

void TRequestFramer::Take(const uint8_t* Data, uint64_t Length, const THeadEvent& OnHead, const TLogEvent& OnLog)
{
    if (FState == TState::Lost)
        FState = TState::Head; // a new segment: looked at afresh
    while (Length > 0) {
        uint64_t used = 0;
        bool more = true;
        switch (FState) {
        case TState::Lost:
        case TState::Tunnel:
            return;
        case TState::Head:
            more = TakeHead(Data, Length, used, OnHead, OnLog);
            break;
        case TState::Body:
            SkipBody(Length, used);
            break;
        case TState::ChunkSize:
            more = TakeChunkSize(Data, Length, used, OnLog);
            break;
        case TState::ChunkData:
            SkipChunkData(Length, used);
            break;
        case TState::ChunkEnd:
            more = TakeChunkEnd(Data[0], used, OnLog);
            break;
        case TState::Trailers:
            more = TakeTrailer(Data, Length, used, OnLog);
            break;
        }
        if (!more)
            return;
        Data += used;
        Length -= used;
    }
}
