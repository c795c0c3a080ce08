#pragma once
// The body of the current response on its way to disk: small pieces gather in a write buffer
// while the run's budget grants it room, larger ones go straight to the part file, so that
// nothing of a body is held in memory beyond the buffer.
#include <cstdint>
#include <memory>

#include "http/BodyStore.h"
#include "platform/Bytes.h"

class TBodyWriter {
public:
    // Store gives the part files and the buffer's room; it outlives the writer.
    explicit TBodyWriter(TBodyStore& Store);
    TBodyWriter(const TBodyWriter&) = delete;
    TBodyWriter& operator=(const TBodyWriter&) = delete;
    // What is left goes quietly, and the buffer's room back to the run.
    ~TBodyWriter();

    void Append(const uint8_t* Data, uint64_t Length);
    // Writes what the buffer holds to the part file and empties it.
    void Flush();
    // Body bytes taken: on disk and in the buffer.
    uint64_t Length() const;

    // An earlier part of the same file leads the body (a resumed download joined it).
    void Join(std::unique_ptr<TPartFile> Part);
    // The part file (an empty one when no byte came), for saving or for another connection;
    // call Flush first so it holds every byte. The writer has no part afterwards.
    std::unique_ptr<TPartFile> Release();
    // The bytes so far are not the body (a joined part the server ignored): buffer and part
    // file go, the buffer keeps its room.
    void Discard();
    // The part file goes, what the buffer holds stays.
    void DropPart();
    // The body is done with (saved, dropped or lost): buffer and part file go, and the
    // buffer gives its room back; an idle connection holds none.
    void End();

private:
    // The part file, created with the first bytes that reach the disk.
    TPartFile& Part();

    TBodyStore& FStore;
    Tbuf FBuffer{0};
    std::unique_ptr<TPartFile> FPart;
    bool FBufferGranted = false; // the buffer counts against the run's budget
};
