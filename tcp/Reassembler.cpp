#include "tcp/Reassembler.h"

#include "platform/NetOrder.h"

TReassembler::TReassembler(TSide Side, TFlowEnv& Env, TStreamConsumer& Consumer)
    : FSide(Side), FEnv(Env), FConsumer(Consumer)
{
}

void TReassembler::StartAt(uint32_t Seq)
{
    if (!FKnown)
        ExpectAt(Seq);
}

void TReassembler::ExpectAt(uint32_t Seq)
{
    FKnown = true;
    FSeq = Seq;
}

bool TReassembler::Add(const TSegment& Segment)
{
    const uint32_t Seq = PayloadSeq(*Segment.TCP);
    const bool Fin = Segment.TCP->Flags() & TCP_FIN;
    const uint8_t* Payload = Segment.Payload;
    const uint32_t Length = Segment.PayloadLen;
    bool result = false;
    if (Fin) {
        FFinSeen = true;
        FFinSeq = Seq + Length;
    }
    if (!FBytesSeen || SeqBefore(FEnd, Seq + Length)) {
        FBytesSeen = true;
        FEnd = Seq + Length;
    }
    StartAt(Seq);

    if (SeqBefore(FSeq, Seq)) {
        Store(Seq, Payload, Length);
        if (GapNeverFills())
            GiveUpGap();
    } else if (SeqBefore(FSeq, Seq + Length)) {
        // Starts at or before the expected number and brings new bytes: its new tail is
        // taken as if it had come in order.
        const uint32_t old = FSeq - Seq;
        if (old > 0)
            FEnv.Log(PartlyOldText(Segment, Seq), LogLevelAnomaly);
        result = Fin;
        TakeInOrder(Payload + old, Length - old);
    }
    // Wholly old segments are retransmissions and change nothing.
    if (Segment.CutLen > 0) {
        BytesCut(Seq + Length, Segment.CutLen);
        result = false;
    }

    if (Waiting())
        result = false;
    if (ClosedInOrder())
        FConsumer.SideClosed(FSide);
    return result;
}

void TReassembler::FinAt(uint32_t Seq)
{
    FFinSeen = true;
    FFinSeq = Seq;
    if (FKnown && FSeq == Seq)
        FConsumer.SideClosed(FSide);
}

uint8_t* TReassembler::WritableCopy(const uint8_t* Data, uint32_t Length)
{
    if (!FConsumer.RewritesBytes(FSide))
        return const_cast<uint8_t*>(Data);
    FEnv.Scratch.Len = 0;
    FEnv.Scratch.Append(Data, Length);
    return FEnv.Scratch.Data;
}

TStreamConsumer::TTake TReassembler::Deliver(uint8_t* Data, uint32_t Length)
{
    const TStreamConsumer::TTake take = FConsumer.Data(FSide, FOffset, Data, Length);
    if (take == TStreamConsumer::TTake::Taken) {
        FOffset += Length;
        FSeq += Length;
    }
    return take;
}

void TReassembler::TakeInOrder(const uint8_t* Payload, uint32_t Length)
{
    if (Deliver(WritableCopy(Payload, Length), Length) == TStreamConsumer::TTake::Taken) {
        Drain();
    } else {
        // Not where a message begins: that segment was overtaken. Keep this one and take
        // the next segment as the new start.
        Store(FSeq, Payload, Length);
        FKnown = false;
    }
}

void TReassembler::Store(uint32_t Seq, const uint8_t* Payload, uint32_t Length)
{
    if (!FPackets)
        FPackets = std::make_unique<TPacketList1>(FEnv.Log, &FEnv.Budget);
    const uint64_t refused = FEnv.Budget.RefusedForLimits();
    // Ahead of a known expected number, a segment is parked only within the window after it.
    FPackets->AddPacket(Seq, Payload, Length, FKnown ? FSeq : Seq);
    if (FEnv.Budget.RefusedForLimits() != refused)
        FParkRefused = true;
}

