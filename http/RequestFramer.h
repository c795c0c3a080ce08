#pragma once
// Where requests begin and end in the client's bytes: each request head is handed out whole,
// and the body after it (Content-Length or chunked coding) is skipped by its own framing, so
// that an upload's bytes are never read as further requests.
#include <cstdint>
#include <functional>
#include <string>

class TRequestFramer {
public:
    // A whole request head: the request line and header fields up to the empty line.
    using THeadEvent = std::function<void(const uint8_t* Head, uint64_t Length)>;
    // A report of bytes given up, with the diagnostic text.
    using TLogEvent = std::function<void(const std::string& Text)>;

    // A head longer than this is given up.
    static constexpr uint64_t MaxHeadBytes = 65536;
    // A chunk-size line (with its extensions) or a trailer line longer than this ends the
    // framing of the body: the stream is taken up again at the next segment.
    static constexpr uint64_t MaxLineBytes = 4096;

    // The client's bytes of one segment, in stream order. A segment whose start can begin no
    // request while a request is expected is given up to its end: a stream picked up in the
    // middle is taken up at a segment that begins a request.
    void Take(const uint8_t* Data, uint64_t Length, const THeadEvent& OnHead, const TLogEvent& OnLog);
    // Client bytes were lost: what they cut (a head, a body) is forgotten, and the next bytes
    // are looked at as the start of a request.
    void Resynchronise();
    // Nothing is being gathered or skipped: the next bytes begin a request.
    bool Idle() const;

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
        Head,      // gathering a head
        Body,      // skipping FLeft bytes of a body with a Content-Length
        ChunkSize, // gathering a chunk-size line
        ChunkData, // skipping FLeft bytes of chunk data, then its CR LF
        ChunkEnd,  // the CR LF after a chunk's data
        Trailers,  // trailer lines up to the empty line
        Tunnel,    // after CONNECT, until the server answers
        Lost,      // framing lost: the rest of this segment is given up
    };

    // One step of Take in each state: Used is how many of the segment's bytes it took. Those
    // that return false have ended the segment (framing lost, or nothing left but blank lines).
    bool TakeHead(const uint8_t* Data, uint64_t Length, uint64_t& Used, const THeadEvent& OnHead,
                  const TLogEvent& OnLog);
    void SkipBody(uint64_t Length, uint64_t& Used);
    bool TakeChunkSize(const uint8_t* Data, uint64_t Length, uint64_t& Used, const TLogEvent& OnLog);
    void SkipChunkData(uint64_t Length, uint64_t& Used);
    // Byte: the first of the segment's bytes still to take.
    bool TakeChunkEnd(uint8_t Byte, uint64_t& Used, const TLogEvent& OnLog);
    bool TakeTrailer(const uint8_t* Data, uint64_t Length, uint64_t& Used, const TLogEvent& OnLog);
    // A chunk-size or trailer line still without its LF is given up past MaxLineBytes.
    bool LineWithinLimit(const TLogEvent& OnLog);

    // The head is whole: hands it out and prepares for its body.
    void HeadDone(const THeadEvent& OnHead);
    // Gathers bytes of a line into FLine up to its LF; true when the line is whole. Taken is
    // how many of Data's bytes it used.
    bool GatherLine(const uint8_t* Data, uint64_t Length, uint64_t& Taken);
    // A chunk-size line or trailer line is whole in FLine.
    void ChunkSizeLine(const TLogEvent& OnLog);
    void TrailerLine();
    void LoseFraming(const TLogEvent& OnLog, const std::string& why);

    TState FState = TState::Head;
    std::string FHead;   // the head gathered so far
    std::string FLine;   // a chunk-size or trailer line gathered so far
    uint64_t FLeft = 0;  // body or chunk bytes still to skip
};
