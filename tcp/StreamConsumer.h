#pragma once
// What the flow table hands to the protocol above it: each side's bytes in sequence order
// with their 64-bit offset from the side's start, the bytes it gives up (gaps), the close of
// a side and the end of the flow with its reason; and the few questions it asks back. The
// table knows no protocol: a factory, asked when a flow appears, gives each flow its
// consumer.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/NetOrder.h"

// The two sides of a flow: the client opened it, the server answers.
enum class TSide { Client, Server };

// Why a flow leaves the table.
enum class TEndReason {
    Fin,         // done: its last awaited message came after a FIN
    TimedOut,    // silent for longer than the table waits
    Evicted,     // pushed out by a new flow when the table was full
    OutOfMemory, // memory for it ran out
    PortsReused, // a new SYN on the ports of a flow that had ended (a FIN, another start)
    RunEnded,    // the capture run ended with the flow still open
    Rst,         // a reset in the window of its sender ended it at once
};

// Why bytes of a side are given up.
enum class TGapCause {
    NotCaptured,  // the capture never showed them, and they will not come again
    CutBySnapLen, // the capture's snapshot length cut them off their frames
};

// The flow a consumer is opened for.
struct TFlowInfo {
    TIPAddress ClientIP;
    TIPAddress ServerIP;
    uint16_t ClientPort = 0; // network byte order, as in the headers
    uint16_t ServerPort = 0;
    int32_t Number = 0; // serial number of the flow in the program, for reports
};

class TStreamConsumer {
public:
    enum class TTake {
        Taken,
        // The bytes cannot begin what the consumer waits for (the segment that begins it
        // was overtaken): the table parks them and takes the next segment as the start.
        NotAStart,
    };

    virtual ~TStreamConsumer() = default;

    // Bytes of a side in order, at offset from its start. They may be rewritten in place
    // while RewritesBytes(side) says so (the table then hands over a writable copy), and
    // stay valid only during the call.
    virtual TTake Data(TSide side, uint64_t offset, uint8_t* data, uint32_t length) = 0;
    // The side's bytes from offset on are given up: length of them, or 0 when it is not known
    // where the stream is taken up again. What follows comes at offset + length.
    virtual void Gap(TSide side, uint64_t offset, uint64_t length, TGapCause cause) = 0;
    // The side's FIN was reached in order: it sends no more.
    virtual void SideClosed(TSide side) = 0;
    // After each segment: a message that its bytes or a side's close completed is finished.
    // True when one was.
    virtual bool FinishMessage() = 0;
    // The flow leaves the table: what is unfinished is given up and reported.
    virtual void End(TEndReason reason) = 0;

    // The bytes begin a message of the side: where a stream picked up after a gap goes on.
    virtual bool Begins(TSide side, const uint8_t* data, uint32_t length) const = 0;
    // A message of the side is awaited.
    virtual bool Awaits(TSide side) const = 0;
    // A message of the side whose end was announced has not reached it: a close of that
    // side does not end the flow, so that a later flow may still take what came.
    virtual bool HoldsOpen(TSide side) const = 0;
    // The side's bytes to come may be rewritten in place by Data.
    virtual bool RewritesBytes(TSide side) const = 0;
    // What the flow carries now, for the table's reports.
    virtual std::string Describe() const = 0;
};

class TConsumerFactory {
public:
    virtual ~TConsumerFactory() = default;
    // The client's bytes of a flow whose opening was not captured: whether it is followed
    // from here.
    virtual bool FollowsFromMiddle(const uint8_t* data, uint32_t length) const = 0;
    // A flow appears: its consumer, which the flow owns.
    virtual std::unique_ptr<TStreamConsumer> Open(const TFlowInfo& flow) = 0;
};
