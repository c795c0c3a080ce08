// A TLS connection's two directions decrypted from their first byte, against sessions made
// on lo between curl (or openssl s_client) and openssl s_server -WWW serving the files in
// tests/data/tls, with a throwaway certificate:
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test
//       -keyout k.pem -out c.pem -days 1
//   openssl s_server -accept PORT -cert c.pem -key k.pem -WWW [-alpn http/1.1] [-groups P-256]
//   tcpdump -i lo -U -w f.pcap tcp port PORT
//   SSLKEYLOGFILE=NAME.keys curl -svk --tlsv1.3 --tls13-ciphers S https://127.0.0.1:PORT/small.txt
//   (TLS 1.2: --tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256; KeyUpdate:
//   openssl s_client -keylogfile NAME.keys -tls1_3, given "K" and then the request on its
//   input; resumption: a second s_client with -sess_in the -sess_out of a first)
//   TLS 1.2 CBC: s_client -tls1_2 -cipher C [-no_etm] against s_server -WWW with the EC key
//   (ECDSA suites) or an RSA one (openssl req -x509 -newkey rsa:2048 ...), fed the request on
//   its input; OpenSSL offers encrypt_then_mac and extended_master_secret unless told not to
//   (-no_etm; extended_master_secret off by OPENSSL_CONF with "Options =
//   -ExtendedMasterSecret"). NAME.rsa.keys holds instead the NSS RSA line of the same session:
//   the ClientKeyExchange's encrypted pre-master secret (tshark -e tls.handshake.epms),
//   decrypted with the server's throwaway key (openssl pkeyutl -decrypt -pkeyopt
//   rsa_padding_mode:pkcs1);
//   0-RTT: s_client -sess_out against s_server -early_data -naccept 2 (which answers from its
//   input), then s_client -sess_in -early_data with the request's first line in the file and
//   its rest on the input; refused: the same ticket taken to a new s_server -WWW, whose
//   ticket keys are others, the whole request in the early data file and again on the input,
//   or to s_server -WWW -max_early_data 16384, which takes the ticket and reads no early data
//   (with -groups P-256 too, a HelloRetryRequest for s_client's X25519 key share refuses it);
//   renegotiation: s_client -tls1_2 -cipher ECDHE-RSA-AES128-SHA256 against s_server -tls1_2
//   -client_renegotiation, a line each way before and after the client's "R")
//   python3 tests/tools/tls_streams.py f.pcap PORT [N] > NAME.session
// Each NAME.session holds the connection's TCP payload, segment by segment as captured; each
// NAME.keys the key log its client wrote, of that throwaway session only. The requests below
// are what curl -v and the s_client input show were sent, and the responses s_server's status
// and header lines with the file served: nothing here is this program's own output.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tls/TlsSession.h"

