// The key schedule and record decryption against traces made by others: RFC 8448 section 3
// (the simple 1-RTT TLS 1.3 handshake, with its secrets, keys and records), and sessions
// between openssl s_client and s_server on lo, captured with tcpdump, whose key logs OpenSSL
// wrote and whose plaintexts tshark decrypted (tshark -o tls.keylog_file:F -x). No vector
// here comes from this program's own output.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tls/KeySchedule.h"
#include "tls/RecordCipher.h"

namespace {

// Bytes from hex digits; blanks are passed over, so that values stay as the RFC prints them.
std::vector<uint8_t> Bytes(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t at = 0; at + 1 < digits.size(); at += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(at, 2), nullptr, 16)));
    return bytes;
}

std::vector<uint8_t> Text(std::string_view text)
{
    return {text.begin(), text.end()};
}

TSecret SecretOf(std::string_view hex)
{
    const std::vector<uint8_t> bytes = Bytes(hex);
    return TSecret(bytes.data(), bytes.size());
}

// Compared without printing: a failure names the value, never shows it.
bool Holds(const TSecret& secret, std::string_view hex)
{
    const std::vector<uint8_t> bytes = Bytes(hex);
    return secret.Holds(bytes.data(), bytes.size());
}

TRecord RecordOf(const std::vector<uint8_t>& wire)
{
    return TRecord{wire[0], static_cast<uint16_t>(wire[1] << 8 | wire[2]), wire.data() + TRecordReader::HeaderBytes,
                   static_cast<uint32_t>(wire.size() - TRecordReader::HeaderBytes)};
}

const TCipherSuite& Suite(uint16_t number)
{
    const TCipherSuite* suite = FindCipherSuite(number);
    EXPECT_NE(suite, nullptr) << number;
    return suite ? *suite : *FindCipherSuite(0x1301);
}

TTrafficKeys Tls13Keys(uint16_t suite, std::string_view trafficSecret)
{
    TTrafficKeys keys;
    EXPECT_TRUE(TrafficKeys(Suite(suite), SecretOf(trafficSecret), keys).Ok());
    return keys;
}

struct TExpected {
    uint8_t Type = 0;
    std::vector<uint8_t> Plaintext;
};

// Opens the records in order with one cipher; each must give its type and plaintext.
void ExpectOpens(TRecordCipher& cipher, const std::vector<std::string_view>& records,
                 const std::vector<TExpected>& expected)
{
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<uint8_t> wire = Bytes(records[i]);
        const TOpenedRecord opened = cipher.Open(RecordOf(wire));
        ASSERT_TRUE(opened.Ok()) << "record " << i << ": fault " << static_cast<int>(opened.Fault);
        EXPECT_EQ(opened.Type, expected[i].Type) << "record " << i;
        EXPECT_EQ(std::vector<uint8_t>(opened.Data, opened.Data + opened.Length), expected[i].Plaintext)
            << "record " << i;
    }
}

// Changes each byte of each record in turn, with a fresh cipher that has opened the records
// before it: every byte the tag covers (the header's version, which is additional data in
// both versions, the explicit nonce, the ciphertext, the tag) must fail authentication, and
// the record after it must still open. The type and length bytes are the framing's.
void ExpectEveryChangeFails(const std::function<TRecordCipher()>& fresh, const std::vector<std::string_view>& records)
{
    for (size_t victim = 0; victim < records.size(); ++victim) {
        const std::vector<uint8_t> original = Bytes(records[victim]);
        for (size_t at = 1; at < original.size(); at = at == 2 ? TRecordReader::HeaderBytes : at + 1) {
            TRecordCipher cipher = fresh();
            for (size_t i = 0; i < victim; ++i)
                ASSERT_TRUE(cipher.Open(RecordOf(Bytes(records[i]))).Ok());
            std::vector<uint8_t> changed = original;
            changed[at] ^= 0x20;
            const TOpenedRecord opened = cipher.Open(RecordOf(changed));
            ASSERT_EQ(opened.Fault, TRecordFault::NotAuthentic) << "record " << victim << " byte " << at;
            EXPECT_EQ(opened.Length, 0u);
            if (victim + 1 < records.size()) {
                ASSERT_TRUE(cipher.Open(RecordOf(Bytes(records[victim + 1]))).Ok())
                    << "the record after a damaged one, " << victim + 1;
            }
        }
    }
}

