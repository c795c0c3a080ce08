#pragma once
// Where requests begin and end in the client's bytes: each request head is handed out whole,
// and the body after it (Content-Length or chunked coding) is skipped by its own framing, so
// that an upload's bytes are never read as further requests. A body whose end cannot be
// known (a length that cannot be read, a transfer coding other than chunked last, broken
// chunks) ends the framing of the stream: nothing after it is read as a request.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/ChunkDecoder.h"

class TRequestFramer {
public:
    // A whole request head: the request line and header fields up to the empty line.
    using THeadEvent = std::function<void(const uint8_t* Head, uint64_t Length)>;
    // A report of bytes given up, with the diagnostic text.
    using TLogEvent = std::function<void(const std::string& Text)>;

    // A head longer than this is kept to its last whole line within it, and the rest is
    // passed over to the head's end: its request still meets its answer.
    static constexpr uint64_t MaxHeadBytes = 65536;
    // The client's bytes of one segment, in stream order. A segment whose start can begin no
    // request while a request is expected is given up to its end: a stream picked up in the
    // middle is taken up at a segment that begins a request.
    void Take(const uint8_t* Data, uint64_t Length, const THeadEvent& OnHead, const TLogEvent& OnLog);
    // Client bytes were lost: what they cut (a head, a body) is forgotten, and the next bytes
    // are looked at as the start of a request. A stream that cannot be framed stays so: what
    // follows the gap may still be that body.
    void Resynchronise();
    // Nothing is being gathered or skipped: the next bytes begin a request.
    bool Idle() const;
    // A request's body could not be framed: its end, and so every later request of the
    // stream, is unknown, and the client's bytes are no longer read.
    bool Unframed() const { return FState == TState::Unframed; }

    // After a CONNECT head the client's bytes are the tunnel's, unless the server refuses it:
    // they are held back (ignored) until the server's answer is known.
    bool HoldsForTunnel() const { return FState == TState::Tunnel; }
    // The server refused the tunnel: the client's bytes are requests again.
    void TunnelRefused();

    // The head begins with a request line: a method token, a blank, a target and, unless the
    // method is GET (taken leniently, as it always was), " HTTP/" before the line end.
    static bool IsRequestHead(const uint8_t* Head, uint64_t Length);

private:
    enum class TState {
        Head,     // gathering a head
        Body,     // skipping FLeft bytes of a body with a Content-Length
        Chunked,  // skipping a body in chunked coding, up to its trailers' end
        Tunnel,   // after CONNECT, until the server answers
        Lost,     // framing lost: the rest of this segment is given up
        Unframed, // a body's end unknown: the rest of the stream is given up
        Skipping, // passing over the rest of a head too long to keep, to its end
    };

    // The steps of Take, one per state: each returns how many of Data's bytes it used, and
    // false in Going when the rest of the segment is given up.
    uint64_t TakeHead(const uint8_t* Data, uint64_t Length, const THeadEvent& OnHead, const TLogEvent& OnLog,
                      bool& Going);
    uint64_t SkipBody(uint64_t Length);
    uint64_t SkipChunked(const uint8_t* Data, uint64_t Length, const TLogEvent& OnLog, bool& Going);
    // The head is whole: hands it out and prepares for its body.
    void HeadDone(const THeadEvent& OnHead, const TLogEvent& OnLog);
    // The head in FHead has been handed out: a tunnel's bytes are held back, a body skipped.
    void AfterHead(const TLogEvent& OnLog);
    // The head grew past MaxHeadBytes without its end: what fits is handed out as the head,
    // and the rest of it is passed over (Skipping).
    void KeepHeadStart(const THeadEvent& OnHead, const TLogEvent& OnLog, bool& Going);
    uint64_t SkipHeadRest(const uint8_t* Data, uint64_t Length, const TLogEvent& OnLog);
    // Prepares for the body that the whole head Head announces.
    void FrameBody(std::string_view Head, const TLogEvent& OnLog);
    void LoseFraming(const TLogEvent& OnLog, const std::string& why);
    // No later byte of the stream can be framed; why is said with it.
    void Unframe(const TLogEvent& OnLog, const std::string& why);

    TState FState = TState::Head;
    std::string FHead;  // the head gathered so far
    std::string FSeam;  // while Skipping: the last bytes passed over, where the end may begin
    uint64_t FLeft = 0; // body bytes still to skip
    TChunkDecoder FChunks{TChunkDecoder::TGrammar::Request};
};
