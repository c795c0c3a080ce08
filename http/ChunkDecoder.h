#pragma once
// Chunked transfer coding undone as a state machine over the bytes of a message, cut into
// blocks anywhere: chunk data goes out as spans over the caller's bytes, and the decoder says
// how many bytes of a block belong to the message.
#include <cstdint>
#include <functional>
#include <string>

class TChunkDecoder {
public:
    // How a direction reads its chunk-size lines; the two have always differed, and each
    // keeps its own until one grammar is chosen for both.
    enum class TGrammar {
        // A response: bytes below '0' may stand before the first size, blanks only before an
        // extension's ';', CR only right before LF; a size line, with the line end of the data
        // before it, of at most MaxResponseLine bytes, but for its extension, which may run
        // on to any length and is passed over to the line's end; sizes below 2^59. A line
        // that breaks these ends the body there, but for a longer line without an extension,
        // whose end is never looked for.
        Response,
        // A request body: after the size a blank or ';' and then anything up to LF; the data
        // ends with CR LF or LF; a line cut by the block's end at most MaxRequestLine bytes
        // (trailer lines too); sizes below 2^60. A line that breaks these gives the framing up.
        Request,
    };
    enum class TState {
        Size,      // reading a chunk-size line
        Extension, // passing over the rest of a long chunk extension, its size read
        Data,      // inside a chunk's data
        DataEnd,   // the line end after a chunk's data (a request's; a response reads it with the size)
        Trailers,  // after the last chunk: trailer lines up to the empty line
        Ended,     // the empty line after the trailers has been read
        Malformed, // see Error
    };
    using TDataEvent = std::function<void(const uint8_t* Data, uint64_t Length)>;

    // A longer response size line gives the body up (LineTooLong): its end is not known.
    // One whose size and the ';' of its extension came within it goes on instead.
    static constexpr uint64_t MaxResponseLine = 1026;
    static constexpr uint64_t MaxRequestLine = 4096;

    explicit TChunkDecoder(TGrammar Grammar) : FGrammar(Grammar) {}

    // Reads the message's next bytes; each run of chunk data goes to OnData, when set, in
    // order. Returns how many of the bytes belong to the message: all of them while it goes
    // on or when it turns out malformed (the rest is no body), fewer when its trailers end
    // inside them (what follows begins the next message).
    uint64_t Take(const uint8_t* Data, uint64_t Length, const TDataEvent& OnData);

    TState State() const { return FState; }
    // The last chunk has come: the body is whole, trailers may still follow.
    bool LastChunkSeen() const { return FState == TState::Trailers || FState == TState::Ended; }
    bool Malformed() const { return FState == TState::Malformed; }
    // The first size line was the one that broke the grammar.
    bool MalformedAtFirstLine() const { return Malformed() && !FSizeRead; }
    // Why the framing was given up, in words; empty unless malformed.
    const std::string& Error() const { return FError; }
    // Malformed by a response's size line longer than MaxResponseLine without an extension:
    // the body's end is not known, where another malformed line ends the body there.
    bool LineTooLong() const { return Malformed() && FLineTooLong; }
    // The chunk being read: bytes left of its data, 0 between chunks and after the last,
    // -1 before the first size line has been read.
    int64_t ChunkLen() const { return FSizeRead ? static_cast<int64_t>(FChunkLen) : -1; }
    // The start of a line cut by the end of a block, read with the next block.
    const std::string& Carry() const { return FChunkCarry; }

    // A new message begins: its first size line is read next. Trailers of the message before
    // that are still being skipped are skipped first.
    void NextMessage();
    // Nothing is carried over, not even trailers.
    void Forget();

private:
    uint64_t TakeSizeLine(const uint8_t* Data, uint64_t Length);
    uint64_t TakeResponseSizeLine(const uint8_t* Data, uint64_t Length);
    // A response's size line that reached MaxResponseLine in Window: true, with the size read
    // and the rest of the line to be passed over, when its size and the ';' of an extension
    // lie in it.
    bool BeginLongExtension(const uint8_t* Window, int64_t Count, bool First);
    // The rest of a long extension up to its line's LF; then the chunk's data.
    uint64_t PassExtension(const uint8_t* Data, uint64_t Length);
    uint64_t TakeRequestSizeLine(const uint8_t* Data, uint64_t Length);
    // Gathers a request's line into FChunkCarry up to its LF; true when it is whole. Taken is
    // how many of Data's bytes it used.
    bool GatherRequestLine(const uint8_t* Data, uint64_t Length, uint64_t& Taken);
    uint64_t TakeDataEnd(const uint8_t* Data, uint64_t Length);
    uint64_t TakeTrailers(const uint8_t* Data, uint64_t Length);
    uint64_t TakeRequestTrailers(const uint8_t* Data, uint64_t Length);
    // A size line has been read: its data, or the trailers after the last chunk.
    void SizeRead(uint64_t Size);
    void Fail(const std::string& Why);

    TGrammar FGrammar;
    TState FState = TState::Size;
    bool FSizeRead = false;  // a size line of this message has been read
    uint64_t FChunkLen = 0;  // data bytes left of the chunk being read
    uint64_t FExtendedSize = 0; // the size of a line whose long extension is passed over
    std::string FChunkCarry; // a line gathered so far, or carried over from the block before
    std::string FWindow;     // the carried line and the next bytes, reused between calls
    // Where a response's trailer section stands: 0 at a line's start, 1 after a CR there,
    // 2 inside a field line.
    int FTrailerLine = 0;
    std::string FError;
    bool FLineTooLong = false;
};
