// TLS record framing: the same records whatever the pieces a stream comes in, handed out in
// place when a piece holds them whole, and a header no record has ending the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/RecordReader.h"

namespace {

struct TSeen {
    uint8_t Type = 0;
    uint16_t Version = 0;
    std::vector<uint8_t> Bytes;
    bool operator==(const TSeen&) const = default;
};

std::vector<uint8_t> Record(uint8_t type, uint16_t version, size_t length, uint8_t seed = 0)
{
    std::vector<uint8_t> bytes = {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    for (size_t i = 0; i < length; ++i)
        bytes.push_back(static_cast<uint8_t>(seed + i * 13));
    return bytes;
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct TRun {
    std::vector<TSeen> Records;
    size_t InPlace = 0; // records handed out from inside the piece they came in
    uint64_t MaxHeld = 0;
    bool Broken = false;
};

// Reads the stream in pieces cut at the offsets (ascending).
TRun Read(const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts)
{
    TRecordReader reader;
    TRun run;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : stream.size();
        // Each piece a copy of its own, so that a record handed out in place points into it.
        const std::vector<uint8_t> piece(stream.begin() + from, stream.begin() + to);
        reader.Take(piece.data(), piece.size(), [&](const TRecord& record) {
            run.Records.push_back({record.Type, record.Version, {record.Data, record.Data + record.Length}});
            if (record.Data >= piece.data() && record.Data + record.Length <= piece.data() + piece.size())
                ++run.InPlace;
        });
        run.MaxHeld = std::max(run.MaxHeld, reader.Held());
        from = to;
    }
    run.Broken = reader.Broken();
    return run;
}

} // namespace

TEST(RecordReader, RecordsCutAtEveryPlaceComeOutTheSame)
{
    const std::vector<std::vector<uint8_t>> records = {
        Record(22, 0x0301, 60, 1), Record(20, 0x0303, 1, 2), Record(23, 0x0303, 0), Record(23, 0x0303, 120, 3),
        Record(21, 0x0303, 2, 4), Record(22, 0x0303, 4, 5)};
    const std::vector<uint8_t> stream = Join(records);
    std::vector<TSeen> expected;
    for (const auto& r : records)
        expected.push_back({r[0], static_cast<uint16_t>(r[1] << 8 | r[2]), {r.begin() + 5, r.end()}});

    const TRun whole = Read(stream, {});
    EXPECT_EQ(whole.Records, expected);
    EXPECT_EQ(whole.InPlace, records.size()) << "a record inside one piece was copied";
    EXPECT_EQ(whole.MaxHeld, 0u);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        for (size_t second = cut; second <= std::min(stream.size(), cut + 7); ++second) {
            const TRun run = Read(stream, {cut, second});
            ASSERT_EQ(run.Records, expected) << "cut at " << cut << " and " << second;
            // Only the records the cuts fall in may be copied.
            EXPECT_GE(run.InPlace, records.size() - 2) << "cut at " << cut << " and " << second;
        }
    }
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < stream.size(); ++at)
        everyByte.push_back(at);
    EXPECT_EQ(Read(stream, everyByte).Records, expected);
}

TEST(RecordReader, AHeaderCutAnywhereWaitsUntilItIsWhole)
{
    const std::vector<uint8_t> record = Record(23, 0x0303, 3, 6);
    for (size_t cut = 1; cut < TRecordReader::HeaderBytes; ++cut) {
        TRecordReader reader;
        int seen = 0;
        const auto count = [&](const TRecord& r) {
            ++seen;
            EXPECT_EQ(r.Length, 3u);
        };
        reader.Take(record.data(), cut, count);
        EXPECT_EQ(seen, 0);
        EXPECT_EQ(reader.Held(), cut);
        reader.Take(record.data() + cut, record.size() - cut, count);
        EXPECT_EQ(seen, 1) << "header cut after " << cut;
        EXPECT_EQ(reader.Held(), 0u);
    }
}

TEST(RecordReader, TheLongestRecordIsReadAndALongerOneEndsTheStream)
{
    const std::vector<uint8_t> longest = Record(23, 0x0303, TRecordReader::MaxRecordBytes, 7);
    const TRun run = Read(Join({longest, longest}), {3, 9000, TRecordReader::MaxRecordBytes + 5 + 2});
    ASSERT_EQ(run.Records.size(), 2u);
    EXPECT_EQ(run.Records[0].Bytes, std::vector<uint8_t>(longest.begin() + 5, longest.end()));
    EXPECT_LE(run.MaxHeld, TRecordReader::HeaderBytes + TRecordReader::MaxRecordBytes);
    EXPECT_FALSE(run.Broken);

    struct TCase {
        const char* What;
        std::vector<uint8_t> Bad;
    } cases[] = {
        {"one byte too long", Record(23, 0x0303, TRecordReader::MaxRecordBytes + 1)},
        {"the longest length field", {23, 3, 3, 0xFF, 0xFF}},
        {"content type 19", Record(19, 0x0303, 4)},
        {"content type 25", Record(25, 0x0303, 4)},
        {"version 2.0", Record(22, 0x0200, 4)},
        {"version 4.3", Record(22, 0x0403, 4)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::vector<uint8_t> before = Record(22, 0x0303, 10, 8);
        const std::vector<uint8_t> stream = Join({before, c.Bad, before});
        for (size_t cut : {size_t{0}, before.size() + 2, before.size() + 5}) {
            TRecordReader reader;
            std::vector<uint32_t> lengths;
            const auto keep = [&](const TRecord& r) { lengths.push_back(r.Length); };
            reader.Take(stream.data(), cut, keep);
            reader.Take(stream.data() + cut, stream.size() - cut, keep);
            EXPECT_EQ(lengths, std::vector<uint32_t>{10}) << "cut at " << cut;
            EXPECT_TRUE(reader.Broken());
            EXPECT_FALSE(reader.Error().empty());
            reader.Take(before.data(), before.size(), keep);
            EXPECT_EQ(lengths.size(), 1u) << "bytes after the framing error were read";
        }
    }
}

TEST(RecordReader, TheFirstBytesOfAStreamAreTakenForTlsOnlyWhenARecordCanStartThere)
{
    const std::vector<uint8_t> hello = Record(22, 0x0301, 512);
    struct TCase {
        const char* What;
        std::vector<uint8_t> Bytes;
        bool Tls;
    } cases[] = {
        {"a ClientHello record", hello, true},
        {"a header alone", {hello.begin(), hello.begin() + 5}, true},
        {"SSL 3.0 and TLS 1.3 versions", Record(23, 0x0300, 5), true},
        {"version 0x0304", Record(21, 0x0304, 2), true},
        {"four bytes", {hello.begin(), hello.begin() + 4}, false},
        {"an HTTP request", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, false},
        {"heartbeat", Record(24, 0x0303, 5), false},
        {"content type 19", Record(19, 0x0303, 5), false},
        {"version 0x0305", Record(22, 0x0305, 5), false},
        {"SSL 2 style", Record(22, 0x0200, 5), false},
        {"too long", Record(22, 0x0301, TRecordReader::MaxRecordBytes + 1), false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TRecordReader::LooksLikeRecord(c.Bytes.data(), c.Bytes.size()), c.Tls) << c.What;
}