namespace {

struct TSegment {
    TSide Side = TSide::Client;
    std::vector<uint8_t> Bytes;
};

std::string ReadData(const std::string& name)
{
    std::ifstream in(std::string(KESTRUP_TEST_DATA) + "/tls/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<TSegment> ReadSession(const std::string& name)
{
    std::vector<TSegment> segments;
    std::istringstream lines(ReadData(name + ".session"));
    std::string side, hex;
    while (lines >> side >> hex) {
        TSegment segment{side == "C" ? TSide::Client : TSide::Server, {}};
        for (size_t at = 0; at + 1 < hex.size(); at += 2)
            segment.Bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
        segments.push_back(std::move(segment));
    }
    return segments;
}

struct TResult {
    std::string Client; // the plaintext of each direction
    std::string Server;
};

// Feeds the segments in their captured order, each in pieces of at most piece bytes (0: whole),
// the segment cutAt names split at byte cutOffset.
class TFeeder {
public:
    explicit TFeeder(const TKeyLog& keyLog)
        : FSession(keyLog, [this](TSide side, const uint8_t* data, uint32_t length) {
              (side == TSide::Client ? FResult.Client : FResult.Server).append(data, data + length);
          })
    {
    }

    void Feed(const std::vector<TSegment>& segments, size_t piece = 0)
    {
        for (const TSegment& segment : segments)
            FeedBytes(segment.Side, segment.Bytes.data(), segment.Bytes.size(), piece);
    }

    void FeedBytes(TSide side, const uint8_t* data, size_t length, size_t piece = 0)
    {
        for (size_t at = 0; at < length;) {
            const size_t size = piece == 0 ? length - at : std::min(piece, length - at);
            if (side == TSide::Client)
                FSession.Client(data + at, size);
            else
                FSession.Server(data + at, size);
            at += size;
        }
    }

    TTlsSession& Session() { return FSession; }
    const TResult& Result() const { return FResult; }

private:
    TResult FResult;
    TTlsSession FSession;
};

std::string CurlRequest(const std::string& file, int port)
{
    return "GET /" + file + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
}

std::string ServedResponse(const std::string& file)
{
    return "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n" + ReadData(file);
}

struct TCase {
    const char* Name;
    uint16_t Version;
    uint16_t Suite;
    const char* Alpn; // the protocol the server chose
    bool Curl;        // made by curl, which offers h2 and http/1.1; else by s_client, which offers none
    int Port;
    const char* File;
    // What each side sent when it was no request for File and s_server -WWW's answer.
    const char* Request = nullptr;
    const char* Response = nullptr;
    bool ServerCloses = true; // the server ended with close_notify too
};

const TCase Cases[] = {
    {"tls13-aes128", Tls13, 0x1301, "http/1.1", true, 48621, "small.txt"},
    {"tls13-chacha", Tls13, 0x1303, "", true, 48612, "small.txt"},
    // The response spans two records.
    {"tls13-aes256-large", Tls13, 0x1302, "", true, 48613, "large.txt"},
    // s_server -groups P-256 asks curl, whose key share is X25519, for another ClientHello.
    {"tls13-hrr", Tls13, 0x1302, "", true, 48614, "small.txt"},
    {"tls12-gcm", Tls12, 0xC02B, "http/1.1", true, 48625, "small.txt"},
    // A KeyUpdate of the client that requests one of the server: both directions rekey.
    {"tls13-keyupdate", Tls13, 0x1302, "", false, 48628, "small.txt"},
    // Resumed with a ticket of the session before it: no Certificate, no CertificateVerify.
    {"tls13-resumed", Tls13, 0x1302, "", false, 48629, "small.txt"},
    // AES-CBC with HMAC, MAC-then-encrypt (-no_etm) and encrypt_then_mac.
    {"tls12-cbc-sha1-etm", Tls12, 0xC013, "", false, 48641, "small.txt"},
    {"tls12-cbc-sha1-noetm", Tls12, 0xC014, "", false, 48642, "small.txt"},
    {"tls12-cbc-sha256-etm", Tls12, 0xC023, "", false, 48643, "small.txt"},
    {"tls12-cbc-sha256-rsa-noetm", Tls12, 0x003D, "", false, 48644, "small.txt"},
    {"tls12-cbc-sha384-etm", Tls12, 0xC028, "", false, 48645, "small.txt"},
    {"tls12-cbc-sha384-noetm", Tls12, 0xC024, "", false, 48646, "small.txt"},
    {"tls12-rsa-noems", Tls12, 0x002F, "", false, 48647, "small.txt"},
    // The request's first line went as 0-RTT early data, and the server took it.
    {"tls13-early", Tls13, 0x1302, "", false, 48651, "small.txt", "GET /small.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
     nullptr, false},
    // The ticket was refused and its early data with it: the request is there once, as sent again.
    {"tls13-early-rejected", Tls13, 0x1302, "", false, 48652, "small.txt"},
    // The ticket was taken but not its early data (s_server -WWW -max_early_data reads none).
    {"tls13-early-refused-psk", Tls13, 0x1302, "", false, 48654, "small.txt"},
    // Early data sent with a ClientHello the server answered with a HelloRetryRequest.
    {"tls13-early-hrr", Tls13, 0x1302, "", false, 48655, "small.txt"},
    // The client renegotiated between the lines of each side.
    {"tls12-renegotiated", Tls12, 0xC027, "", false, 48661, "", "client before\nclient after\n",
     "server before\nserver after\n"},
};

void PrintTo(const TCase& c, std::ostream* out)
{
    *out << c.Name;
}

std::string ExpectedRequest(const TCase& c)
{
    if (c.Request)
        return c.Request;
    return c.Curl ? CurlRequest(c.File, c.Port) : "GET /" + std::string(c.File) + " HTTP/1.0\r\n\r\n";
}

bool Decryptable(const TCase& c)
{
    const TCipherSuite* suite = FindCipherSuite(c.Suite);
    return suite != nullptr && AeadAvailable(suite->Aead);
}

// Every secret's hex digits in the key log, to be looked for in what the session says.
std::vector<std::string> SecretsOf(const std::string& keyLog)
{
    std::vector<std::string> secrets;
    std::istringstream lines(keyLog);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label, random, secret;
        if (fields >> label >> random >> secret && label[0] != '#')
            secrets.push_back(secret);
    }
    return secrets;
}

// Says whether the text shows any 8 digits in a row of a secret, in either case.
bool ShowsSecret(const std::string& text, const std::string& keyLog)
{
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& secret : SecretsOf(keyLog))
        for (size_t at = 0; at + 8 <= secret.size(); ++at)
            if (lower.find(secret.substr(at, 8)) != std::string::npos)
                return true;
    return false;
}

void Fill(TKeyLog& log, const std::string& text)
{
    log.Take(text);
    log.Finish();
}

class TTlsSessionCapture : public testing::TestWithParam<TCase> {
protected:
    void SetUp() override
    {
        if (!Decryptable(GetParam()))
            GTEST_SKIP() << "ChaCha20-Poly1305 is not available from this system's cryptography";
        FSegments = ReadSession(GetParam().Name);
        FKeys = ReadData(std::string(GetParam().Name) + ".keys");
        ASSERT_FALSE(FSegments.empty());
    }