// RFC 8448 section 3: the secrets, keys and records of the simple 1-RTT handshake
// (TLS_AES_128_GCM_SHA256).
namespace rfc8448 {

constexpr std::string_view HandshakeSecret =
    "1d c8 26 e9 36 06 aa 6f dc 0a ad c1 2f 74 1b 01 04 6a a6 b9 9f 69 1e d2 21 a9 f0 ca 04 3f be ac";
// The transcript hash of ClientHello and ServerHello.
constexpr std::string_view HelloHash =
    "86 0c 06 ed c0 78 58 ee 8e 78 f0 e7 42 8c 58 ed d6 b4 3f 2c a3 e6 e9 5f 02 ed 06 3c f0 e1 ca d8";
constexpr std::string_view ClientHandshakeSecret =
    "b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 5a 21";
constexpr std::string_view ServerHandshakeSecret =
    "b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 ad 38";
constexpr std::string_view ClientApplicationSecret =
    "9e 40 64 6c e7 9a 7f 9d c0 5a f8 88 9b ce 65 52 87 5a fa 0b 06 df 00 87 f7 92 eb b7 c1 75 04 a5";
constexpr std::string_view ServerApplicationSecret =
    "a1 1a f9 f0 55 31 f8 56 ad 47 11 6b 45 a9 50 32 82 04 b4 f4 4b fb 6b 3a 4b 4f 1f 3f cb 63 16 43";

// EncryptedExtensions, Certificate, CertificateVerify and Finished, and the record that
// carries them under the server's handshake keys.
constexpr std::string_view ServerFlight = "080000240022000a00140012001d00170018001901000101010201030104001c"
                                          "00024001000000000b0001b9000001b50001b0308201ac30820115a003020102"
                                          "020102300d06092a864886f70d01010b0500300e310c300a0603550403130372"
                                          "7361301e170d3136303733303031323335395a170d3236303733303031323335"
                                          "395a300e310c300a0603550403130372736130819f300d06092a864886f70d01"
                                          "0101050003818d0030818902818100b4bb498f8279303d980836399b36c6988c"
                                          "0c68de55e1bdb826d3901a2461eafd2de49a91d015abbc9a95137ace6c1af19e"
                                          "aa6af98c7ced43120998e187a80ee0ccb0524b1b018c3e0b63264d449a6d38e2"
                                          "2a5fda430846748030530ef0461c8ca9d9efbfae8ea6d1d03e2bd193eff0ab9a"
                                          "8002c47428a6d35a8d88d79f7f1e3f0203010001a31a301830090603551d1304"
                                          "023000300b0603551d0f0404030205a0300d06092a864886f70d01010b050003"
                                          "81810085aad2a0e5b9276b908c65f73a7267170618a54c5f8a7b337d2df7a594"
                                          "365417f2eae8f8a58c8f8172f9319cf36b7fd6c55b80f21a03015156726096fd"
                                          "335e5e67f2dbf102702e608ccae6bec1fc63a42a99be5c3eb7107c3c54e9b9eb"
                                          "2bd5203b1c3b84e0a8b2f759409ba3eac9d91d402dcc0cc8f8961229ac9187b4"
                                          "2b4de100000f000084080400805a747c5d88fa9bd2e55ab085a61015b7211f82"
                                          "4cd484145ab3ff52f1fda8477b0b7abc90db78e2d33a5c141a078653fa6bef78"
                                          "0c5ea248eeaaa785c4f394cab6d30bbe8d4859ee511f602957b15411ac027671"
                                          "459e46445c9ea58c181e818e95b8c3fb0bf3278409d3be152a3da5043e063dda"
                                          "65cdf5aea20d53dfacd42f74f3140000209b9b141d906337fbd2cbdce71df4de"
                                          "da4ab42c309572cb7fffee5454b78f0718";
constexpr std::string_view ServerFlightRecord = "17030302a2d1ff334a56f5bff6594a07cc87b580233f500f45e489e7f33af35e"
                                                "df7869fcf40aa40aa2b8ea73f848a7ca07612ef9f945cb960b4068905123ea78"
                                                "b111b429ba9191cd05d2a389280f526134aadc7fc78c4b729df828b5ecf7b13b"
                                                "d9aefb0e57f271585b8ea9bb355c7c79020716cfb9b1183ef3ab20e37d57a6b9"
                                                "d7477609aee6e122a4cf51427325250c7d0e509289444c9b3a648f1d71035d2e"
                                                "d65b0e3cdd0cbae8bf2d0b227812cbb360987255cc744110c453baa4fcd61092"
                                                "8d809810e4b7ed1a8fd991f06aa6248204797e36a6a73b70a2559c09ead68694"
                                                "5ba246ab66e5edd8044b4c6de3fcf2a89441ac66272fd8fb330ef8190579b368"
                                                "4596c960bd596eea520a56a8d650f563aad27409960dca63d3e688611ea5e22f"
                                                "4415cf9538d51a200c27034272968a264ed6540c84838d89f72c24461aad6d26"
                                                "f59ecaba9acbbb317b66d902f4f292a36ac1b639c637ce343117b65962224531"
                                                "7b49eeda0c6258f100d7d961ffb138647e92ea330faeea6dfa31c7a84dc3bd7e"
                                                "1b7a6c7178af36879018e3f252107f243d243dc7339d5684c8b0378bf30244da"
                                                "8c87c843f5e56eb4c5e8280a2b48052cf93b16499a66db7cca71e4599426f7d4"
                                                "61e66f99882bd89fc50800becca62d6c74116dbd2972fda1fa80f85df881edbe"
                                                "5a37668936b335583b599186dc5c6918a396fa48a181d6b6fa4f9d62d513afbb"
                                                "992f2b992f67f8afe67f76913fa388cb5630c8ca01e0c65d11c66a1e2ac4c859"
                                                "77b7c7a6999bbf10dc35ae69f5515614636c0b9b68c19ed2e31c0b3b66763038"
                                                "ebba42f3b38edc0399f3a9f23faa63978c317fc9fa66a73f60f0504de93b5b84"
                                                "5e275592c12335ee340bbc4fddd502784016e4b3be7ef04dda49f4b440a30cb5"
                                                "d2af939828fd4ae3794e44f94df5a631ede42c1719bfdabf0253fe5175be898e"
                                                "750edc53370d2b";

constexpr std::string_view ClientFinishedRecord =
    "17 03 03 00 35 75 ec 4d c2 38 cc e6 0b 29 80 44 a7 1e 21 9c 56 cc 77 b0 51 7f e9 b9 3c 7a 4b fc 44 d8"
    "7f 38 f8 03 38 ac 98 fc 46 de b3 84 bd 1c ae ac ab 68 67 d7 26 c4 05 46";
constexpr std::string_view ClientFinished =
    "14 00 00 20 a8 ec 43 6d 67 76 34 ae 52 5a c1 fc eb e1 1a 03 9e c1 76 94 fa c6 e9 85 27 b6 42 f2 ed d5"
    "ce 61";
constexpr std::string_view NewSessionTicketRecord =
    "17 03 03 00 de 3a 6b 8f 90 41 4a 97 d6 95 9c 34 87 68 0d e5 13 4a 2b 24 0e 6c ff ac 11 6e 95 d4 1d 6a"
    "f8 f6 b5 80 dc f3 d1 1d 63 c7 58 db 28 9a 01 59 40 25 2f 55 71 3e 06 1d c1 3e 07 88 91 a3 8e fb cf 57"
    "53 ad 8e f1 70 ad 3c 73 53 d1 6d 9d a7 73 b9 ca 7f 2b 9f a1 b6 c0 d4 a3 d0 3f 75 e0 9c 30 ba 1e 62 97"
    "2a c4 6f 75 f7 b9 81 be 63 43 9b 29 99 ce 13 06 46 15 13 98 91 d5 e4 c5 b4 06 f1 6e 3f c1 81 a7 7c a4"
    "75 84 00 25 db 2f 0a 77 f8 1b 5a b0 5b 94 c0 13 46 75 5f 69 23 2c 86 51 9d 86 cb ee ac 87 aa c3 47 d1"
    "43 f9 60 5d 64 f6 50 db 4d 02 3e 70 e9 52 ca 49 fe 51 37 12 1c 74 bc 26 97 68 7e 24 87 46 d6 df 35 30"
    "05 f3 bc e1 86 96 12 9c 81 53 55 6b 3b 6c 67 79 b3 7b f1 59 85 68 4f";
constexpr std::string_view NewSessionTicket =
    "04 00 00 c9 00 00 00 1e fa d6 aa c5 02 00 00 00 b2 2c 03 5d 82 93 59 ee 5f f7 af 4e c9 00 00 00 00 26"
    "2a 64 94 dc 48 6d 2c 8a 34 cb 33 fa 90 bf 1b 00 70 ad 3c 49 88 83 c9 36 7c 09 a2 be 78 5a bc 55 cd 22"
    "60 97 a3 a9 82 11 72 83 f8 2a 03 a1 43 ef d3 ff 5d d3 6d 64 e8 61 be 7f d6 1d 28 27 db 27 9c ce 14 50"
    "77 d4 54 a3 66 4d 4e 6d a4 d2 9e e0 37 25 a6 a4 da fc d0 fc 67 d2 ae a7 05 29 51 3e 3d a2 67 7f a5 90"
    "6c 5b 3f 7d 8f 92 f2 28 bd a4 0d da 72 14 70 f9 fb f2 97 b5 ae a6 17 64 6f ac 5c 03 27 2e 97 07 27 c6"
    "21 a7 91 41 ef 5f 7d e6 50 5e 5b fb c3 88 e9 33 43 69 40 93 93 4a e4 d3 57 00 08 00 2a 00 04 00 00 04"
    "00";
constexpr std::string_view ClientDataRecord =
    "17 03 03 00 43 a2 3f 70 54 b6 2c 94 d0 af fa fe 82 28 ba 55 cb ef ac ea 42 f9 14 aa 66 bc ab 3f 2b 98"
    "19 a8 a5 b4 6b 39 5b d5 4a 9a 20 44 1e 2b 62 97 4e 1f 5a 62 92 a2 97 70 14 bd 1e 3d ea e6 3a ee bb 21"
    "69 49 15 e4";
constexpr std::string_view ServerDataRecord =
    "17 03 03 00 43 2e 93 7e 11 ef 4a c7 40 e5 38 ad 36 00 5f c4 a4 69 32 fc 32 25 d0 5f 82 aa 1b 36 e3 0e"
    "fa f9 7d 90 e6 df fc 60 2d cb 50 1a 59 a8 fc c4 9c 4b f2 e5 f0 a2 1c 00 47 c2 ab f3 32 54 0d d0 32 e1"
    "67 c2 95 5d";
constexpr std::string_view ClientAlertRecord =
    "17 03 03 00 13 c9 87 27 60 65 56 66 b7 4d 7f f1 15 3e fd 6d b6 d0 b0 e3";
constexpr std::string_view ServerAlertRecord =
    "17 03 03 00 13 b5 8f d6 71 66 eb f5 99 d2 47 20 cf be 7e fa 7a 88 64 a9";
// Both sides send the 50 bytes 00 01 .. 31, and end with a close_notify alert.
std::vector<uint8_t> ApplicationData()
{
    std::vector<uint8_t> data;
    for (uint8_t i = 0; i < 50; ++i)
        data.push_back(i);
    return data;
}
constexpr std::string_view CloseNotify = "01 00";

// The records of each direction in the order they were sent, with the secret of their keys.
struct TFlight {
    const char* Name;
    std::string_view TrafficSecret;
    std::vector<std::string_view> Records;
    std::vector<TExpected> Expected;
};

std::vector<TFlight> Flights()
{
    constexpr uint8_t handshake = 22, alert = 21, data = 23;
    return {
        {"server handshake", ServerHandshakeSecret, {ServerFlightRecord}, {{handshake, Bytes(ServerFlight)}}},
        {"client handshake", ClientHandshakeSecret, {ClientFinishedRecord}, {{handshake, Bytes(ClientFinished)}}},
        {"server application",
         ServerApplicationSecret,
         {NewSessionTicketRecord, ServerDataRecord, ServerAlertRecord},
         {{handshake, Bytes(NewSessionTicket)}, {data, ApplicationData()}, {alert, Bytes(CloseNotify)}}},
        {"client application",
         ClientApplicationSecret,
         {ClientDataRecord, ClientAlertRecord},
         {{data, ApplicationData()}, {alert, Bytes(CloseNotify)}}},
    };
}

} // namespace rfc8448

} // namespace

