#pragma once
// Settings of the operating system's packet capture socket that the capture library does
// not offer.

#include <cstdint>
#include <vector>

// One classic BPF instruction, laid out as the kernel and the capture library both lay it out.
struct TBpfInstruction {
    uint16_t Code;
    uint8_t JumpTrue;
    uint8_t JumpFalse;
    uint32_t K;
};

// Lets only arriving frames into the socket's buffer, and of those only what filter accepts
// (empty: all of them); leaving ones are refused by the kernel before they take room there.
// The socket holds one filter, so this replaces the one it had. False when the system
// cannot do that (only Linux can).
bool KeepArrivingFramesOnly(int socketHandle, const std::vector<TBpfInstruction>& filter = {});
