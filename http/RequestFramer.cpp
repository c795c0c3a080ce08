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
    if (FState == TState::Unframed)
        return;
    FState = TState::Head;
    FHead.clear();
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
    FLeft = 0;
    FState = TState::Lost;
}

void TRequestFramer::Unframe(const TLogEvent& OnLog, const std::string& why)
{
    OnLog(why + "; the client's later bytes are not read as requests");
    FHead.clear();
    FLeft = 0;
    FState = TState::Unframed;
}

void TRequestFramer::HeadDone(const THeadEvent& OnHead, const TLogEvent& OnLog)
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
    AfterHead(OnLog);
}

void TRequestFramer::AfterHead(const TLogEvent& OnLog)
{
    const uint8_t* head = reinterpret_cast<const uint8_t*>(FHead.data());
    FState = TState::Head;
    if (TMethodList::MethodOf(head, FHead.size()) == "CONNECT")
        FState = TState::Tunnel;
    else
        FrameBody(FHead, OnLog);
    FHead.clear();
}

void TRequestFramer::KeepHeadStart(const THeadEvent& OnHead, const TLogEvent& OnLog, bool& Going)
{
    const size_t lineEnd = FHead.rfind('\n', MaxHeadBytes - 1);
    if (lineEnd == std::string::npos) {
        LoseFraming(OnLog, "Request line longer than " + std::to_string(MaxHeadBytes) + " bytes, given up");
        Going = false;
        return;
    }
    OnLog("Request header longer than " + std::to_string(MaxHeadBytes) + " bytes: the fields after its first " +
          std::to_string(lineEnd + 1) + " bytes are not read");
    FSeam = FHead.substr(FHead.size() - 2);
    // The lines kept end as a head does, with an empty line.
    FHead.resize(lineEnd + 1);
    FHead += lineEnd > 0 && FHead[lineEnd - 1] == '\r' ? "\r\n" : "\n";
    const uint8_t* head = reinterpret_cast<const uint8_t*>(FHead.data());
    if (!IsRequestHead(head, FHead.size())) {
        LoseFraming(OnLog, "Request header too long and no request, given up");
        Going = false;
        return;
    }
    OnHead(head, FHead.size());
    FState = TState::Skipping;
}

uint64_t TRequestFramer::SkipHeadRest(const uint8_t* Data, uint64_t Length, const TLogEvent& OnLog)
{
    // The head's end may begin in the bytes passed over before: they are looked at with
    // the first new ones.
    std::string seam = FSeam;
    seam.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(std::min<uint64_t>(Length, 2)));
    int64_t end = HeaderBlockLength(reinterpret_cast<const uint8_t*>(seam.data()), seam.size());
    if (end >= 0) {
        end -= static_cast<int64_t>(FSeam.size());
    } else {
        end = HeaderBlockLength(Data, Length);
        if (end < 0) {
            const size_t last = static_cast<size_t>(std::min<uint64_t>(Length, 2));
            FSeam.append(reinterpret_cast<const char*>(Data + Length - last), last);
            FSeam.erase(0, FSeam.size() - 2);
            return Length;
        }
    }
    AfterHead(OnLog);
    return static_cast<uint64_t>(end);
}

void TRequestFramer::FrameBody(std::string_view Head, const TLogEvent& OnLog)
{
    // Where a server could read the body's end otherwise than this does, the bytes after
    // it could be taken as requests that the server never saw, and its answers paired with
    // them: such a body ends the framing instead.
    std::string values;
    int64_t n = 0;
    if (HeaderFieldList(Head, "Transfer-Encoding", values)) {
        // Chunks frame the body, whatever length is given too; any other last coding
        // leaves its end to the connection's close, which a request cannot have.
        if (LastCodingIsChunked(values)) {
            FState = TState::Chunked;
            FChunks.Forget();
        } else {
            Unframe(OnLog, "Request body in a transfer coding other than chunked");
        }
    } else if (HeaderFieldList(Head, "Content-Length", values)) {
        if (!TryExactContentLength(values, n)) {
            Unframe(OnLog, "Request body length unreadable");
        } else if (n > 0) {
            FLeft = static_cast<uint64_t>(n);
            FState = TState::Body;
        }
    }
    // A request with neither has no body.
}

uint64_t TRequestFramer::TakeHead(const uint8_t* Data, uint64_t Length, const THeadEvent& OnHead,
                                  const TLogEvent& OnLog, bool& Going)
{
    uint64_t used = 0;
    if (FHead.empty()) {
        // Blank lines before a request are allowed.
        while (used < Length && (Data[used] == '\r' || Data[used] == '\n'))
            ++used;
        if (used == Length)
            return used;
        if (!TMethodList::MayBeginAny(Data + used, Length - used)) {
            LoseFraming(OnLog,
                        "Client bytes that begin no request, given up: " + std::to_string(Length - used) + " bytes");
            Going = false;
            return used;
        }
    }
    const uint64_t before = FHead.size();
    const uint64_t room = MaxHeadBytes + 1 - before;
    const uint64_t fresh = std::min(Length - used, room);
    FHead.append(reinterpret_cast<const char*>(Data + used), static_cast<size_t>(fresh));
    const uint64_t from = before >= 3 ? before - 3 : 0;
    const int64_t block = HeaderBlockLength(reinterpret_cast<const uint8_t*>(FHead.data()) + from, FHead.size() - from);
    if (block >= 0) {
        const uint64_t end = from + static_cast<uint64_t>(block);
        FHead.resize(static_cast<size_t>(end));
        HeadDone(OnHead, OnLog);
        return used + end - before;
    }
    if (FHead.size() > MaxHeadBytes)
        KeepHeadStart(OnHead, OnLog, Going);
    return used + fresh;
}

uint64_t TRequestFramer::SkipBody(uint64_t Length)
{
    const uint64_t used = std::min(Length, FLeft);
    FLeft -= used;
    if (FLeft == 0)
        FState = TState::Head;
    return used;
}

uint64_t TRequestFramer::SkipChunked(const uint8_t* Data, uint64_t Length, const TLogEvent& OnLog, bool& Going)
{
    const uint64_t used = FChunks.Take(Data, Length, nullptr);
    if (FChunks.Malformed()) {
        Unframe(OnLog, FChunks.Error());
        Going = false;
    } else if (FChunks.State() == TChunkDecoder::TState::Ended) {
        FState = TState::Head;
    }
    return used;
}

void TRequestFramer::Take(const uint8_t* Data, uint64_t Length, const THeadEvent& OnHead, const TLogEvent& OnLog)
{
    if (FState == TState::Lost)
        FState = TState::Head; // a new segment: looked at afresh
    bool going = true;
    while (Length > 0 && going) {
        uint64_t used = 0;
        switch (FState) {
        case TState::Lost:
        case TState::Tunnel:
        case TState::Unframed:
            return;
        case TState::Head:
            used = TakeHead(Data, Length, OnHead, OnLog, going);
            break;
        case TState::Body:
            used = SkipBody(Length);
            break;
        case TState::Chunked:
            used = SkipChunked(Data, Length, OnLog, going);
            break;
        case TState::Skipping:
            used = SkipHeadRest(Data, Length, OnLog);
            break;
        }
        Data += used;
        Length -= used;
    }
}
