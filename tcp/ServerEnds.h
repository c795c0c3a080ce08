#pragma once
// The addresses and ports that have answered as servers in this run, the most recent ones:
// a segment from one of them is never the client's side of a connection picked up in the
// middle, whatever its bytes look like (a server's retransmission of a body that happens to
// begin "GET " after its connection has ended, say).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

#include "platform/NetOrder.h"

class TServerEnds {
public:
    // Kept at most; the oldest goes first beyond it. Ends of servers that have been silent
    // through this many other servers' connections are forgotten.
    static constexpr size_t MaxEnds = 65536;

    // address:port answered as a server (network byte order, as in the headers).
    void Add(const TIPAddress& address, uint16_t port);
    bool Contains(const TIPAddress& address, uint16_t port) const;

private:
    struct TEnd {
        TIPAddress Address;
        uint16_t Port;
        bool operator==(const TEnd&) const = default;
    };
    struct TEndHash {
        size_t operator()(const TEnd& end) const;
    };
    std::unordered_set<TEnd, TEndHash> FEnds;
    std::deque<TEnd> FOrder; // oldest first
};
