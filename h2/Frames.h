#pragma once
// The HTTP/2 framing layer's fixed values (RFC 9113): frame types and flags, the settings
// this program reads, and the sizes that bound a frame.
#include <cstdint>
#include <string>

namespace H2 {

enum class TFrameType : uint8_t {
    Data = 0x0,
    Headers = 0x1,
    Priority = 0x2,
    RstStream = 0x3,
    Settings = 0x4,
    PushPromise = 0x5,
    Ping = 0x6,
    GoAway = 0x7,
    WindowUpdate = 0x8,
    Continuation = 0x9,
};

constexpr uint8_t FlagEndStream = 0x1;
constexpr uint8_t FlagAck = 0x1; // SETTINGS and PING
constexpr uint8_t FlagEndHeaders = 0x4;
constexpr uint8_t FlagPadded = 0x8;
constexpr uint8_t FlagPriority = 0x20;

constexpr uint16_t SettingHeaderTableSize = 0x1;
constexpr uint16_t SettingMaxFrameSize = 0x5;

constexpr uint32_t FrameHeaderBytes = 9;
// What a peer may send before the other side allows more, and the most any setting allows.
constexpr uint32_t DefaultMaxFrameSize = 16384;
constexpr uint32_t LargestMaxFrameSize = (1u << 24) - 1;
constexpr uint32_t DefaultHeaderTableSize = 4096;

} // namespace H2

// One frame's 9-byte header, read.
struct TH2FrameHeader {
    uint32_t Length = 0;
    uint8_t Type = 0;
    uint8_t Flags = 0;
    uint32_t Stream = 0; // the reserved bit cleared

    bool Is(H2::TFrameType type) const { return Type == static_cast<uint8_t>(type); }
    bool Has(uint8_t flag) const { return (Flags & flag) != 0; }
};

// The name of an RST_STREAM or GOAWAY error code, as the RFC spells it ("CANCEL"); a code
// it does not name is given in hexadecimal.
std::string H2ErrorName(uint32_t code);
