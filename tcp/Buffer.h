#pragma once
// The byte containers of connection tracking: a growable body buffer and the sequence
// ring that keeps waiting segments readable through one plain pointer.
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

// A ring addressed by the low bits of a sequence number, followed by a mirror of its first
// MirrorSize bytes, so that a run of up to MirrorSize bytes starting anywhere in the ring
// reads in order through one pointer. The default sizes are the classic 64 KiB ring with a
// 2000-byte mirror.
class TWindowBuf {
public:
    static constexpr uint32_t DefaultRingBits = 16;
    static constexpr uint32_t DefaultMirrorSize = 2000;

    explicit TWindowBuf(uint32_t ringBits = DefaultRingBits, uint32_t mirrorSize = DefaultMirrorSize);
    TWindowBuf(const TWindowBuf&) = delete;
    TWindowBuf& operator=(const TWindowBuf&) = delete;
    ~TWindowBuf();

    // pos is a sequence number; only its low RingBits bits are used. Needs
    // (pos mod RingSize) + n <= RingSize + MirrorSize.
    void Write(uint32_t pos, const void* src, uint32_t n);
    uint8_t* GetPointer(uint32_t pos) const;

    uint32_t RingSize() const { return FRingSize; }
    uint32_t MirrorSize() const { return FMirrorSize; }
    uint32_t Position(uint32_t seq) const { return seq & (FRingSize - 1); }

    uint8_t* Data = nullptr;

private:
    uint32_t FRingSize;
    uint32_t FMirrorSize;
};