    void ExpectWhole(TFeeder& feeder, const std::string& how)
    {
        const TCase& c = GetParam();
        const TTlsSession& session = feeder.Session();
        EXPECT_TRUE(session.Problem().Ok()) << how << ": " << session.Problem().Text;
        EXPECT_EQ(feeder.Result().Client, ExpectedRequest(c)) << how;
        EXPECT_EQ(feeder.Result().Server, c.Response ? c.Response : ServedResponse(c.File)) << how;
        EXPECT_EQ(session.WaitingBytes(), 0u) << how;
    }

    std::vector<TSegment> FSegments;
    std::string FKeys;
};

} // namespace

TEST_P(TTlsSessionCapture, DecryptsBothDirectionsToWhatWasSentAndSaysWhatWasNegotiated)
{
    const TCase& c = GetParam();
    TKeyLog log;
    Fill(log, FKeys);
    TFeeder feeder(log);
    feeder.Feed(FSegments);
    ExpectWhole(feeder, "whole segments");
    const TTlsSession& session = feeder.Session();
    EXPECT_EQ(session.Version(), c.Version);
    EXPECT_EQ(session.CipherSuite(), c.Suite);
    EXPECT_EQ(session.Alpn(), c.Alpn);
    EXPECT_EQ(session.OfferedAlpn(),
              c.Curl ? std::vector<std::string>({"h2", "http/1.1"}) : std::vector<std::string>());
    // Both ends closed with close_notify.
    EXPECT_TRUE(session.Ended(TSide::Client));
    EXPECT_EQ(session.Ended(TSide::Server), c.ServerCloses);
}

TEST_P(TTlsSessionCapture, GivesTheSamePlaintextHoweverTheBytesAreCut)
{
    TKeyLog log;
    Fill(log, FKeys);
    for (const size_t piece : {1, 2, 5, 13, 1000}) {
        TFeeder feeder(log);
        feeder.Feed(FSegments, piece);
        ExpectWhole(feeder, "pieces of " + std::to_string(piece));
    }
}

TEST_P(TTlsSessionCapture, GivesTheSamePlaintextWithEachSegmentCutAtEveryByte)
{
    TKeyLog log;
    Fill(log, FKeys);
    size_t total = 0;
    for (const TSegment& segment : FSegments)
        total += segment.Bytes.size();
    // The large response would take long at every byte: every 61st there.
    const size_t step = total > 8192 ? 61 : 1;
    for (size_t cut = 0; cut < FSegments.size(); ++cut) {
        for (size_t offset = 1; offset < FSegments[cut].Bytes.size(); offset += step) {
            TFeeder feeder(log);
            for (size_t i = 0; i < FSegments.size(); ++i) {
                const TSegment& segment = FSegments[i];
                const size_t first = i == cut ? offset : segment.Bytes.size();
                feeder.FeedBytes(segment.Side, segment.Bytes.data(), first);
                feeder.FeedBytes(segment.Side, segment.Bytes.data() + first, segment.Bytes.size() - first);
            }
            ExpectWhole(feeder, "segment " + std::to_string(cut) + " cut at " + std::to_string(offset));
            if (HasFailure())
                return;
        }
    }
}

