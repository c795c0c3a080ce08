#include "h2/FrameReader.h"

#include <algorithm>
#include <cstring>

#include "platform/NetOrder.h"

bool TH2FrameReader::Stop(std::string Why)
{
    FStopped = true;
    FError = std::move(Why);
    return false;
}

bool TH2FrameReader::BeginFrame(TSink& Sink)
{
    TH2FrameHeader header;
    header.Length = (uint32_t(FHeader[0]) << 16) | (uint32_t(FHeader[1]) << 8) | FHeader[2];
    header.Type = FHeader[3];
    header.Flags = FHeader[4];
    header.Stream = ReadLongBE(FHeader + 5) & 0x7fffffffu;
    FHeaderHeld = 0;
    if (header.Length > FMaxFrameSize)
        return Stop("frame of " + std::to_string(header.Length) + " bytes, more than the " +
                    std::to_string(FMaxFrameSize) + " allowed");
    FInFrame = true;
    FLeft = header.Length;
    if (!Sink.FrameBegins(header))
        return Stop();
    if (FLeft == 0) {
        FInFrame = false;
        if (!Sink.FrameEnds())
            return Stop();
    }
    return true;
}

void TH2FrameReader::Take(const uint8_t* Data, uint32_t Length, TSink& Sink)
{
    while (Length > 0 && !FStopped) {
        if (!FInFrame) {
            const uint32_t n = std::min(Length, H2::FrameHeaderBytes - FHeaderHeld);
            std::memcpy(FHeader + FHeaderHeld, Data, n);
            FHeaderHeld += n;
            Data += n;
            Length -= n;
            if (FHeaderHeld == H2::FrameHeaderBytes && !BeginFrame(Sink))
                return;
            continue;
        }
        const uint32_t n = std::min(Length, FLeft);
        FLeft -= n;
        if (!Sink.FramePayload(Data, n)) {
            Stop();
            return;
        }
        Data += n;
        Length -= n;
        if (FLeft == 0) {
            FInFrame = false;
            if (!Sink.FrameEnds()) {
                Stop();
                return;
            }
        }
    }
}
