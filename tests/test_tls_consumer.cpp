// TLS connections through the whole engine: the sessions of tests/data/tls (curl and openssl
// s_client against openssl s_server -WWW on lo, see test_tls_session.cpp for how they were
// made) sent as TCP segments, cut where the case says, with their key logs given before, after
// or never: each file saved byte for byte with its version and suite, and each connection not
// decrypted named once, with why.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "capture/Engine.h"
#include "http/SavePath.h"
#include "platform/TlsCrypto.h"

namespace {

std::string ReadData(const std::string& name)
{
    std::ifstream in(std::string(KESTRUP_TEST_DATA) + "/tls/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TSessionSegment {
    bool FromClient = true;
    std::string Bytes;
};

std::vector<TSessionSegment> ReadSession(const std::string& name)
{
    std::vector<TSessionSegment> segments;
    std::istringstream lines(ReadData(name + ".session"));
    std::string side, hex;
    while (lines >> side >> hex) {
        TSessionSegment segment{side == "C", {}};
        for (size_t at = 0; at + 1 < hex.size(); at += 2)
            segment.Bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
        segments.push_back(std::move(segment));
    }
    return segments;
}

class TTlsEngine : public testing::Test {
protected:
    void SetUp() override
    {
        Dir = MakeTempDir("tls-engine");
        Engine.Table().Clock = [this] { return std::chrono::seconds(1765756800); };
        Engine.Tls().Clock = [this] { return Now; };
        THttpReports& reports = Engine.Http().Reports;
        reports.OnFileName = [this](std::string& path, const std::string&, int64_t) {
            path = FinalFilePath(Dir, path, true);
        };
        reports.OnFileSaved = [this](const TSavedFile& file) { Records.push_back(file); };
    }
    void TearDown() override { Engine.DestroyAll(); }

    void Send(const TFrameSpec& spec)
    {
        TBuiltSegment b = BuildSegment(spec);
        DispatchSegment(Engine.Table(), b.Segment);
    }

    struct TFeed {
        size_t Piece = 1460;      // TCP segments at most this long
        bool Opening = true;      // the SYN and SYN-ACK, and the session from its first segment
        size_t FirstSegment = 0;  // of the session's segments, the first sent
        int LostSegment = -1;     // a server segment the capture lost (its bytes acknowledged)
        bool Close = true;        // both FINs at the end
    };

    // One connection of the session's segments, in their order, on its own client port.
    void Feed(const std::string& session, uint16_t clientPort, const TFeed& feed)
    {
        TTcpTalk t;
        t.Client.SrcPort = clientPort;
        t.Client.DstPort = 443;
        if (feed.Opening) {
            Send(t.Syn());
            Send(t.FromServer("", t.ServerSeq - 1, 0x12));
        }
        const std::vector<TSessionSegment> segments = ReadSession(session);
        uint32_t serverSeq = t.ServerSeq;
        for (size_t k = feed.FirstSegment; k < segments.size(); ++k) {
            const std::string& bytes = segments[k].Bytes;
            for (size_t at = 0; at < bytes.size(); at += feed.Piece) {
                const std::string piece = bytes.substr(at, feed.Piece);
                if (segments[k].FromClient) {
                    Send(t.FromClient(piece));
                    t.ClientSeq += static_cast<uint32_t>(piece.size());
                } else {
                    if (static_cast<int>(k) != feed.LostSegment)
                        Send(t.FromServer(piece, serverSeq));
                    serverSeq += static_cast<uint32_t>(piece.size());
                    // The client has what the server sent, captured or not.
                    t.ServerSeq = serverSeq;
                    Send(t.FromClient("", 0x10));
                }
            }
        }
        if (feed.Close) {
            Send(t.FromServer("", serverSeq, 0x11));
            t.ServerSeq = serverSeq + 1;
            Send(t.FromClient("", 0x11));
        }
    }

    std::vector<const TSavedFile*> Saved() const
    {
        std::vector<const TSavedFile*> saved;
        for (const TSavedFile& r : Records)
            if (!r.NotDecrypted && r.Incomplete.empty())
                saved.push_back(&r);
        return saved;
    }
    std::vector<const TSavedFile*> NotDecrypted() const
    {
        std::vector<const TSavedFile*> named;
        for (const TSavedFile& r : Records)
            if (r.NotDecrypted)
                named.push_back(&r);
        return named;
    }
    void GiveKeys(const std::string& session)
    {
        const std::string keys = ReadData(session + ".keys");
        Engine.Tls().TakeKeyLogText(keys.data(), keys.size());
    }

    std::string Dir;
    std::chrono::milliseconds Now{1000};
    TEngine Engine;
    std::vector<TSavedFile> Records;
};

struct TSessionCase {
    const char* Name;
    const char* File;
    const char* Tls;
};

const TSessionCase SessionCases[] = {
    {"tls13-aes128", "small.txt", "TLS 1.3 TLS_AES_128_GCM_SHA256"},
    {"tls13-chacha", "small.txt", "TLS 1.3 TLS_CHACHA20_POLY1305_SHA256"},
    {"tls13-aes256-large", "large.txt", "TLS 1.3 TLS_AES_256_GCM_SHA384"},
    {"tls13-hrr", "small.txt", "TLS 1.3 TLS_AES_256_GCM_SHA384"},
    {"tls12-gcm", "small.txt", "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {"tls13-keyupdate", "small.txt", "TLS 1.3 TLS_AES_256_GCM_SHA384"},
    {"tls13-resumed", "small.txt", "TLS 1.3 TLS_AES_256_GCM_SHA384"},
};

} // namespace

TEST_F(TTlsEngine, EverySessionSavesItsFileWithItsVersionAndSuiteHoweverItsSegmentsAreCut)
{
    uint16_t port = 41000;
    for (const TSessionCase& c : SessionCases) {
        // Windows' cryptography has no ChaCha20-Poly1305: such a session is named there instead.
        if (std::string(c.Tls).find("CHACHA20") != std::string::npos && !AeadAvailable(TTlsAead::ChaCha20Poly1305))
            continue;
        GiveKeys(c.Name);
        for (size_t piece : {size_t(1460), size_t(100), size_t(7)}) {
            SCOPED_TRACE(std::string(c.Name) + " in pieces of " + std::to_string(piece));
            Records.clear();
            Feed(c.Name, port++, {.Piece = piece});
            const auto saved = Saved();
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0]->Path, "/" + std::string(c.File));
            EXPECT_EQ(saved[0]->Endpoints.Tls, c.Tls);
            EXPECT_TRUE(ReadWholeFile(saved[0]->FinalPath) == ReadData(c.File)) << "byte for byte";
            EXPECT_TRUE(NotDecrypted().empty());
        }
    }
    EXPECT_EQ(Engine.Tls().ConnectionsNotDecrypted, 0u);
}

