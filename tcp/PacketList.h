#pragma once
// The out-of-order store of one connection's server-to-client segments: segments that
// arrived ahead of the expected sequence number, and segments parked before the response
// header was recognised.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tcp/WindowBuf.h"

struct TPacketEntry {
    uint32_t Seq = 0;
    uint32_t Len = 0; // 0: the entry is free
};

class TPacketList1 {
public:
    // The store's ring holds 2 MiB of sequence space and a 64 KiB mirror, so that any
    // IPv4 segment can be stored anywhere and read back whole, and a connection can have
    // well over 1 MiB waiting.
    static constexpr uint32_t RingBits = 21;
    static constexpr uint32_t MirrorSize = 65536;

    // Refusals other than duplicates are reported here (LogLevelAnomaly).
    using TLogSink = std::function<void(const std::string& text, int level)>;

    explicit TPacketList1(TLogSink log = {});
    TPacketList1(const TPacketList1&) = delete;
    TPacketList1& operator=(const TPacketList1&) = delete;

    // False when refused: a duplicate of a stored sequence number, or a segment that would
    // share ring bytes with another stored segment at a different sequence number. A
    // retransmission from a stored number that brings more bytes lengthens that entry.
    bool AddPacket(uint32_t seq, const uint8_t* data, uint32_t len);
    // On true, pointer addresses the byte with sequence number expected and length counts
    // the stored bytes from there to the end of its segment. The bytes may be changed in
    // place and stay valid until the next AddPacket.
    bool GetPacket(uint32_t expected, uint8_t*& pointer, uint32_t& length);
    int32_t PendingCount() const;

private:
    TWindowBuf FWindow;
    std::vector<TPacketEntry> FEntries;
    TLogSink FLog;
};
