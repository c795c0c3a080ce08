#pragma once
// What a response's header says about the response and its body, read once from the header
// block as sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/ContentDecoder.h"

struct TResponseHead {
    int32_t Status = 0;
    // The announced body length; -1 when none was given.
    int64_t ContentLength = -1;
    // Framed by chunked coding (the last transfer coding), whatever length is given too.
    bool Chunked = false;
    // The body's Content-Encoding, when it is one a decoded copy can be made of.
    TContentCoding Coding = TContentCoding::None;
    // Where a 206 body starts in its file, from Content-Range; -1 when the response has none.
    int64_t ContentRangeStart = -1;
    // The boundary of a multipart/byteranges body; empty for any other body.
    std::string Boundary;

    // Reads the header block as sent: no field is decoded, so that no escape in a value can
    // make a line of its own and change the framing. A status line without a blank keeps
    // StatusBefore, as the digits that follow the first blank are the status.
    static TResponseHead Read(std::string_view Block, int32_t StatusBefore);
    // An interim response (100 Continue, 103 Early Hints): the real header follows.
    bool Interim() const { return Status >= 100 && Status <= 199 && Status != 101; }
    // Back to no header read; the status stays until the next one says otherwise.
    void Forget()
    {
        const int32_t status = Status;
        *this = TResponseHead();
        Status = status;
    }
    // A status whose response is not saved.
    bool DroppedStatus() const { return Status == 301 || Status == 302 || Status == 304 || Status == 404; }
};
