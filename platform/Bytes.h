#pragma once
// The growable byte buffer that holds bodies, header blocks and scratch copies, and the
// value of a byte that spells a hexadecimal digit.
#include <cstddef>
#include <cstdint>

// Growable byte buffer. Owners read Data and Len directly and may lower Len to drop a tail.
class Tbuf {
public:
    explicit Tbuf(uint64_t initialCapacity);
    Tbuf(const Tbuf&) = delete;
    Tbuf& operator=(const Tbuf&) = delete;
    ~Tbuf();

    // Moves the contents to a new block of n bytes, never fewer than Len.
    void SetCapacity(uint64_t n);
    // Adds n bytes after the Len bytes in use, growing the block first when needed.
    void Append(const void* src, uint64_t n);

    uint64_t Capacity = 0;
    uint64_t Len = 0;
    uint8_t* Data = nullptr;
};

// The value of a hexadecimal digit of either case, or -1 for any other byte.
int HexDigitValue(uint8_t c);
