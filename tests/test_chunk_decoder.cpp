// The chunk decoder of both directions: each body is read whole, cut in two at every place
// and fed byte by byte, and must give the same data, the same end and the same verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ChunkDecoder.h"

namespace {

using TGrammar = TChunkDecoder::TGrammar;
using TState = TChunkDecoder::TState;

struct TOutcome {
    std::string Data;
    uint64_t Used = 0; // bytes that belong to the message
    TState State = TState::Size;
    std::string Error;
    bool operator==(const TOutcome&) const = default;
};

// Feeds the body in the pieces that the cuts (offsets, ascending) make.
TOutcome Decode(TGrammar grammar, const std::string& body, const std::vector<size_t>& cuts)
{
    TChunkDecoder decoder(grammar);
    TOutcome out;
    const auto keep = [&out](const uint8_t* data, uint64_t length) {
        out.Data.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    };
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : body.size();
        out.Used += decoder.Take(reinterpret_cast<const uint8_t*>(body.data()) + from, to - from, keep);
        from = to;
    }
    out.State = decoder.State();
    out.Error = decoder.Error();
    return out;
}

std::string Name(TState state)
{
    const char* names[] = {"Size", "Extension", "Data", "DataEnd", "Trailers", "Ended", "Malformed"};
    return names[static_cast<int>(state)];
}

} // namespace

TEST(ChunkDecoder, EveryCutGivesTheSameBodyEndAndVerdict)
{
    const std::string ext(2000, 'x');
    struct TCase {
        const char* What;
        std::string Body;
        TState Response, Request; // the verdict of each grammar
        std::string Data;         // the data of those that end
    } cases[] = {
        {"plain", "5\r\nhello\r\n0\r\n\r\nNEXT", TState::Ended, TState::Ended, "hello"},
        {"bare LF", "5\nhello\n0\n\nNEXT", TState::Ended, TState::Ended, "hello"},
        {"extension and trailers", "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\nNEXT",
         TState::Ended, TState::Ended, "hello world"},
        {"blank before an extension", "5 ;e\r\nhello\r\n0\r\n\r\nNEXT", TState::Ended, TState::Ended, "hello"},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", TState::Ended, TState::Ended, "0123456789"},
        {"trailers not ended yet", "5\r\nhello\r\n0\r\nX-T: 1\r\n", TState::Trailers, TState::Trailers, "hello"},
        // Where the grammars differ.
        {"blank after the size", "5 \r\nhello\r\n0\r\n\r\nNEXT", TState::Malformed, TState::Ended, "hello"},
        {"line end before the first size", "\r\n5\r\nhello\r\n0\r\n\r\nNEXT", TState::Ended, TState::Malformed,
         "hello"},
        {"CR not before LF", "5\rX\nhello\r\n0\r\n\r\nNEXT", TState::Malformed, TState::Ended, "hello"},
        {"extension of 2,000 bytes", "5;" + ext + "\r\nhello\r\n0\r\n\r\nNEXT", TState::Ended, TState::Ended,
         "hello"},
        {"size of 2,000 digits", std::string(1999, '0') + "5\r\nhello\r\n0\r\n\r\nNEXT", TState::Malformed,
         TState::Ended, "hello"},
        // Malformed in both.
        {"no size", "x\r\nhello\r\n0\r\n\r\n", TState::Malformed, TState::Malformed, ""},
        {"data not ended by its line end", "5\r\nhelloX\r\n0\r\n\r\n", TState::Malformed, TState::Malformed, ""},
    };
    for (const TCase& c : cases) {
        for (TGrammar grammar : {TGrammar::Response, TGrammar::Request}) {
            const bool response = grammar == TGrammar::Response;
            SCOPED_TRACE(std::string(c.What) + (response ? " (response)" : " (request)"));
            const TOutcome whole = Decode(grammar, c.Body, {});
            const TState verdict = response ? c.Response : c.Request;
            ASSERT_EQ(Name(whole.State), Name(verdict));
            if (verdict == TState::Ended) {
                EXPECT_EQ(whole.Data, c.Data);
                const size_t next = c.Body.rfind("NEXT");
                EXPECT_EQ(whole.Used, next == std::string::npos ? c.Body.size() : next);
            } else {
                EXPECT_EQ(whole.Used, c.Body.size()) << "the rest is the message's, or no body at all";
            }
            EXPECT_EQ(whole.Error.empty(), verdict != TState::Malformed);
            for (size_t cut = 1; cut < c.Body.size(); ++cut)
                ASSERT_EQ(Decode(grammar, c.Body, {cut}), whole) << "cut at " << cut;
            std::vector<size_t> bytes;
            for (size_t at = 1; at < c.Body.size(); ++at)
                bytes.push_back(at);
            EXPECT_EQ(Decode(grammar, c.Body, bytes), whole) << "byte by byte";
        }
    }
}

TEST(ChunkDecoder, ResponseLinesPastTheLimitAndTrailersAcrossMessages)
{
    // A size line with the line end before it may take MaxResponseLine bytes, not one more;
    // past that only an extension goes on, to any length.
    for (size_t zeros : {TChunkDecoder::MaxResponseLine - 5, TChunkDecoder::MaxResponseLine - 4}) {
        const std::string body = "1\r\na\r\n" + std::string(zeros, '0') + "1\r\nb\r\n0\r\n\r\n";
        const TOutcome out = Decode(TGrammar::Response, body, {3});
        EXPECT_EQ(Name(out.State), zeros + 5 <= TChunkDecoder::MaxResponseLine ? "Ended" : "Malformed") << zeros;
    }
    for (size_t extension : {TChunkDecoder::MaxResponseLine - 6, TChunkDecoder::MaxResponseLine, size_t(100000)}) {
        const std::string body = "1\r\na\r\n1;" + std::string(extension, 'e') + "\r\nb\r\n0\r\n\r\n";
        const TOutcome out = Decode(TGrammar::Response, body, {3, 700});
        EXPECT_EQ(Name(out.State), "Ended") << extension;
        EXPECT_EQ(out.Data, "ab") << extension;
    }
    // The last chunk ends the body; its trailers may go on in the next block, after the next
    // message has begun to be expected.
    TChunkDecoder decoder(TGrammar::Response);
    const std::string first = "3\r\nabc\r\n0\r\nX-Long: 1";
    EXPECT_EQ(decoder.Take(reinterpret_cast<const uint8_t*>(first.data()), first.size(), nullptr), first.size());
    EXPECT_TRUE(decoder.LastChunkSeen());
    decoder.NextMessage();
    EXPECT_EQ(decoder.ChunkLen(), -1);
    const std::string rest = "\r\n\r\nHTTP/1.1 200 OK";
    EXPECT_EQ(decoder.Take(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), nullptr), 4u);
    EXPECT_EQ(Name(decoder.State()), "Ended");
    decoder.Forget();
    EXPECT_EQ(Name(decoder.State()), "Size");
}
