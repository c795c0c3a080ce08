#include "tcp/WindowBuf.h"

#include <cstring>

TWindowBuf::TWindowBuf(uint32_t ringBits, uint32_t mirrorSize)
    : FRingSize(1u << ringBits), FMirrorSize(mirrorSize)
{
    // Left uninitialised: only written bytes are ever read.
    Data = new uint8_t[static_cast<size_t>(FRingSize) + FMirrorSize];
}

TWindowBuf::~TWindowBuf()
{
    delete[] Data;
}

void TWindowBuf::Write(uint32_t pos, const void* src, uint32_t n)
{
    pos = Position(pos);
    if (n)
        std::memcpy(Data + pos, src, n);
    // The part that ran into the mirror also belongs at the ring's start.
    uint32_t end = Position(pos + n);
    if (end < pos && end)
        std::memcpy(Data, Data + FRingSize, end);
    // Keep the mirror equal to the ring's first bytes.
    if (pos < FMirrorSize)
        std::memmove(Data + FRingSize + pos, Data + pos, FMirrorSize - pos);
}

uint8_t* TWindowBuf::GetPointer(uint32_t pos) const
{
    return Data + Position(pos);
}
