#pragma once
// Cuts one direction's bytes into HTTP/2 frames, wherever the bytes are cut: each frame's
// header once whole, then its payload in the pieces it comes in (never gathered), then its
// end. A frame longer than the receiver allows stops the reading for good.
#include <cstdint>
#include <string>

#include "h2/Frames.h"

class TH2FrameReader {
public:
    // What the frames go to. Each call returns false to stop the reading for good (the
    // connection was given up).
    class TSink {
    public:
        virtual ~TSink() = default;
        virtual bool FrameBegins(const TH2FrameHeader& Header) = 0;
        virtual bool FramePayload(const uint8_t* Data, uint32_t Length) = 0;
        virtual bool FrameEnds() = 0;
    };

    // Bytes of the direction in order.
    void Take(const uint8_t* Data, uint32_t Length, TSink& Sink);
    // The largest payload the receiver accepts now (its SETTINGS_MAX_FRAME_SIZE).
    void SetMaxFrameSize(uint32_t Size) { FMaxFrameSize = Size; }
    uint32_t MaxFrameSize() const { return FMaxFrameSize; }
    // Why the reading stopped; empty while it goes on or when the sink stopped it.
    const std::string& Error() const { return FError; }
    bool Stopped() const { return FStopped; }

private:
    // Reads the frame header gathered; false when the frame cannot be taken.
    bool BeginFrame(TSink& Sink);
    bool Stop(std::string Why = {});

    uint8_t FHeader[H2::FrameHeaderBytes] = {};
    uint32_t FHeaderHeld = 0;
    bool FInFrame = false;
    uint32_t FLeft = 0; // payload bytes of the current frame still to come
    uint32_t FMaxFrameSize = H2::DefaultMaxFrameSize;
    bool FStopped = false;
    std::string FError;
};
