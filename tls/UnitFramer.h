#pragma once
// Cuts a byte stream that comes in pieces into units of a fixed-size header and the body
// whose length the header gives: TLS records in a direction's bytes, handshake messages in
// the handshake records' bytes. A unit wholly inside a piece is handed out where it lies;
// only a unit that spans pieces is gathered, in a buffer never longer than the longest body
// the caller allows. A header the caller rejects ends the framing of the stream.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TUnitFramer {
public:
    // Reads a whole header: its body's length in bodyLength, or the reason the header cannot
    // begin a unit (framing stops there). Empty when the header is good.
    using THeaderCheck = std::function<std::string(const uint8_t* header, uint32_t& bodyLength)>;
    // A whole unit: its header (headerBytes long) and its body.
    using TUnitEvent = std::function<void(const uint8_t* header, const uint8_t* body, uint32_t length)>;

    TUnitFramer(uint32_t headerBytes, uint32_t maxBodyBytes);

    // The next piece of the stream. Once a header was rejected, nothing more is read.
    void Take(const uint8_t* data, uint64_t length, const THeaderCheck& check, const TUnitEvent& onUnit);
    // A header was rejected: the stream cannot be framed from there on.
    bool Broken() const { return !FError.empty(); }
    const std::string& Error() const { return FError; }
    // Bytes of an unfinished unit held: zero when the stream stands between units.
    uint64_t Held() const { return FHeaderHave + FBody.size(); }
    // Forgets an unfinished unit: the next byte begins a header. A broken stream stays so.
    void Forget();

private:
    // Gathers from data into the header or body of the unit that spans pieces; returns how
    // many bytes it used.
    uint64_t Gather(const uint8_t* data, uint64_t length, const THeaderCheck& check, const TUnitEvent& onUnit);
    // The header is whole: learns the body's length; false when the check rejected it.
    bool ReadHeader(const uint8_t* header, const THeaderCheck& check);

    const uint32_t FHeaderBytes;
    const uint32_t FMaxBodyBytes;
    std::vector<uint8_t> FHeader; // the header of the unit being gathered
    uint32_t FHeaderHave = 0;
    uint32_t FBodyLength = 0;     // its body's length, once the header is whole
    std::vector<uint8_t> FBody;   // what of its body came
    std::string FError;
};