TEST(KeySchedule, Rfc8448HandshakeTrafficSecretsFromTheHandshakeSecret)
{
    // Derive-Secret(handshake secret, label, ClientHello..ServerHello) of RFC 8446 7.1: the
    // transcript hash goes in as the context.
    const std::vector<uint8_t> helloHash = Bytes(rfc8448::HelloHash);
    for (const auto& [label, expected] : {std::pair{"c hs traffic", rfc8448::ClientHandshakeSecret},
                                          std::pair{"s hs traffic", rfc8448::ServerHandshakeSecret}}) {
        TSecret secret;
        ASSERT_TRUE(
            ExpandLabel(TTlsHash::Sha256, SecretOf(rfc8448::HandshakeSecret), label, helloHash, 32, secret).Ok());
        EXPECT_TRUE(Holds(secret, expected)) << label;
    }
}

TEST(KeySchedule, Rfc8448WriteKeysAndIvsFromTheTrafficSecrets)
{
    const struct {
        const char* Name;
        std::string_view Secret, Key, Iv;
    } cases[] = {
        {"client handshake", rfc8448::ClientHandshakeSecret, "db fa a6 93 d1 76 2c 5b 66 6a f5 d9 50 25 8d 01",
         "5b d3 c7 1b 83 6e 0b 76 bb 73 26 5f"},
        {"server handshake", rfc8448::ServerHandshakeSecret, "3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc",
         "5d 31 3e b2 67 12 76 ee 13 00 0b 30"},
        {"client application", rfc8448::ClientApplicationSecret, "17 42 2d da 59 6e d5 d9 ac d8 90 e3 c6 3f 50 51",
         "5b 78 92 3d ee 08 57 90 33 e5 23 d9"},
        {"server application", rfc8448::ServerApplicationSecret, "9f 02 28 3b 6c 9c 07 ef c2 6b b9 f2 ac 92 e3 56",
         "cf 78 2b 88 dd 83 54 9a ad f1 e9 84"},
    };
    for (const auto& c : cases) {
        TTrafficKeys keys;
        ASSERT_TRUE(TrafficKeys(Suite(0x1301), SecretOf(c.Secret), keys).Ok()) << c.Name;
        EXPECT_TRUE(Holds(keys.Key, c.Key)) << c.Name << " key";
        EXPECT_TRUE(Holds(keys.Iv, c.Iv)) << c.Name << " iv";
    }
}

TEST(RecordCipher, Rfc8448RecordsOfBothDirectionsOpenToTheTracesPlaintext)
{
    for (const rfc8448::TFlight& flight : rfc8448::Flights()) {
        SCOPED_TRACE(flight.Name);
        TRecordCipher cipher(Suite(0x1301), Tls13Keys(0x1301, flight.TrafficSecret));
        ExpectOpens(cipher, flight.Records, flight.Expected);
        EXPECT_EQ(cipher.Sequence(), flight.Records.size());
    }
}

TEST(RecordCipher, Rfc8448AChangedByteAnywhereInARecordFailsAuthenticationAndTheNextStillOpens)
{
    for (const rfc8448::TFlight& flight : rfc8448::Flights()) {
        SCOPED_TRACE(flight.Name);
        ExpectEveryChangeFails([&] { return TRecordCipher(Suite(0x1301), Tls13Keys(0x1301, flight.TrafficSecret)); },
                               flight.Records);
    }
}

