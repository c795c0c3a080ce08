#pragma once
// One side of a connection put back in order: the side's next expected sequence number, the
// 64-bit offset of its next byte from the side's start, and the out-of-order store with the
// decision when a gap is given up. The bytes go to the connection's stream consumer, in
// order.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Bytes.h"
#include "platform/LogLevel.h"
#include "tcp/Headers.h"
#include "tcp/PacketList.h"
#include "tcp/StreamConsumer.h"

// What the connections of one table share: the budget of their stores, one writable copy of
// the segment being handled (one segment is handled at a time), and the table's diagnostics.
struct TFlowEnv {
    TParkBudget& Budget;
    Tbuf& Scratch;
    TLogEvent Log;
};

class TReassembler {
public:
    // How far beyond the furthest byte seen a reset may lie and still be believed: the
    // bytes a sender may have in flight that the capture did not show. A forged reset
    // must guess its number within it.
    static constexpr uint32_t ResetWindow = uint32_t(1) << 20;

    // Consumer and Env outlive the reassembler.
    TReassembler(TSide Side, TFlowEnv& Env, TStreamConsumer& Consumer);
    TReassembler(const TReassembler&) = delete;
    TReassembler& operator=(const TReassembler&) = delete;

    // The side's stream begins at Seq (after its SYN), unless its start is known already: a
    // first data segment that arrives after the second is then taken in its place.
    void StartAt(uint32_t Seq);
    // A segment of this side that carries bytes: taken in order, or kept until the bytes
    // before it come. True when it also carries the side's FIN, its bytes were taken in
    // order, and nothing waits behind a gap. Bytes of it that the capture cut off are given
    // up as soon as the stream reaches them.
    bool Add(const TSegment& Segment);
    // A FIN of this side without bytes, at Seq.
    void FinAt(uint32_t Seq);
    // The other side acknowledged up to Ack: bytes of this side that the capture never showed
    // before it will not come again, so what waits behind them is taken up now.
    void Acknowledged(uint32_t Ack);
    // The side's FIN has been reached in order: it sends no more.
    bool ClosedInOrder() const;
    // A reset of this side at Seq is one its peer would take: at or after the side's next
    // byte, within ResetWindow of the furthest byte seen. A side whose start is not known
    // has nothing to hold a reset against.
    bool ResetInWindow(uint32_t Seq) const;
    // After a message ended: a store that holds nothing goes (what it holds may belong to the
    // next message of a pipeline).
    void ForgetEmptyStore();
    // The connection ends: what waits is dropped.
    void Clear();

    // The next expected number, for texts; meaningful once the start is known.
    uint32_t ExpectedSeq() const { return FSeq; }
    bool Known() const { return FKnown; }
    // Where the side's next byte lies from its start: bytes handed over and given up.
    uint64_t Offset() const { return FOffset; }
    // Segments wait in the store.
    bool Waiting() const { return FPackets && FPackets->PendingCount() > 0; }

private:
    // The bytes as the consumer may take them: the captured frame belongs to the capture
    // library and is copied when the consumer would rewrite it.
    uint8_t* WritableCopy(const uint8_t* Data, uint32_t Length);
    // Hands bytes in order to the consumer; the offset and the expected number move past
    // them when they are taken.
    TStreamConsumer::TTake Deliver(uint8_t* Data, uint32_t Length);
    // Bytes that begin exactly at the expected number.
    void TakeInOrder(const uint8_t* Payload, uint32_t Length);
    void Store(uint32_t Seq, const uint8_t* Payload, uint32_t Length);
    // Whatever moved the expected number may have reached a stored segment: it and those
    // behind it are taken now, or they would wait for ever.
    void Drain();
    void ExpectAt(uint32_t Seq);
    // A gap before the waiting segments that will never be filled: they reached the
    // budget's limit, or a limit refused one.
    bool GapNeverFills() const;
    // Gives the gap and the message it cut up, and goes on at the next waiting segment that
    // begins a message.
    void GiveUpGap();
    std::string PartlyOldText(const TSegment& Segment, uint32_t Seq) const;
    // Length bytes from Seq on were sent but cut off their frames by the capture.
    void BytesCut(uint32_t Seq, uint32_t Length);

    const TSide FSide;
    TFlowEnv& FEnv;
    TStreamConsumer& FConsumer;
    uint32_t FSeq = 0;
    // Whether the start is known; every sequence number, 0 too, is a number.
    bool FKnown = false;
    uint64_t FOffset = 0;
    std::unique_ptr<TPacketList1> FPackets;
    // Where the side's FIN lies, once seen: when the expected number reaches it, the side
    // has sent everything.
    bool FFinSeen = false;
    uint32_t FFinSeq = 0;
    // The end of the furthest bytes seen: an acknowledgement beyond it is no proof of bytes
    // the capture lost.
    bool FBytesSeen = false;
    uint32_t FEnd = 0;
    // The store refused a segment for one of its limits since the last gap was given up.
    bool FParkRefused = false;
    // Bytes were cut off their frames since the last gap was given up: the next one is
    // theirs.
    bool FCutSinceGap = false;
};
