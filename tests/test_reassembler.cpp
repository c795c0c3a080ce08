// One side of a connection put back in order, against a consumer that records what it is
// handed: bytes with their offsets, gaps and the close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tcp/Reassembler.h"

namespace {

// Messages begin with 'M'. Until one has begun, bytes that do not begin one are refused
// as no start (the segment that begins the message was overtaken).
class TRecorder : public TStreamConsumer {
public:
    TTake Data(TSide, uint64_t offset, uint8_t* data, uint32_t length) override
    {
        if (!Started) {
            if (data[0] != 'M')
                return TTake::NotAStart;
            Started = true;
        }
        EXPECT_EQ(offset, NextOffset) << "offsets run on without holes";
        NextOffset = offset + length;
        if (KeepBytes)
            Stream.append(reinterpret_cast<const char*>(data), length);
        return TTake::Taken;
    }
    void Gap(TSide, uint64_t offset, uint64_t length, TGapCause) override
    {
        EXPECT_EQ(offset, NextOffset);
        Gaps.push_back(length);
        NextOffset = offset + length;
        Started = false;
    }
    void SideClosed(TSide) override { ++Closes; }
    bool FinishMessage() override { return false; }
    void End(TEndReason) override {}
    bool Begins(TSide, const uint8_t* data, uint32_t length) const override { return length > 0 && data[0] == 'M'; }
    bool Awaits(TSide) const override { return true; }
    bool HoldsOpen(TSide) const override { return false; }
    bool RewritesBytes(TSide) const override { return false; }
    std::string Describe() const override { return "flow"; }

    bool Started = false;
    bool KeepBytes = true;
    uint64_t NextOffset = 0;
    std::string Stream;
    std::vector<uint64_t> Gaps;
    int Closes = 0;
};

// A segment of the side at seq, with its TCP header built here.
class TSide1 {
public:
    explicit TSide1(TSide side = TSide::Server)
        : Env{Budget, Scratch, [this](const std::string& text, int32_t) { Logs.push_back(text); }},
          Side(side, Env, Consumer)
    {
    }