TEST(RecordCipher, WrongKeysOrARecordOutOfStepFailAuthentication)
{
    const std::vector<uint8_t> serverData = Bytes(rfc8448::ServerDataRecord);
    // The client's keys for a server record.
    TRecordCipher wrongKeys(Suite(0x1301), Tls13Keys(0x1301, rfc8448::ClientApplicationSecret));
    EXPECT_EQ(wrongKeys.Open(RecordOf(serverData)).Fault, TRecordFault::NotAuthentic);
    // The right keys, but the ticket record before it was never seen: sequence 0, not 1.
    TRecordCipher outOfStep(Suite(0x1301), Tls13Keys(0x1301, rfc8448::ServerApplicationSecret));
    EXPECT_EQ(outOfStep.Open(RecordOf(serverData)).Fault, TRecordFault::NotAuthentic);
}

TEST(RecordCipher, Tls13DummyChangeCipherSpecPassesUntouchedAndIsNotCounted)
{
    TRecordCipher cipher(Suite(0x1301), Tls13Keys(0x1301, rfc8448::ClientHandshakeSecret));
    const std::vector<uint8_t> ccs = {20, 3, 3, 0, 1, 1};
    const TOpenedRecord opened = cipher.Open(RecordOf(ccs));
    ASSERT_TRUE(opened.Ok());
    EXPECT_EQ(opened.Type, 20);
    EXPECT_EQ(opened.Data, ccs.data() + TRecordReader::HeaderBytes);
    EXPECT_EQ(opened.Length, 1u);
    EXPECT_EQ(cipher.Sequence(), 0u);
    ExpectOpens(cipher, {rfc8448::ClientFinishedRecord}, {{22, Bytes(rfc8448::ClientFinished)}});
}