void TReassembler::Drain()
{
    uint8_t* pointer = nullptr;
    uint32_t length = 0;
    while (FPackets && FPackets->GetPacket(FSeq, pointer, length)) {
        // During a drain every stored segment counts as taken: it was parked as the start.
        FOffset += length;
        FConsumer.Data(FSide, FOffset - length, pointer, length);
        FSeq += length;
    }
}

bool TReassembler::ClosedInOrder() const
{
    return FFinSeen && FKnown && FSeq == FFinSeq;
}

bool TReassembler::ResetInWindow(uint32_t Seq) const
{
    if (!FKnown)
        return true;
    const uint32_t furthest = FBytesSeen && SeqBefore(FSeq, FEnd) ? FEnd : FSeq;
    return SeqAtOrBefore(FSeq, Seq) && SeqBefore(Seq, furthest + ResetWindow);
}

bool TReassembler::GapNeverFills() const
{
    if (!FPackets || !FKnown)
        return false;
    return FParkRefused || FPackets->HeldBytes() >= FEnv.Budget.GiveUpGapBytes;
}

void TReassembler::Acknowledged(uint32_t Ack)
{
    if (Waiting() && FKnown && FBytesSeen && SeqBefore(FSeq, Ack) && SeqAtOrBefore(Ack, FEnd))
        GiveUpGap();
}

void TReassembler::BytesCut(uint32_t Seq, uint32_t Length)
{
    FCutSinceGap = true;
    if (!FBytesSeen || SeqBefore(FEnd, Seq + Length)) {
        FBytesSeen = true;
        FEnd = Seq + Length;
    }
    // Reached in order, they are known to be gone: nothing waits for them.
    if (FKnown && FSeq == Seq)
        GiveUpGap();
}

void TReassembler::GiveUpGap()
{
    const TGapCause cause = FCutSinceGap ? TGapCause::CutBySnapLen : TGapCause::NotCaptured;
    FParkRefused = false;
    FCutSinceGap = false;
    ++FEnv.Budget.GapsGivenUp;
    FEnv.Log(std::string(cause == TGapCause::CutBySnapLen ? "Bytes cut by the snapshot length, given up: "
                                                          : "Gap never filled, given up: ") +
                 FConsumer.Describe() + " Seq:" + std::to_string(FSeq),
             LogLevelAnomaly);
    // The stream is taken up again at the first waiting segment that begins a message.
    uint32_t seq = 0;
    const TSide side = FSide;
    TStreamConsumer& consumer = FConsumer;
    const bool takenUp =
        FPackets &&
        FPackets->SkipToFirst(
            [&consumer, side](const uint8_t* data, uint32_t len) { return consumer.Begins(side, data, len); }, seq);
    const uint64_t lost = takenUp ? seq - FSeq : 0;
    FConsumer.Gap(FSide, FOffset, lost, cause);
    FOffset += lost;
    if (takenUp) {
        ExpectAt(seq);
        Drain();
    } else {
        FPackets.reset();
        FKnown = false;
    }
}

void TReassembler::ForgetEmptyStore()
{
    if (FPackets && FPackets->PendingCount() == 0)
        FPackets.reset();
}

void TReassembler::Clear()
{
    FPackets.reset();
}

std::string TReassembler::PartlyOldText(const TSegment& Segment, uint32_t Seq) const
{
    const TTCPHeader* TCP = Segment.TCP;
    return "<<<<<<<<<<<<< " + FConsumer.Describe() + IPToStr(Segment.SourceIP) +
           " Port:" + std::to_string(HostPort(TCP->SourcePort())) + " > " + IPToStr(Segment.DestIP) +
           " Port:" + std::to_string(HostPort(TCP->DestPort())) + " Seq:" + std::to_string(Seq) +
           " > SeqPos:" + std::to_string(FSeq) + " ws: " + std::to_string(TCP->Window()) +
           " Len= " + std::to_string(Segment.PayloadLen);
}