// Live, the key log is written after the traffic: a connection that ended waits for it.
TEST_F(TTlsEngine, ConnectionThatEndedBeforeItsKeysIsSavedWhenTheyComeWithinTheLingerTime)
{
    Engine.Tls().Lingers = true;
    Engine.Tls().TakeKeyLogText("", 0);
    Feed("tls13-aes128", 41100, {});
    Feed("tls12-gcm", 41101, {});
    EXPECT_TRUE(Records.empty()) << "nothing can be read yet";
    EXPECT_EQ(Engine.Tls().LingeringConnections(), 2u);
    Now += std::chrono::seconds(2);
    Engine.Housekeep();
    GiveKeys("tls13-aes128");
    ASSERT_EQ(Saved().size(), 1u);
    EXPECT_TRUE(ReadWholeFile(Saved()[0]->FinalPath) == ReadData("small.txt"));
    EXPECT_EQ(Engine.Tls().LingeringConnections(), 1u);

    // The other one's keys never come: named when its time is up, not before.
    Now += Engine.Tls().LingerTime - std::chrono::seconds(3);
    Engine.Housekeep();
    EXPECT_TRUE(NotDecrypted().empty());
    Now += std::chrono::seconds(2);
    Engine.Housekeep();
    ASSERT_EQ(NotDecrypted().size(), 1u);
    const TSavedFile& named = *NotDecrypted()[0];
    EXPECT_EQ(named.Incomplete, "not decrypted: the key log has no CLIENT_RANDOM for the session's client random");
    EXPECT_EQ(named.Endpoints.Tls, "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
    EXPECT_EQ(named.Host, "10.0.0.2") << "curl named no server for an address";
    EXPECT_EQ(HostPort(named.Endpoints.ClientPort), 41101);
    EXPECT_EQ(Engine.Tls().LingeringConnections(), 0u);
    EXPECT_EQ(Engine.Tls().WaitingBytes(), 0u);
}

TEST_F(TTlsEngine, ConnectionsNotDecryptedAreNamedOnceWithWhy)
{
    struct TCase {
        const char* What;
        const char* Session;
        bool Keys;
        TFeed Feed;
        const char* Reason; // the start of what follows "not decrypted: "
    };
    const TCase cases[] = {
        {"no key, read from a capture file", "tls13-hrr", false, {}, "the key log has no SERVER_HANDSHAKE_TRAFFIC_SECRET"},
        {"the handshake not captured", "tls13-aes128", true, {.Opening = false, .FirstSegment = 4},
         "the client's bytes do not begin with its hello"},
        {"a server segment lost", "tls13-aes256-large", true, {.LostSegment = 5},
         "bytes the server sent were not captured"},
    };
    uint16_t port = 41200;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        Records.clear();
        // A key log is given (a capture file's, read whole before): it may lack the session.
        Engine.Tls().TakeKeyLogText("", 0);
        if (c.Keys)
            GiveKeys(c.Session);
        Feed(c.Session, port++, c.Feed);
        const auto named = NotDecrypted();
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0]->Incomplete.rfind(std::string("not decrypted: ") + c.Reason, 0), 0u) << named[0]->Incomplete;
        EXPECT_TRUE(Saved().empty());
    }
}

// The records waiting for keys over all connections are capped: the connection that waited
// longest goes first, and the others are still read when their keys come.
TEST_F(TTlsEngine, WaitingRecordsOverTheRunsCapGiveUpTheOldestConnection)
{
    Engine.Tls().Lingers = true;
    Engine.Tls().TakeKeyLogText("", 0);
    Feed("tls13-aes128", 41300, {});
    const uint64_t one = Engine.Tls().WaitingBytes();
    ASSERT_GT(one, 0u);
    Engine.Tls().MaxWaitingBytes = one + one / 2;
    Feed("tls13-hrr", 41301, {});
    ASSERT_EQ(NotDecrypted().size(), 1u);
    EXPECT_EQ(HostPort(NotDecrypted()[0]->Endpoints.ClientPort), 41300);
    EXPECT_NE(NotDecrypted()[0]->Incomplete.find("beyond what the run keeps"), std::string::npos);
    EXPECT_LE(Engine.Tls().WaitingBytes(), Engine.Tls().MaxWaitingBytes);
    GiveKeys("tls13-aes128");
    GiveKeys("tls13-hrr");
    ASSERT_EQ(Saved().size(), 1u);
    EXPECT_EQ(HostPort(Saved()[0]->Endpoints.ClientPort), 41301);
}