namespace {

// A record of length bytes, all 7, after a header of the type.
std::vector<uint8_t> Filler(uint8_t type, size_t length)
{
    std::vector<uint8_t> wire = {type, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    wire.resize(TRecordReader::HeaderBytes + length, 7);
    return wire;
}

} // namespace

TEST(RecordCipher, RecordsThatCannotBeOpenedAreSaidSoBeforeAnyDecryption)
{
    const struct {
        const char* Name;
        uint16_t Suite;
        std::vector<uint8_t> Wire;
        TRecordFault Fault;
        uint64_t Counted; // records the sequence moved on by
    } cases[] = {
        {"TLS 1.3, a plaintext handshake record", 0x1301, {22, 3, 3, 0, 2, 1, 0}, TRecordFault::Unprotected, 0},
        {"TLS 1.3, a ChangeCipherSpec that is no dummy", 0x1301, {20, 3, 3, 0, 1, 2}, TRecordFault::Unprotected, 0},
        {"TLS 1.3, a tag and no content type", 0x1301, Filler(23, 16), TRecordFault::TooShort, 1},
        {"TLS 1.3, more than 2^14 + 256 bytes", 0x1303, Filler(23, 16384 + 257), TRecordFault::TooLong, 1},
        {"TLS 1.2 GCM, short of the explicit nonce and the tag", 0xC02F, Filler(23, 23), TRecordFault::TooShort, 1},
        {"TLS 1.2 GCM, more than 2^14 bytes of plaintext", 0xC030, Filler(23, 16384 + 25), TRecordFault::TooLong, 1},
        {"TLS 1.2 ChaCha20, short of the tag", 0xCCA8, Filler(22, 15), TRecordFault::TooShort, 1},
    };
    const std::vector<uint8_t> keyBytes(32, 0x11);
    for (const auto& c : cases) {
        const TCipherSuite& suite = Suite(c.Suite);
        TTrafficKeys keys{TSecret(keyBytes.data(), AeadKeyBytes(suite.Aead)),
                          TSecret(keyBytes.data(), suite.FixedIvBytes), TSecret()};
        TRecordCipher cipher(suite, std::move(keys));
        const TOpenedRecord opened = cipher.Open(RecordOf(c.Wire));
        EXPECT_EQ(opened.Fault, c.Fault) << c.Name;
        EXPECT_EQ(opened.Data, nullptr) << c.Name;
        EXPECT_EQ(cipher.Sequence(), c.Counted) << c.Name;
    }
}

namespace {

// A session captured on lo: a suite, the key log's secret, the client's records (TLS 1.2: its
// Finished, then its data; TLS 1.3: its first data record) and, for TLS 1.2, the randoms and
// the server's Finished, with the plaintexts tshark decrypted them to.
struct TCapture {
    const char* Name;
    uint16_t Suite;
    std::string_view Secret; // CLIENT_RANDOM's master secret, or CLIENT_TRAFFIC_SECRET_0
    std::string_view ClientRandom, ServerRandom;
    std::vector<std::string_view> ClientRecords;
    std::vector<TExpected> ClientPlaintexts;
    std::string_view ServerFinishedRecord;
    std::string_view ServerFinished;
};

// openssl s_server -tls1_2 -cipher C and openssl s_client -tls1_2 -cipher C -keylogfile F, the
// client sending "hello kestrup over NAME\n".
const TCapture Tls12Captures[] = {
    {"Tls12EcdheRsaAes128GcmSha256",
     0xC02F,
     "6bc9ee8803095e40800ae873211fc505d643d0f409dcd525b834f0ea14f25211692138c70765ef9f7dad1973b9d5eb19",
     "f84fd34a71e695740a1e111dec76d3973aef0a285c7e7811052b95689cf2b0ea",
     "4088dc8ffab164eccc92bb0714d93c3075f2bb74abf95345a829cf980a039111",
     {"16030300287827e41a8905b298a730b5d31bedd609d82a2fe9f5a937b0185e50b5660a68cc298fd80488066ef4",
      "17030300327827e41a8905b299fa836b205f111716370042d07c2c1005dac263b742969a4a828c87dc0c8640c4bad12314df6dc148b428"},
     {{22, Bytes("14 00 00 0c a2 f0 c0 12 d7 26 7c 9e 3a 81 f3 ee")}, {23, Text("hello kestrup over gcm128\n")}},
     "1603030028430cab69b702a95ca61c29ae04c055bfb4fec103a83ddada79afe029d8bb9c8b0f68f80888a6e86a",
     "14 00 00 0c 4f 71 91 82 c1 14 e2 67 f1 d8 c0 99"},
    {"Tls12EcdheRsaAes256GcmSha384",
     0xC030,
     "c5b62e15c740200ed93babb23d498b37b4f1a0e5b21e11d535d15851eec19ccbf4a44c1d09ec75be11ef7c0efa9badb2",
     "5b01f5f4fd053b74be02d55b24ccc33955e1b5d77dcda1ada2aad5a542644933",
     "a96fbe32687e913a0e56ef7bfacab1d567f0135e28614c1b0cba8be7047f9f35",
     {"1603030028e37a2e45ebbbe2fbff76ff37a625fe246bb2d23ddd33f45eeae8354c0d78a2a68fd5d07fe9bb7825",
      "1703030032e37a2e45ebbbe2fc761d76e22d8401196610aac7897220ce28e2fd0692baf69bcdbc9636e5999caf387a29e79ddf03daac24"},
     {{22, Bytes("14 00 00 0c 9b b6 01 b6 64 ba 48 af 29 50 3d 19")}, {23, Text("hello kestrup over gcm256\n")}},
     "160303002802533ec1125af133f6221a8507e3f6048db1b67eb376f8000d8a547edd3f01a11d7b39ac5b1de405",
     "14 00 00 0c 55 75 21 93 fd 45 ec 7d fa b0 b6 19"},
    {"Tls12EcdheRsaChaCha20Poly1305",
     0xCCA8,
     "fb8a933982a35dd3ed1f7b5fb0db29acac7e686880779674a023f2165854b488753d4debd6100b1bb99af19b525242bf",
     "6d4c5272f0732f1d3b3fe719893107d1c38c13492857dd163370a5ca42e2cc4d",
     "740ec30c10af7b583770d4117630540c38426f7b9684427417f7c0b4713e16a0",
     {"1603030020923309ee3941c52c1c78486d8100be99a6e2ce47fc3913dce99f82ff33b2ae87",
      "170303002a12098bae77278f21d76bd2d8313cb74cf96a75335cc52762b654db3a1da2c2a186ce381da89f57369c9a"},
     {{22, Bytes("14 00 00 0c 11 c9 09 69 df 9b ac fb ba 68 c8 16")}, {23, Text("hello kestrup over chacha\n")}},
     "1603030020404600ffd6b9a34acdebd94fca874845c03c6aa26f6cb86dd5e49012600e7d4c",
     "14 00 00 0c a1 bd 95 94 ee cd 4e 0c 5b 85 90 78"},
};

// The same with -tls1_3 -ciphersuites S.
const TCapture Tls13Captures[] = {
    {"Tls13Aes256GcmSha384",
     0x1302,
     "06826540a42f6a1a8c1c2de05db640b16d3e618ed7bcae37df14058b622e18e5807c6964fbf9d1b6cedff2f9ac008a24",
     {},
     {},
     {"170303002b6bf6c343521f3dd8c5b9bfad0f07f0a98ccd2642f67b5d6822846e2abf024791d49ef18efe387d7b968c54"},
     {{23, Text("hello kestrup over aes256\n")}},
     {},
     {}},
    {"Tls13ChaCha20Poly1305Sha256",
     0x1303,
     "42076e3759bccc03e61e5adf2bb3cbab6fa0514729d7ab9ac04346fd5bb8805c",
     {},
     {},
     {"170303002d2cf53595b3896979c48684aed41f94913bc555fbce37943a015dc1a9f12071f3978f36faf3f62043863b3d03a4"},
     {{23, Text("hello kestrup over chacha13\n")}},
     {},
     {}},
};

// A failing case is named, not dumped: its bytes are secrets.
void PrintTo(const TCapture& capture, std::ostream* out)
{
    *out << capture.Name;
}

THelloRandom RandomOf(std::string_view hex)
{
    THelloRandom random{};
    const std::vector<uint8_t> bytes = Bytes(hex);
    std::copy(bytes.begin(), bytes.end(), random.begin());
    return random;
}

class TTls12Session : public testing::TestWithParam<TCapture> {};
class TTls13Session : public testing::TestWithParam<TCapture> {};

// BCrypt (the Windows build, and Wine) has no ChaCha20-Poly1305: its sessions are skipped
// there. That it says so is checked in TlsCrypto.ChaChaIsAvailableExactlyWhereTheSystemHasIt.
constexpr const char* NoChaCha = "ChaCha20-Poly1305 is not available from this system's cryptography";

} // namespace

TEST_P(TTls13Session, TheClientsRecordOpensToWhatWasSent)
{
    const TCapture& capture = GetParam();
    const TCipherSuite& suite = Suite(capture.Suite);
    if (!AeadAvailable(suite.Aead))
        GTEST_SKIP() << NoChaCha;
    TRecordCipher client(suite, Tls13Keys(capture.Suite, capture.Secret));
    ExpectOpens(client, capture.ClientRecords, capture.ClientPlaintexts);
    ExpectEveryChangeFails([&] { return TRecordCipher(suite, Tls13Keys(capture.Suite, capture.Secret)); },
                           capture.ClientRecords);
}

TEST_P(TTls12Session, ClientAndServerRecordsOpenToWhatWasSentAndOnlyWithTheRandomsInOrder)
{
    const TCapture& capture = GetParam();
    const TCipherSuite& suite = Suite(capture.Suite);
    if (!AeadAvailable(suite.Aead))
        GTEST_SKIP() << NoChaCha;
    const THelloRandom clientRandom = RandomOf(capture.ClientRandom), serverRandom = RandomOf(capture.ServerRandom);
    TSessionKeys keys;
    ASSERT_TRUE(KeyBlock(suite, SecretOf(capture.Secret), clientRandom, serverRandom, keys).Ok());
    TRecordCipher client(suite, std::move(keys.Client));
    ExpectOpens(client, capture.ClientRecords, capture.ClientPlaintexts);
    TRecordCipher server(suite, std::move(keys.Server));
    ExpectOpens(server, {capture.ServerFinishedRecord}, {{22, Bytes(capture.ServerFinished)}});
    ExpectEveryChangeFails(
        [&] {
            TSessionKeys fresh;
            EXPECT_TRUE(KeyBlock(suite, SecretOf(capture.Secret), clientRandom, serverRandom, fresh).Ok());
            return TRecordCipher(suite, std::move(fresh.Client));
        },
        capture.ClientRecords);

    // RFC 5246 6.3 puts the server's random first; the other order is the master secret's.
    TSessionKeys swapped;
    ASSERT_TRUE(KeyBlock(suite, SecretOf(capture.Secret), serverRandom, clientRandom, swapped).Ok());
    TRecordCipher wrong(suite, std::move(swapped.Client));
    EXPECT_EQ(wrong.Open(RecordOf(Bytes(capture.ClientRecords.front()))).Fault, TRecordFault::NotAuthentic);
}

std::string CaptureName(const testing::TestParamInfo<TCapture>& info)
{
    return info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, TTls12Session, testing::ValuesIn(Tls12Captures), CaptureName);
INSTANTIATE_TEST_SUITE_P(OpenSsl, TTls13Session, testing::ValuesIn(Tls13Captures), CaptureName);

TEST(KeySchedule, KeyUpdateGivesTheNextSecretAndRekeyingOpensTheRecordsAfterIt)
{
    // openssl s_client -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -keylogfile F, sending a
    // line, then "K" (a KeyUpdate), then another line. OpenSSL logged the updated secret as
    // CLIENT_TRAFFIC_SECRET_N; tshark decrypted the records.
    const std::string_view secret0 = "4877520bfd7b60cc8a84c0a1655c6c042da5f72e435b21c9f309e8cd23d2ab6b";
    const std::string_view secretN = "94626f0ac3572a2974c0ec2210a75be01cdda39d72e63ea75815d96d19b4f238";
    const TCipherSuite& suite = Suite(0x1301);
    TRecordCipher cipher(suite, Tls13Keys(0x1301, secret0));
    ExpectOpens(cipher,
                {"1703030023632b135fef09710af4cf6ce1d6001e343e12d408225d9f0d98af62600dc7ab3ff539a4",
                 "170303001626a50da88c531c8549b6aaa4c2f77846d49a7f98be6e"},
                {{23, Text("before the update\n")}, {22, Bytes("18 00 00 01 01")}});

    TSecret next;
    ASSERT_TRUE(NextTrafficSecret(suite, SecretOf(secret0), next).Ok());
    EXPECT_TRUE(Holds(next, secretN)) << "the secret after KeyUpdate";
    TTrafficKeys keys;
    ASSERT_TRUE(TrafficKeys(suite, next, keys).Ok());
    cipher.Rekey(std::move(keys));
    EXPECT_EQ(cipher.Sequence(), 0u);
    ExpectOpens(cipher,
                {"1703030022325611bb6ddafdcf5fab18bc3e3ae5f0792a1d8780286c9a5cb1214434f933f9051e",
                 "1703030013edbc085aa86c65278fc6b9f924132a59bb6fb5"},
                {{23, Text("after the update\n")}, {21, Bytes("01 00")}});
}

TEST(KeySchedule, KeyUpdateOfASha384SuiteUsesItsHash)
{
    // The next secret of the AES-256 capture's CLIENT_TRAFFIC_SECRET_0, computed apart with
    // Python's hmac and hashlib: HKDF-Expand(secret, HkdfLabel(48, "tls13 traffic upd", ""),
    // 48) over SHA-384.
    TSecret next;
    ASSERT_TRUE(NextTrafficSecret(Suite(0x1302), SecretOf(Tls13Captures[0].Secret), next).Ok());
    EXPECT_TRUE(Holds(next, "8282cf8d24f6c11b9c877a5e5df327eeac6207c7003e3f1ecd119c2012a42a97"
                            "1a8755e8f7d9ace2076fb16ec491a84d"));
}

TEST(KeySchedule, SuitesAndSecretsItCannotUseAreSaidSoByNumber)
{
    const TSecret secret32 = SecretOf(rfc8448::ClientApplicationSecret);
    const TSecret master(std::vector<uint8_t>(48, 1).data(), 48);
    TTrafficKeys keys;
    TSessionKeys sessionKeys;
    TSecret next;
    const TCipherSuite* found = nullptr;
    const struct {
        const char* Name;
        TKeyError Error;
        TKeyFault Fault;
        const char* Text;
    } cases[] = {
        {"a 3DES suite", LookUpSuite(0x000A, Tls12, found), TKeyFault::UnknownSuite,
         "cipher suite 0x000A is not supported"},
        {"a TLS 1.3 suite in TLS 1.2", LookUpSuite(0x1301, Tls12, found), TKeyFault::WrongVersion,
         "cipher suite 0x1301 is not of the session's TLS version"},
        {"traffic keys of a TLS 1.2 suite", TrafficKeys(Suite(0xC02F), secret32, keys), TKeyFault::WrongVersion,
         "cipher suite 0xC02F is not of the session's TLS version"},
        {"a SHA-256 secret for a SHA-384 suite", TrafficKeys(Suite(0x1302), secret32, keys), TKeyFault::SecretLength,
         "a secret of the wrong length for cipher suite 0x1302"},
        {"KeyUpdate of a TLS 1.2 suite", NextTrafficSecret(Suite(0xCCA8), secret32, next), TKeyFault::WrongVersion,
         "cipher suite 0xCCA8 is not of the session's TLS version"},
        {"a master secret of 32 bytes", KeyBlock(Suite(0xC030), secret32, {}, {}, sessionKeys), TKeyFault::SecretLength,
         "a secret of the wrong length for cipher suite 0xC030"},
        {"a label output longer than a secret", ExpandLabel(TTlsHash::Sha384, secret32, "key", {}, 49, next),
         TKeyFault::SecretLength, "a secret of the wrong length for the key schedule"},
        {"a key block for a TLS 1.3 suite", KeyBlock(Suite(0x1303), master, {}, {}, sessionKeys),
         TKeyFault::WrongVersion, "cipher suite 0x1303 is not of the session's TLS version"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Error.Fault, c.Fault) << c.Name;
        EXPECT_EQ(c.Error.Text(), c.Text) << c.Name;
    }
    EXPECT_TRUE(keys.Key.Empty() && keys.Iv.Empty() && next.Empty() && sessionKeys.Client.Key.Empty());
    EXPECT_EQ(found, nullptr);
}

TEST(KeySchedule, EverySuiteListedIsFoundWithItsAlgorithms)
{
    const struct {
        uint16_t Number, Version;
        TTlsHash Hash;
        TTlsAead Aead;
        std::string_view Name; // as IANA's registry names it
        bool Rsa;
    } suites[] = {
        {0x1301, Tls13, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_AES_128_GCM_SHA256", false},
        {0x1302, Tls13, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_AES_256_GCM_SHA384", false},
        {0x1303, Tls13, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305, "TLS_CHACHA20_POLY1305_SHA256", false},
        {0x009C, Tls12, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_RSA_WITH_AES_128_GCM_SHA256", true},
        {0x009D, Tls12, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_RSA_WITH_AES_256_GCM_SHA384", true},
        {0x009E, Tls12, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", false},
        {0x009F, Tls12, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", false},
        {0xC02B, Tls12, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", false},
        {0xC02C, Tls12, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false},
        {0xC02F, Tls12, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", false},
        {0xC030, Tls12, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", false},
        {0xCCA8, Tls12, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
         false},
        {0xCCA9, Tls12, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
         false},
        {0xCCAA, Tls12, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
         false},
    };
    for (const auto& s : suites) {
        const TCipherSuite* suite = nullptr;
        ASSERT_TRUE(LookUpSuite(s.Number, s.Version, suite).Ok()) << s.Number;
        EXPECT_TRUE(suite->Hash == s.Hash && suite->Aead == s.Aead) << s.Number;
        EXPECT_EQ(suite->Name, s.Name);
        EXPECT_EQ(suite->Protection, TRecordProtection::Aead) << s.Number;
        EXPECT_EQ(suite->RsaKeyExchange, s.Rsa) << s.Number;
        // RFC 5288: TLS 1.2 GCM keeps 4 bytes of IV and sends 8; everything else keeps 12.
        const bool tls12Gcm = s.Version == Tls12 && s.Aead != TTlsAead::ChaCha20Poly1305;
        EXPECT_EQ(suite->FixedIvBytes, tls12Gcm ? 4 : 12) << s.Number;
        EXPECT_EQ(suite->ExplicitNonceBytes, tls12Gcm ? 8 : 0) << s.Number;
    }
}

TEST(KeySchedule, EveryCbcSuiteListedIsFoundWithItsCipherMacAndPrf)
{
    const struct {
        uint16_t Number;
        std::string_view Name;
        TTlsBlockCipher Cipher;
        TTlsMac Mac;
        TTlsHash Prf; // SHA-384 for the SHA-384 suites only (RFC 5289 3.2)
        bool Rsa;
    } suites[] = {
        {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha1, TTlsHash::Sha256, true},
        {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha1, TTlsHash::Sha256, true},
        {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha256, TTlsHash::Sha256, true},
        {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha256, TTlsHash::Sha256, true},
        {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha1, TTlsHash::Sha256, false},
        {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha1, TTlsHash::Sha256, false},
        {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha256, TTlsHash::Sha256,
         false},
        {0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha256, TTlsHash::Sha256,
         false},
        {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha1, TTlsHash::Sha256,
         false},
        {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha1, TTlsHash::Sha256,
         false},
        {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha1, TTlsHash::Sha256,
         false},
        {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha1, TTlsHash::Sha256,
         false},
        {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha256,
         TTlsHash::Sha256, false},
        {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha384,
         TTlsHash::Sha384, false},
        {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", TTlsBlockCipher::Aes128Cbc, TTlsMac::Sha256,
         TTlsHash::Sha256, false},
        {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", TTlsBlockCipher::Aes256Cbc, TTlsMac::Sha384,
         TTlsHash::Sha384, false},
    };
    for (const auto& s : suites) {
        const TCipherSuite* suite = nullptr;
        ASSERT_TRUE(LookUpSuite(s.Number, Tls12, suite).Ok()) << s.Number;
        EXPECT_EQ(suite->Name, s.Name);
        EXPECT_EQ(suite->Protection, TRecordProtection::CbcHmac) << s.Name;
        EXPECT_TRUE(suite->BlockCipher == s.Cipher && suite->Mac == s.Mac && suite->Hash == s.Prf) << s.Name;
        EXPECT_EQ(suite->RsaKeyExchange, s.Rsa) << s.Name;
        // Each record brings its IV: none kept from the key block.
        EXPECT_EQ(suite->FixedIvBytes, 0) << s.Name;
        EXPECT_EQ(suite->ExplicitNonceBytes, 16) << s.Name;
    }
}

TEST(KeySchedule, VersionsAreNamedAsPeopleSayThemAndOthersByNumber)
{
    const struct {
        uint16_t Version;
        const char* Name;
    } versions[] = {
        {0x0301, "TLS 1.0"}, {0x0302, "TLS 1.1"}, {0x0303, "TLS 1.2"},
        {0x0304, "TLS 1.3"}, {0x0300, "0x0300"},  {0x7F1C, "0x7F1C"},
    };
    for (const auto& v : versions)
        EXPECT_EQ(TlsVersionName(v.Version), v.Name);
}

TEST(TlsCrypto, ChaChaIsAvailableExactlyWhereTheSystemHasIt)
{
    const TCipherSuite& suite = Suite(0x1303);
    TRecordCipher cipher(suite, Tls13Keys(0x1303, Tls13Captures[1].Secret));
    const TOpenedRecord opened = cipher.Open(RecordOf(Bytes(Tls13Captures[1].ClientRecords.front())));
#ifdef _WIN32
    // BCrypt: reported, not crashed on, and nothing handed out as plaintext.
    EXPECT_FALSE(AeadAvailable(TTlsAead::ChaCha20Poly1305));
    EXPECT_EQ(opened.Fault, TRecordFault::NotAvailable);
    EXPECT_EQ(opened.Data, nullptr);
#else
    // libcrypto has it.
    EXPECT_TRUE(AeadAvailable(TTlsAead::ChaCha20Poly1305));
    EXPECT_TRUE(opened.Ok());
#endif
    EXPECT_TRUE(AeadAvailable(TTlsAead::Aes128Gcm) && AeadAvailable(TTlsAead::Aes256Gcm));
}

namespace {

// A TLS 1.2 CBC record of the suite's cipher, made with the system's decryption only: CBC
// encryption is found backwards, from a last ciphertext block chosen freely, C[i-1] =
// D(C[i]) XOR P[i], and the IV = D(C[0]) XOR P[0]. The record's MAC and padding are the
// caller's, as the record's plaintext says them: this is how a record whose MAC holds and
// whose padding does not is made.
std::vector<uint8_t> CbcSealed(const TCipherSuite& suite, const std::vector<uint8_t>& key,
                               const std::vector<uint8_t>& plain)
{
    const size_t blocks = plain.size() / CipherBlockBytes;
    std::vector<uint8_t> out((blocks + 1) * CipherBlockBytes, 0x5c); // IV, then the ciphertext
    const std::array<uint8_t, CipherBlockBytes> zero{};
    for (size_t i = blocks; i > 0; --i) {
        std::array<uint8_t, CipherBlockBytes> decrypted{};
        EXPECT_EQ(CbcDecrypt(suite.BlockCipher, key, zero, {out.data() + i * CipherBlockBytes, CipherBlockBytes},
                             decrypted),
                  TCryptoResult::Ok);
        for (size_t b = 0; b < CipherBlockBytes; ++b)
            out[(i - 1) * CipherBlockBytes + b] = decrypted[b] ^ plain[(i - 1) * CipherBlockBytes + b];
    }
    return out;
}

std::vector<uint8_t> MacOf(const TCipherSuite& suite, const std::vector<uint8_t>& macKey, uint64_t sequence,
                           uint16_t length, const std::vector<uint8_t>& covered)
{
    std::vector<uint8_t> header(8);
    for (size_t i = 0; i < 8; ++i)
        header[i] = static_cast<uint8_t>(sequence >> (8 * (7 - i)));
    header.insert(header.end(), {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    std::vector<uint8_t> mac(MacBytes(suite.Mac));
    EXPECT_EQ(Hmac(suite.Mac, macKey, {header, covered}, mac), TCryptoResult::Ok);
    return mac;
}

struct TCbcRecordCase {
    const char* Name;
    bool EncryptThenMac;
    size_t ExtraPaddingBlocks; // padding may run to 255 bytes (RFC 5246 6.2.3.2)
    int BadPaddingByte;        // the index of a padding byte made one off, or -1
    bool BadMac;
    TRecordFault Fault;
};

// The record of content (sent as record number sequence) under the keys, with its padding
// and MAC as the case says.
std::vector<uint8_t> CbcRecord(const TCipherSuite& suite, const std::vector<uint8_t>& key,
                               const std::vector<uint8_t>& macKey, const std::vector<uint8_t>& content,
                               uint64_t sequence, const TCbcRecordCase& c)
{
    std::vector<uint8_t> plain = content;
    if (!c.EncryptThenMac) {
        const std::vector<uint8_t> mac = MacOf(suite, macKey, sequence, static_cast<uint16_t>(content.size()), content);
        plain.insert(plain.end(), mac.begin(), mac.end());
    }
    const size_t padding = CipherBlockBytes - plain.size() % CipherBlockBytes + c.ExtraPaddingBlocks * CipherBlockBytes;
    plain.insert(plain.end(), padding, static_cast<uint8_t>(padding - 1));
    if (c.BadPaddingByte >= 0)
        plain[plain.size() - padding + static_cast<size_t>(c.BadPaddingByte)] ^= 1;
    if (c.BadMac && !c.EncryptThenMac)
        plain[content.size()] ^= 1;
    std::vector<uint8_t> body = CbcSealed(suite, key, plain);
    if (c.EncryptThenMac) {
        std::vector<uint8_t> mac = MacOf(suite, macKey, sequence, static_cast<uint16_t>(body.size()), body);
        if (c.BadMac)
            mac.back() ^= 1;
        body.insert(body.end(), mac.begin(), mac.end());
    }
    std::vector<uint8_t> wire = {23, 3, 3, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
}

} // namespace

TEST(RecordCipher, CbcRecordsOpenOnlyWithTheirMacAndPaddingWhole)
{
    const TCbcRecordCase cases[] = {
        {"MAC-then-encrypt", false, 0, -1, false, TRecordFault::None},
        {"MAC-then-encrypt, padding of three more blocks", false, 3, -1, false, TRecordFault::None},
        {"MAC-then-encrypt, a padding byte off", false, 1, 4, false, TRecordFault::NotAuthentic},
        {"MAC-then-encrypt, the MAC off", false, 0, -1, true, TRecordFault::NotAuthentic},
        {"encrypt_then_mac", true, 0, -1, false, TRecordFault::None},
        {"encrypt_then_mac, padding of two more blocks", true, 2, -1, false, TRecordFault::None},
        // The MAC holds: only the padding says the record is not what a sender makes.
        {"encrypt_then_mac, a padding byte off", true, 2, 0, false, TRecordFault::NotAuthentic},
        {"encrypt_then_mac, the MAC off", true, 0, -1, true, TRecordFault::NotAuthentic},
    };
    const std::vector<uint8_t> content = Text("GET /small.txt HTTP/1.0\r\n\r\n");
    for (const uint16_t number : {0xC013, 0xC027, 0xC028}) {
        const TCipherSuite& suite = Suite(number);
        const std::vector<uint8_t> key(BlockCipherKeyBytes(suite.BlockCipher), 0x42);
        const std::vector<uint8_t> macKey(MacBytes(suite.Mac), 0x24);
        for (const TCbcRecordCase& c : cases) {
            SCOPED_TRACE(std::string(suite.Name) + ", " + c.Name);
            TRecordCipher cipher(suite,
                                 {TSecret(key.data(), key.size()), TSecret(), TSecret(macKey.data(), macKey.size())},
                                 c.EncryptThenMac);
            // The second record of the direction: the sequence number is in the MAC.
            const std::vector<uint8_t> first = CbcRecord(suite, key, macKey, content, 0, cases[c.EncryptThenMac ? 4 : 0]);
            ASSERT_TRUE(cipher.Open(RecordOf(first)).Ok());
            const TOpenedRecord opened = cipher.Open(RecordOf(CbcRecord(suite, key, macKey, content, 1, c)));
            EXPECT_EQ(opened.Fault, c.Fault);
            EXPECT_EQ(cipher.Sequence(), 2u);
            if (c.Fault != TRecordFault::None) {
                EXPECT_EQ(opened.Data, nullptr);
                continue;
            }
            ASSERT_TRUE(opened.Ok());
            EXPECT_EQ(std::string(opened.Data, opened.Data + opened.Length), "GET /small.txt HTTP/1.0\r\n\r\n");
            EXPECT_EQ(opened.Type, 23);
        }
    }
}

TEST(TlsCrypto, CbcHmacAndDigestGiveThePublishedVectors)
{
    // NIST SP 800-38A F.2.2 and F.2.6 (CBC-AES128 and CBC-AES256 decryption), two blocks and one.
    const struct {
        TTlsBlockCipher Cipher;
        const char* Key;
        const char* Ciphertext;
        const char* Plaintext;
    } cbc[] = {
        {TTlsBlockCipher::Aes128Cbc, "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2",
         "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"},
        {TTlsBlockCipher::Aes256Cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6", "6bc1bee22e409f96e93d7e117393172a"},
    };
    const std::vector<uint8_t> iv = Bytes("000102030405060708090a0b0c0d0e0f");
    for (const auto& c : cbc) {
        const std::vector<uint8_t> ciphertext = Bytes(c.Ciphertext);
        std::vector<uint8_t> plain(ciphertext.size());
        EXPECT_EQ(CbcDecrypt(c.Cipher, Bytes(c.Key), std::span<const uint8_t, CipherBlockBytes>(iv.data(), 16),
                             ciphertext, plain),
                  TCryptoResult::Ok);
        EXPECT_EQ(plain, Bytes(c.Plaintext)) << c.Key;
    }
    std::vector<uint8_t> plain(15);
    EXPECT_EQ(CbcDecrypt(TTlsBlockCipher::Aes128Cbc, Bytes(cbc[0].Key),
                         std::span<const uint8_t, CipherBlockBytes>(iv.data(), 16),
                         std::vector<uint8_t>(15, 1), plain),
              TCryptoResult::BadInput);

    // RFC 2202 and RFC 4231 test case 2, the data given in two parts.
    const std::vector<uint8_t> key = Text("Jefe"), first = Text("what do ya "), rest = Text("want for nothing?");
    const struct {
        TTlsMac Mac;
        const char* Expected;
    } macs[] = {
        {TTlsMac::Sha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {TTlsMac::Sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {TTlsMac::Sha384, "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
                          "8e2240ca5e69e2c78b3239ecfab21649"},
    };
    for (const auto& m : macs) {
        std::vector<uint8_t> out(MacBytes(m.Mac));
        EXPECT_EQ(Hmac(m.Mac, key, {first, rest}, out), TCryptoResult::Ok);
        EXPECT_EQ(out, Bytes(m.Expected)) << m.Expected;
    }

    // FIPS 180-2's "abc".
    const std::vector<uint8_t> a = Text("a"), bc = Text("bc");
    std::vector<uint8_t> sha256(32), sha384(48);
    EXPECT_EQ(Digest(TTlsHash::Sha256, {a, bc}, sha256), TCryptoResult::Ok);
    EXPECT_EQ(sha256, Bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(Digest(TTlsHash::Sha384, {a, bc}, sha384), TCryptoResult::Ok);
    EXPECT_EQ(sha384, Bytes("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                            "8086072ba1e7cc2358baeca134c825a7"));
}