TEST_P(TTlsSessionCapture, WaitsForKeysThatArriveAfterTheTraffic)
{
    TKeyLog log;
    TFeeder feeder(log);
    feeder.Feed(FSegments);
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NoKey);
    EXPECT_FALSE(feeder.Session().GaveUp());
    EXPECT_GT(feeder.Session().WaitingBytes(), 0u);
    EXPECT_EQ(feeder.Result().Client, "");
    EXPECT_EQ(feeder.Result().Server, "");
    feeder.Session().KeysMayHaveArrived();
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NoKey);
    log.Take(FKeys);
    feeder.Session().KeysMayHaveArrived();
    ExpectWhole(feeder, "keys late");
    EXPECT_EQ(feeder.Session().Alpn(), GetParam().Alpn);
}

INSTANTIATE_TEST_SUITE_P(Captures, TTlsSessionCapture, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TCase>& info) {
                             std::string name = info.param.Name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

namespace {

// The key log's lines of these labels only.
std::string LinesOf(const std::string& keyLog, const std::vector<std::string>& labels)
{
    std::istringstream lines(keyLog);
    std::string line, kept;
    while (std::getline(lines, line))
        for (const std::string& label : labels)
            if (line.rfind(label + " ", 0) == 0)
                kept += line + "\n";
    return kept;
}

std::vector<TSegment> Tls13Session()
{
    return ReadSession("tls13-aes128");
}

} // namespace

TEST(TlsSession, WithOnlyTheHandshakeSecretsReadsTheHandshakeAndWaitsForTheTrafficSecrets)
{
    const std::string keys = ReadData("tls13-aes128.keys");
    TKeyLog log;
    log.Take(LinesOf(keys, {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET"}));
    TFeeder feeder(log);
    feeder.Feed(Tls13Session());
    // The ALPN is in the server's first encrypted flight, under its handshake keys.
    EXPECT_EQ(feeder.Session().Alpn(), "http/1.1");
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NoKey);
    EXPECT_NE(feeder.Session().Problem().Text.find("TRAFFIC_SECRET_0"), std::string::npos)
        << feeder.Session().Problem().Text;
    EXPECT_EQ(feeder.Result().Client, "");
    log.Take(LinesOf(keys, {"CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}));
    feeder.Session().KeysMayHaveArrived();
    EXPECT_TRUE(feeder.Session().Problem().Ok()) << feeder.Session().Problem().Text;
    EXPECT_EQ(feeder.Result().Client, CurlRequest("small.txt", 48621));
    EXPECT_EQ(feeder.Result().Server, ServedResponse("small.txt"));
}

TEST(TlsSession, GivesUpWhenMoreThanTheCapWaitsForKeys)
{
    TKeyLog log;
    TFeeder feeder(log);
    feeder.Feed(Tls13Session());
    // Application data records of the largest size, which wait behind the server's flight.
    std::vector<uint8_t> record(TRecordReader::HeaderBytes + TRecordReader::MaxRecordBytes, 0x41);
    record[0] = 23, record[1] = 3, record[2] = 3;
    record[3] = TRecordReader::MaxRecordBytes >> 8, record[4] = TRecordReader::MaxRecordBytes & 0xFF;
    while (feeder.Session().WaitingBytes() + record.size() <= TTlsSession::MaxWaitingBytes) {
        feeder.FeedBytes(TSide::Server, record.data(), record.size());
        ASSERT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NoKey);
    }
    feeder.FeedBytes(TSide::Server, record.data(), record.size());
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::WaitingCap);
    EXPECT_TRUE(feeder.Session().GaveUp());
    EXPECT_EQ(feeder.Session().WaitingBytes(), 0u);
    // Given up for good: the keys that come now change nothing.
    log.Take(ReadData("tls13-aes128.keys"));
    feeder.Session().KeysMayHaveArrived();
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::WaitingCap);
    EXPECT_EQ(feeder.Result().Server, "");
}

TEST(TlsSession, SaysWhichSecretTheKeyLogLacks)
{
    struct TLack {
        const char* Session;
        const char* KeysOf; // a key log of another session, or with a label missing
        std::vector<std::string> Labels;
        const char* Lacking;
    } lacks[] = {
        {"tls13-aes128", "tls13-chacha", {"CLIENT", "SERVER"}, "SERVER_HANDSHAKE_TRAFFIC_SECRET"},
        {"tls13-aes128", "tls13-aes128", {"SERVER_HANDSHAKE_TRAFFIC_SECRET"}, "CLIENT_HANDSHAKE_TRAFFIC_SECRET"},
        {"tls12-gcm", "tls13-aes128", {"CLIENT", "SERVER"}, "CLIENT_RANDOM"},
    };
    for (const TLack& lack : lacks) {
        TKeyLog log;
        Fill(log, LinesOf(ReadData(std::string(lack.KeysOf) + ".keys"), lack.Labels));
        TFeeder feeder(log);
        feeder.Feed(ReadSession(lack.Session));
        const TTlsSessionProblem& problem = feeder.Session().Problem();
        EXPECT_EQ(problem.Fault, TTlsSessionFault::NoKey) << lack.Session;
        EXPECT_NE(problem.Text.find(lack.Lacking), std::string::npos) << problem.Text;
        EXPECT_EQ(feeder.Result().Client + feeder.Result().Server, "") << lack.Session;
    }
}

TEST(TlsSession, ReportsASecretChangedInOneByteAsFailingAuthenticationWithoutShowingIt)
{
    struct TChange {
        const char* Session;
        const char* Label;
        const char* Side; // the side named in the report
    } changes[] = {
        {"tls13-aes128", "SERVER_HANDSHAKE_TRAFFIC_SECRET", "the server"},
        {"tls13-aes128", "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "the client"},
        {"tls13-aes128", "SERVER_TRAFFIC_SECRET_0", "the server"},
        {"tls13-aes128", "CLIENT_TRAFFIC_SECRET_0", "the client"},
        {"tls12-gcm", "CLIENT_RANDOM", "the client"},
        {"tls12-cbc-sha384-noetm", "CLIENT_RANDOM", "the client"},
        {"tls13-early", "CLIENT_EARLY_TRAFFIC_SECRET", "the client"},
    };
    for (const TChange& change : changes) {
        std::string keys = ReadData(std::string(change.Session) + ".keys");
        const size_t line = keys.find(std::string("\n") + change.Label + " ");
        ASSERT_NE(line, std::string::npos) << change.Label;
        // The secret's last digit, before the line's end.
        char& digit = keys[keys.find('\n', line + 1) - 1];
        digit = digit == '0' ? '1' : '0';
        TKeyLog log;
        Fill(log, keys);
        TFeeder feeder(log);
        feeder.Feed(ReadSession(change.Session));
        const TTlsSessionProblem& problem = feeder.Session().Problem();
        EXPECT_EQ(problem.Fault, TTlsSessionFault::NotAuthentic) << change.Label << ": " << problem.Text;
        EXPECT_EQ(problem.Text.rfind(change.Side, 0), 0u) << problem.Text;
        EXPECT_TRUE(feeder.Session().GaveUp());
        EXPECT_FALSE(ShowsSecret(problem.Text, keys)) << change.Label;
    }
}

TEST(TlsSession, AStreamThatDoesNotBeginWithTheHellosWasNotCapturedFromItsStart)
{
    const std::vector<TSegment> whole = Tls13Session();
    TKeyLog log;
    Fill(log, ReadData("tls13-aes128.keys"));
    // Picked up at the client's request, at the server's encrypted flight, and a few bytes
    // into the ClientHello.
    struct TStart {
        size_t Segment;
        size_t Skip;
    } starts[] = {{3, 0}, {4, 0}, {0, 3}};
    for (const TStart& start : starts) {
        std::vector<TSegment> segments(whole.begin() + start.Segment, whole.end());
        segments.front().Bytes.erase(segments.front().Bytes.begin(), segments.front().Bytes.begin() + start.Skip);
        TFeeder feeder(log);
        feeder.Feed(segments);
        EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NotCaptured)
            << start.Segment << ": " << feeder.Session().Problem().Text;
        EXPECT_EQ(feeder.Result().Client + feeder.Result().Server, "");
    }
}

TEST(TlsSession, NamesASuiteItDoesNotDecryptByItsNumber)
{
    std::vector<TSegment> segments = ReadSession("tls12-gcm");
    // The ServerHello's suite: after the record and message headers, the version, the random
    // and the session id.
    std::vector<uint8_t>& hello = segments.at(1).Bytes;
    ASSERT_EQ(segments[1].Side, TSide::Server);
    const size_t suite = 5 + 4 + 2 + 32 + 1 + hello.at(5 + 4 + 2 + 32);
    ASSERT_EQ(hello.at(suite) << 8 | hello.at(suite + 1), 0xC02B);
    hello[suite] = 0x00, hello[suite + 1] = 0x0A; // RSA-3DES-EDE-CBC-SHA, not decrypted
    TKeyLog log;
    Fill(log, ReadData("tls12-gcm.keys"));
    TFeeder feeder(log);
    feeder.Feed(segments);
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::Unsupported);
    EXPECT_NE(feeder.Session().Problem().Text.find("0x000A"), std::string::npos) << feeder.Session().Problem().Text;
    EXPECT_TRUE(feeder.Session().GaveUp());
}

TEST(TlsSession, Tls12RsaKeyExchangeDecryptsWithTheKeyLogsRsaLineAlone)
{
    // With extended_master_secret (the hash of the handshake up to the ClientKeyExchange) and
    // without it (the hellos' randoms).
    const struct {
        const char* Session;
        int Port;
    } sessions[] = {{"tls12-cbc-sha256-rsa-noetm", 48644}, {"tls12-rsa-noems", 48647}};
    for (const auto& s : sessions) {
        SCOPED_TRACE(s.Session);
        const std::string keys = ReadData(std::string(s.Session) + ".rsa.keys");
        ASSERT_EQ(LinesOf(keys, {"CLIENT_RANDOM"}), "");
        TKeyLog log;
        Fill(log, keys);
        TFeeder feeder(log);
        feeder.Feed(ReadSession(s.Session));
        EXPECT_TRUE(feeder.Session().Problem().Ok()) << feeder.Session().Problem().Text;
        EXPECT_EQ(feeder.Result().Client, "GET /small.txt HTTP/1.0\r\n\r\n");
        EXPECT_EQ(feeder.Result().Server, ServedResponse("small.txt"));
    }
}

TEST(TlsSession, Tls12RsaKeyExchangeWithoutEitherSecretWaitsNamingBoth)
{
    // The RSA line of the other session: its pre-master secret is not this one's.
    TKeyLog log;
    Fill(log, ReadData("tls12-rsa-noems.rsa.keys"));
    TFeeder feeder(log);
    feeder.Feed(ReadSession("tls12-cbc-sha256-rsa-noetm"));
    const TTlsSessionProblem& problem = feeder.Session().Problem();
    EXPECT_EQ(problem.Fault, TTlsSessionFault::NoKey);
    EXPECT_NE(problem.Text.find("CLIENT_RANDOM"), std::string::npos) << problem.Text;
    EXPECT_NE(problem.Text.find("RSA"), std::string::npos) << problem.Text;
    log.Take(ReadData("tls12-cbc-sha256-rsa-noetm.rsa.keys"));
    feeder.Session().KeysMayHaveArrived();
    EXPECT_TRUE(feeder.Session().Problem().Ok()) << feeder.Session().Problem().Text;
    EXPECT_EQ(feeder.Result().Client, "GET /small.txt HTTP/1.0\r\n\r\n");
}

namespace {

// The offset of the extension in the hello that begins the segment's first record, or npos.
size_t ExtensionAt(const std::vector<uint8_t>& record, uint16_t type)
{
    // Record and message headers, version, random, session id, then the suites and
    // compression methods of a ClientHello or the suite and method of a ServerHello.
    size_t at = 5 + 4 + 2 + 32;
    at += 1 + record.at(at);
    if (record.at(5) == 1) {
        at += 2 + (record.at(at) << 8 | record.at(at + 1));
        at += 1 + record.at(at);
    } else {
        at += 3;
    }
    const size_t end = at + 2 + (record.at(at) << 8 | record.at(at + 1));
    for (at += 2; at + 4 <= end; at += 4 + (record.at(at + 2) << 8 | record.at(at + 3)))
        if ((record.at(at) << 8 | record.at(at + 1)) == type)
            return at;
    return std::string::npos;
}

} // namespace

TEST(TlsSession, CbcRecordsOpenOnlyWithTheMacOrderBothHellosAgreedOn)
{
    // encrypt_then_mac renamed in one hello (to an unassigned type): the records, made with
    // it, fail as MAC-then-encrypt; and the other way no hello says it, so nothing changes.
    for (const char* name : {"tls12-cbc-sha1-etm", "tls12-cbc-sha256-etm", "tls12-cbc-sha384-etm"}) {
        for (const size_t hello : {0u, 1u}) {
            SCOPED_TRACE(std::string(name) + (hello == 0 ? ", ClientHello" : ", ServerHello"));
            std::vector<TSegment> segments = ReadSession(name);
            const size_t at = ExtensionAt(segments.at(hello).Bytes, 22);
            ASSERT_NE(at, std::string::npos);
            segments[hello].Bytes[at] = 0xFE;
            TKeyLog log;
            Fill(log, ReadData(std::string(name) + ".keys"));
            TFeeder feeder(log);
            feeder.Feed(segments);
            EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NotAuthentic)
                << feeder.Session().Problem().Text;
            EXPECT_EQ(feeder.Result().Client + feeder.Result().Server, "");
        }
    }
}

TEST(TlsSession, ACbcRecordChangedAnywhereFailsAuthenticationAndShowsNothingOfIt)
{
    // The client's request record, the last before its alert: a byte of its IV, of each of
    // its blocks and of its MAC (the last bytes), in both MAC orders.
    for (const char* name : {"tls12-cbc-sha1-etm", "tls12-cbc-sha1-noetm", "tls12-cbc-sha384-noetm"}) {
        const std::vector<TSegment> whole = ReadSession(name);
        size_t request = whole.size();
        for (size_t i = 0; i < whole.size(); ++i)
            if (whole[i].Side == TSide::Client && whole[i].Bytes.at(0) == 23)
                request = i;
        ASSERT_LT(request, whole.size()) << name;
        const size_t recordBytes = whole[request].Bytes.at(3) << 8 | whole[request].Bytes.at(4);
        TKeyLog log;
        Fill(log, ReadData(std::string(name) + ".keys"));
        for (size_t at = 5; at < 5 + recordBytes; at += 7) {
            std::vector<TSegment> segments = whole;
            segments[request].Bytes[at] ^= 0x01;
            TFeeder feeder(log);
            feeder.Feed(segments);
            EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NotAuthentic) << name << " byte " << at;
            EXPECT_EQ(feeder.Result().Client, "") << name << " byte " << at;
        }
    }
}

