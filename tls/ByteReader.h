#pragma once
// Reads the big-endian fields and length-prefixed vectors of TLS structures from bytes of a
// known length. Every read checks what is left first: one that does not fit returns false
// and moves nothing, so a length is never trusted past what holds it.
#include <cstddef>
#include <cstdint>

class TByteReader {
public:
    TByteReader() = default;
    TByteReader(const uint8_t* data, size_t length) : FData(data), FLeft(length) {}

    bool U8(uint8_t& value);
    bool U16(uint16_t& value);
    bool U24(uint32_t& value);
    bool U32(uint32_t& value);
    // The next size bytes, where they lie.
    bool Bytes(size_t size, const uint8_t*& bytes);
    // A vector with a length prefix of one or two bytes: a reader over its contents.
    bool Vector8(TByteReader& contents);
    bool Vector16(TByteReader& contents);

    size_t Left() const { return FLeft; }
    bool Empty() const { return FLeft == 0; }
    const uint8_t* Data() const { return FData; }

private:
    // A big-endian number of size bytes (1 to 4).
    bool Number(size_t size, uint32_t& value);
    bool Vector(size_t length, TByteReader& contents);

    const uint8_t* FData = nullptr;
    size_t FLeft = 0;
};
