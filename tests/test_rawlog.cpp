// The raw capture log: record layout and the choice of its file.
#include <gtest/gtest.h>

#include "FrameBuilder.h"

namespace {

// The log record that one frame gives; the frame is kept for comparison.
std::string RecordOf(const std::vector<uint8_t>& frame)
{
    std::string dir = MakeTempDir("rawlog");
    TSegment seg;
    EXPECT_TRUE(DecodeFrame(frame.data(), static_cast<uint32_t>(frame.size()), LinkHeaderSize, seg));
    {
        TFileStream log(dir + "/log", TFileMode::Create);
        WriteLogRecord(log, seg, frame.data() + frame.size());
    }
    return ReadWholeFile(dir + "/log");
}

std::string Bytes(const std::vector<uint8_t>& frame, size_t at, size_t n)
{
    return std::string(reinterpret_cast<const char*>(frame.data() + at), n);
}

} // namespace

TEST(RawLog, RecordBytes)
{
    TFrameSpec s;
    s.IHL = 6; // the 21 logged IP bytes end inside the options
    s.DataOffset = 6;
    s.Payload = "PAYLOAD";
    std::vector<uint8_t> frame = BuildFrame(s);
    std::string rec = RecordOf(frame);
    ASSERT_EQ(rec.size(), 46u + 7u);
    EXPECT_EQ(rec.substr(0, 21), Bytes(frame, 14, 21));
    EXPECT_EQ(rec.substr(21, 21), Bytes(frame, 14 + 24, 21));
    EXPECT_EQ(rec.substr(42, 4), std::string("\x07\x00\x00\x00", 4));
    EXPECT_EQ(rec.substr(46), "PAYLOAD");
}

TEST(RawLog, IPv6RecordHoldsTheFirstBytesOfTheFixedHeader)
{
    // The record layout stays: 21 bytes of the IPv6 header (version, lengths, next header,
    // hop limit and the first 13 bytes of the source address), then the TCP header, which
    // follows the extension headers.
    TFrameSpec s = IPv6Spec();
    s.Extensions = {{0, 0}, {60, 1}};
    s.Payload = "SIX";
    std::vector<uint8_t> frame = BuildFrame(s);
    std::string rec = RecordOf(frame);
    ASSERT_EQ(rec.size(), 46u + 3u);
    EXPECT_EQ(rec.substr(0, 21), Bytes(frame, 14, 21));
    EXPECT_EQ(rec[0] & 0xF0, 0x60);
    EXPECT_EQ(rec.substr(21, 21), Bytes(frame, TCPOffset(s), 21));
    EXPECT_EQ(rec.substr(42, 4), std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(rec.substr(46), "SIX");
}

TEST(RawLog, TwentyFirstTcpByteBeyondCaptureIsZero)
{
    std::vector<uint8_t> frame = BuildFrame(TFrameSpec{}); // bare 20-byte TCP header ends the frame
    std::string rec = RecordOf(frame);
    ASSERT_EQ(rec.size(), 46u);
    EXPECT_EQ(rec.substr(21, 20), Bytes(frame, 34, 20));
    EXPECT_EQ(rec[41], '\0');
    EXPECT_EQ(rec.substr(42, 4), std::string(4, '\0'));
}

TEST(RawLog, FileChoice)
{
    std::string dir = MakeTempDir("logchoice");
    EXPECT_EQ(ChooseLogFileName(dir), dir + "/Kestrup1.log");
    WriteWholeFile(dir + "/Kestrup1.log", "x");
    EXPECT_EQ(ChooseLogFileName(dir), dir + "/Kestrup2.log");
    WriteWholeFile(dir + "/Kestrup1.log", "");
    EXPECT_EQ(ChooseLogFileName(dir), dir + "/Kestrup1.log") << "an empty log is reused";
    for (int n = 1; n <= 1000; ++n)
        WriteWholeFile(dir + "/Kestrup" + std::to_string(n) + ".log", "x");
    EXPECT_EQ(ChooseLogFileName(dir), dir + "/Kestrup1000.log");
}