TEST(TlsSession, EarlyDataIsTakenOnlyWhenTheServerTookIt)
{
    TKeyLog accepted, refused, refusedWithPsk;
    Fill(accepted, ReadData("tls13-early.keys"));
    Fill(refused, ReadData("tls13-early-rejected.keys"));
    Fill(refusedWithPsk, ReadData("tls13-early-refused-psk.keys"));
    TFeeder took(accepted), didNot(refused), tookOnlyTheTicket(refusedWithPsk);
    took.Feed(ReadSession("tls13-early"));
    didNot.Feed(ReadSession("tls13-early-rejected"));
    tookOnlyTheTicket.Feed(ReadSession("tls13-early-refused-psk"));
    EXPECT_TRUE(took.Session().EarlyDataAccepted());
    EXPECT_FALSE(didNot.Session().EarlyDataAccepted());
    EXPECT_FALSE(tookOnlyTheTicket.Session().EarlyDataAccepted());
    // The early request line alone, before the handshake's end, is the client's first data.
    EXPECT_EQ(took.Result().Client.rfind("GET /small.txt HTTP/1.0\r\nHost:", 0), 0u);
}

TEST(TlsSession, EarlyDataTakenWaitsForItsOwnSecretAndSaysSo)
{
    const std::string keys = ReadData("tls13-early.keys");
    std::istringstream lines(keys);
    std::string line, without;
    while (std::getline(lines, line))
        if (line.rfind("CLIENT_EARLY_TRAFFIC_SECRET ", 0) != 0)
            without += line + "\n";
    TKeyLog log;
    Fill(log, without);
    TFeeder feeder(log);
    feeder.Feed(ReadSession("tls13-early"));
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NoKey);
    EXPECT_NE(feeder.Session().Problem().Text.find("CLIENT_EARLY_TRAFFIC_SECRET"), std::string::npos)
        << feeder.Session().Problem().Text;
    // The server's side does not wait on the client's.
    EXPECT_EQ(feeder.Result().Server, ServedResponse("small.txt"));
    EXPECT_EQ(feeder.Result().Client, "");
    log.Take(LinesOf(keys, {"CLIENT_EARLY_TRAFFIC_SECRET"}));
    feeder.Session().KeysMayHaveArrived();
    EXPECT_TRUE(feeder.Session().Problem().Ok()) << feeder.Session().Problem().Text;
    EXPECT_EQ(feeder.Result().Client, "GET /small.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(TlsSession, ARenegotiationTakesItsOwnClientRandomsSecret)
{
    const std::string keys = ReadData("tls12-renegotiated.keys");
    std::istringstream lines(keys);
    std::string line;
    std::vector<std::string> secrets;
    while (std::getline(lines, line))
        if (line.rfind("CLIENT_RANDOM ", 0) == 0)
            secrets.push_back(line + "\n");
    ASSERT_EQ(secrets.size(), 2u);
    TKeyLog log;
    Fill(log, secrets[0]);
    TFeeder feeder(log);
    feeder.Feed(ReadSession("tls12-renegotiated"));
    // What came before the renegotiation's keys, and then the wait for its secret.
    EXPECT_EQ(feeder.Result().Client, "client before\n");
    EXPECT_EQ(feeder.Result().Server, "server before\n");
    EXPECT_EQ(feeder.Session().Problem().Fault, TTlsSessionFault::NoKey) << feeder.Session().Problem().Text;
    EXPECT_EQ(feeder.Session().Handshakes(), 2u);
    log.Take(secrets[1]);
    feeder.Session().KeysMayHaveArrived();
    EXPECT_TRUE(feeder.Session().Problem().Ok()) << feeder.Session().Problem().Text;
    EXPECT_EQ(feeder.Result().Client, "client before\nclient after\n");
    EXPECT_EQ(feeder.Result().Server, "server before\nserver after\n");
}

TEST(TlsSession, TheKeyLogOpenSslWritesAroundAKeyUpdateHasNoLineItCannotRead)
{
    TKeyLog log;
    Fill(log, ReadData("tls13-keyupdate.keys"));
    EXPECT_EQ(log.Counts().Bad, 0u);
    // EXPORTER_SECRET, CLIENT_TRAFFIC_SECRET_N, SERVER_TRAFFIC_SECRET_N.
    EXPECT_EQ(log.Counts().Unused, 3u);
}

TEST(TlsSession, AHandshakeTooLongToHashForTheExtendedMasterSecretIsSaidSoAndClientRandomStillServes)
{
    // The server's flight padded with handshake messages of a type nothing reads, past what
    // is held for the session hash; the hash of the real handshake is then not known.
    std::vector<TSegment> segments = ReadSession("tls12-cbc-sha256-rsa-noetm");
    ASSERT_EQ(segments.at(1).Side, TSide::Server);
    std::vector<uint8_t> padding;
    const uint32_t body = 16000;
    for (int i = 0; i < 70; ++i) {
        const uint32_t length = THandshakeFramer::HeaderBytes + body;
        padding.insert(padding.end(), {22, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0xFE,
                                       0, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)});
        padding.insert(padding.end(), body, 0x33);
    }
    segments.insert(segments.begin() + 2, TSegment{TSide::Server, padding});
    TKeyLog rsa;
    Fill(rsa, ReadData("tls12-cbc-sha256-rsa-noetm.rsa.keys"));
    TFeeder withRsa(rsa);
    withRsa.Feed(segments);
    EXPECT_EQ(withRsa.Session().Problem().Fault, TTlsSessionFault::Unsupported);
    EXPECT_NE(withRsa.Session().Problem().Text.find("extended master secret"), std::string::npos)
        << withRsa.Session().Problem().Text;
    TKeyLog masters;
    Fill(masters, ReadData("tls12-cbc-sha256-rsa-noetm.keys"));
    TFeeder withMaster(masters);
    withMaster.Feed(segments);
    EXPECT_TRUE(withMaster.Session().Problem().Ok()) << withMaster.Session().Problem().Text;
    EXPECT_EQ(withMaster.Result().Client, "GET /small.txt HTTP/1.0\r\n\r\n");
}