    bool Add(uint32_t seq, const std::string& bytes, bool fin = false)
    {
        const char* data = bytes.data();
        const size_t length = bytes.size();
        uint8_t tcp[20] = {};
        for (int i = 0; i < 4; ++i)
            tcp[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        tcp[12] = 0x50;
        tcp[13] = static_cast<uint8_t>(TCP_ACK | (fin ? TCP_FIN : 0));
        TSegment segment;
        segment.TCP = reinterpret_cast<const TTCPHeader*>(tcp);
        segment.Payload = reinterpret_cast<const uint8_t*>(data);
        segment.PayloadLen = static_cast<uint32_t>(length);
        return Side.Add(segment);
    }

    TParkBudget Budget;
    Tbuf Scratch{0};
    std::vector<std::string> Logs;
    TFlowEnv Env;
    TRecorder Consumer;
    TReassembler Side;
};

} // namespace

TEST(Reassembler, OutOfOrderAcrossTheWrapOfSequenceNumbers)
{
    TSide1 s;
    const uint32_t start = 0xFFFFFF00u;
    s.Side.StartAt(start);
    const std::string bytes = "M" + std::string(999, 'x');
    // Taken in the order 2, 3, 1: the later ones wait, across 2^32, for the first.
    s.Add(start + 600, bytes.substr(600));
    s.Add(start + 300, bytes.substr(300, 300));
    EXPECT_TRUE(s.Consumer.Stream.empty());
    s.Add(start, bytes.substr(0, 300));
    EXPECT_EQ(s.Consumer.Stream, bytes);
    EXPECT_EQ(s.Side.Offset(), 1000u);
    EXPECT_EQ(s.Side.ExpectedSeq(), start + 1000);
    EXPECT_FALSE(s.Side.Waiting());
}

TEST(Reassembler, OffsetsPassFourGibibytesWhileSequenceNumbersWrap)
{
    TSide1 s;
    s.Consumer.KeepBytes = false;
    std::string segment(65000, 'y');
    segment[0] = 'M';
    const uint32_t start = 123456789;
    s.Side.StartAt(start);
    const uint64_t total = (uint64_t(1) << 32) + 5 * 65000;
    uint32_t seq = start;
    for (uint64_t sent = 0; sent < total; sent += segment.size()) {
        s.Add(seq, segment);
        seq += static_cast<uint32_t>(segment.size());
    }
    EXPECT_EQ(s.Side.Offset(), (total + 64999) / 65000 * 65000);
    EXPECT_EQ(s.Consumer.NextOffset, s.Side.Offset());
    EXPECT_EQ(s.Side.ExpectedSeq(), seq);
}

TEST(Reassembler, AcknowledgedGapIsGivenUpAndTheStreamGoesOnAtTheNextStart)
{
    TSide1 s;
    s.Side.StartAt(1000);
    s.Add(1000, "M-first-");           // 8 bytes
    s.Add(1100, "tail of the lost");   // 1008..1100 never comes
    s.Add(1116, "M-second");
    s.Side.Acknowledged(1050);         // within the bytes seen: the hole is proved lost
    ASSERT_EQ(s.Consumer.Gaps, std::vector<uint64_t>{1116 - 1008});
    EXPECT_EQ(s.Consumer.Stream, "M-first-M-second");
    EXPECT_EQ(s.Side.Offset(), 1124u - 1000u);
    EXPECT_EQ(s.Budget.GapsGivenUp, 1u);
    ASSERT_EQ(s.Logs.size(), 1u);
    EXPECT_EQ(s.Logs[0], "Gap never filled, given up: flow Seq:1008");

    // An acknowledgement beyond every byte seen proves nothing.
    TSide1 t;
    t.Side.StartAt(1000);
    t.Add(1000, "M-first-");
    t.Add(1100, "M-later");
    t.Side.Acknowledged(2000);
    EXPECT_TRUE(t.Consumer.Gaps.empty());
    EXPECT_TRUE(t.Side.Waiting());
}

TEST(Reassembler, FinCountsWhereItLiesNotWhenItComes)
{
    TSide1 s;
    s.Side.StartAt(0xFFFFFFFEu); // the FIN lands on sequence number 8
    EXPECT_FALSE(s.Add(0xFFFFFFFEu + 5, "world", true)) << "bytes before it are missing";
    EXPECT_FALSE(s.Side.ClosedInOrder());
    EXPECT_EQ(s.Consumer.Closes, 0);
    EXPECT_FALSE(s.Add(0xFFFFFFFEu, "Mello")) << "the FIN's own segment came before";
    EXPECT_TRUE(s.Side.ClosedInOrder());
    EXPECT_EQ(s.Consumer.Closes, 1);
    EXPECT_EQ(s.Consumer.Stream, "Melloworld");

    // A bare FIN ahead of the expected number closes the side once the bytes before it come.
    TSide1 t;
    t.Side.StartAt(0);
    t.Add(0, "Mab");
    t.Side.FinAt(5);
    EXPECT_EQ(t.Consumer.Closes, 0);
    t.Add(3, "cd");
    EXPECT_TRUE(t.Side.ClosedInOrder());
    EXPECT_EQ(t.Consumer.Closes, 1);
}

TEST(Reassembler, SegmentsFarAheadAreRefusedNotKept)
{
    TSide1 s;
    s.Side.StartAt(0);
    s.Add(0, "M");
    s.Add(1 + ParkWindowBytes, "far away");
    EXPECT_EQ(s.Budget.RefusedOutsideWindow, 1u);
    EXPECT_FALSE(s.Side.Waiting());
    s.Add(1 + ParkWindowBytes - 10, "near");
    EXPECT_TRUE(s.Side.Waiting()) << "within the window it waits";
}

TEST(Reassembler, OvertakenStartIsParkedAndTheNextSegmentTakenAsTheStart)
{
    TSide1 s;
    s.Side.StartAt(100);
    s.Add(100, "body without its start");
    EXPECT_FALSE(s.Side.Known()) << "taken up again at the next segment";
    EXPECT_TRUE(s.Consumer.Stream.empty());
}

// A reset is believed from the side's next byte up to ResetWindow past the furthest byte
// seen (bytes the capture lost may lie between), modulo 2^32; a side not yet started has
// nothing to hold it against.
TEST(Reassembler, ResetInTheWindowOfItsSender)
{
    TSide1 s;
    EXPECT_TRUE(s.Side.ResetInWindow(12345)) << "no start known";
    const uint32_t start = 0xFFFFFF00u; // the window wraps past 0
    s.Side.StartAt(start);
    s.Add(start, "M-first");
    s.Add(start + 1000, "M-after a hole"); // waits: the furthest byte seen is beyond it
    const uint32_t next = start + 7, furthest = start + 1014;
    const struct {
        uint32_t Seq;
        bool Taken;
    } cases[] = {
        {next, true},
        {next - 1, false},
        {next - 70000, false},
        {furthest, true},
        {furthest + TReassembler::ResetWindow - 1, true},
        {furthest + TReassembler::ResetWindow, false},
        {next + (1u << 31), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.Side.ResetInWindow(c.Seq), c.Taken) << c.Seq;
}
