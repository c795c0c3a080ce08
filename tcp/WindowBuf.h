#pragma once
// The sequence ring that keeps waiting segments readable through one plain pointer.
#include <cstdint>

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
