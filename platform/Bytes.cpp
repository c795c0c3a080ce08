#include "platform/Bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

uint8_t* AllocateBlock(uint64_t n)
{
    // malloc(0) may give nullptr; a buffer always owns a block.
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

} // namespace

int HexDigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Tbuf::Tbuf(uint64_t initialCapacity) : Capacity(initialCapacity), Len(0), Data(AllocateBlock(initialCapacity))
{
}

Tbuf::~Tbuf()
{
    std::free(Data);
}

void Tbuf::SetCapacity(uint64_t n)
{
    if (n < Len)
        n = Len;
    // realloc keeps the bytes in use; for large blocks the C library moves the pages
    // instead of copying them, which matters for bodies of many megabytes.
    void* block = std::realloc(Data, n ? n : 1);
    if (!block)
        throw std::bad_alloc();
    Data = static_cast<uint8_t*>(block);
    Capacity = n;
}

void Tbuf::Append(const void* src, uint64_t n)
{
    if (Capacity < Len + n) {
        // Doubling keeps appends amortised constant; one doubling may not be enough for a
        // large append, so grow straight to what is needed then.
        uint64_t grown = 2 * Capacity;
        SetCapacity(grown < Len + n ? Len + n : grown);
    }
    if (n)
        std::memcpy(Data + Len, src, n);
    Len += n;
}
