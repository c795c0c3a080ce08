// The handshake layer: hellos that curl, openssl s_client and s_server sent on lo, read as
// tshark 4.0 reads them; every prefix of them and a table of broken ones rejected with the
// field at fault; messages cut across records and several in one record framed whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tls/Handshake.h"
#include "tls/KeyLog.h"
#include "tls/RecordReader.h"

namespace {

// Each whole handshake message (type, 24-bit length, body) as it stood in the first record of
// its flight. Tls13*: curl 7.88 (OpenSSL 3.0) against openssl s_server -alpn h2,http/1.1,
// with --tls13-ciphers TLS_AES_128_GCM_SHA256. Tls12*: curl --tls-max 1.2 --ciphers
// ECDHE-ECDSA-AES128-GCM-SHA256 against the same server. HelloRetryRequest: openssl s_client
// against a server that takes P-256 only. Resuming*: openssl s_client -sess_in -early_data,
// a resumed TLS 1.3 session with 0-RTT data.
const char* const Tls13ClientHello =
    "010001fc03038ca55598d25d5643b3722a4627fbf141e57923b45d9a25d8ec922e58260da86720245e6222454ff8e489"
    "85bd8a4c53bbc654e0b0731174c63b4cd8d4acf3114041002c1301c02cc030cca9cca8c02bc02fc024c028c023c027c0"
    "0ac014c009c013009d009c003d003c0035002f00ff0100018700000011000f00000c746573742e6578616d706c65000b"
    "000403000102000a000a0008001800190017001d0010000e000c02683208687474702f312e3100160000001700000031"
    "0000000d001c001a04030503060308070809080a080b080408050806040105010601002b000908030403030302030100"
    "2d0002010100330067006500180061044a8b309b1ac177b0ae05edf65876d42e6a08480882a421132de621961ca67bc5"
    "a030a77bdf1364d94982154f2d170587d491b496cf0d12103b20d789be09ef55449765f18e514f8bd0ffa75494c526e4"
    "aa8143f1a3065577e9dae5ea85f7822f0015009c00000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000";
const char* const Tls13ServerHello =
    "020000b703030cb082d4561eb9a0d52b7f087de59088658db9163647884feed2b075cbed6a7520245e6222454ff8e489"
    "85bd8a4c53bbc654e0b0731174c63b4cd8d4acf3114041130100006f002b00020304003300650018006104b70d9482cd"
    "4f53e7c38bcee1bfac31fada8e5d13923549c3c4011fd74166d6b4ec95f7f463263941e52d5a7a42283da37577f26ce4"
    "442834b33d9f4a6cd5fc187d2d37a1b03094825ff4715d67d90bc5a5ef92ca1a947e95c8f53e46784c51f7";
const char* const Tls12ClientHello =
    "010000920303264b190373cf975853068fce2cf16138d74abf342e1ec121948d3484c500b1e1000004c02b00ff010000"
    "6500000011000f00000c746573742e6578616d706c65000b000403000102000a000a0008001800190017001d0010000e"
    "000c02683208687474702f312e310016000000170000000d001c001a04030503060308070809080a080b080408050806"
    "040105010601";
const char* const Tls12ServerHello =
    "020000620303652b700ea88921dbce0c871cd168a725b72124e02260926a444f574e4752440120604e25e1d33f33060e"
    "b4b2ffb17a94aa59afe9aa8966b1f036691a3d5687e2f9c02b00001aff01000100000b00040300010200100005000302"
    "683200170000";
const char* const HelloRetryRequest =
    "020000540303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c209823e4051e68cb9181"
    "50e5fb326b7f43c73e3c3893d300c9e50ea9caf0974106130200000c002b00020304003300020017";
const char* const ResumingClientHello =
    "01000191030303d2676eb49e5eb7b2ba1d16fad6eb917c76263d1796b146964c3cdf6038afdd20c5d3ec8c9ded359a06"
    "2580862f57f55a2ddc451c5e2ff1675ef53d6a4747a5a6000813021303130100ff0100014000000010000e00000b7073"
    "6b2e6578616d706c65000b000403000102000a000a0008001800190017001d002300000010000b000908687474702f31"
    "2e310016000000170000000d001c001a04030503060308070809080a080b080408050806040105010601002b00030203"
    "04002d000201010033006700650018006104b7f8665a093dd124cb45440697781fe6cb2863c5a8f78953f22cca6b0a16"
    "3e639f29a3187694c34568891badc903504373480a1ead43578bc57439d8b0a168e352465167b151fe52feb5bb170bf8"
    "792395ca5f17141fdf8abc3d87724d747baa002a00000029005b00260020a46829cbe26abe783d6657659aabcd15d346"
    "0f9c669a983d2075634de1ecbe6a428c943d003130813bd778ef4921ac06e388e1389965a79fbb96b7a8ecd42fdb46af"
    "6dbb48a7157a4242e148df65e726027d5d6693ef96";
const char* const ResumingServerHello =
    "020000bd0303a0a28ede2dff33ec9ede37451bbe9ee4d83540b5886aa6c3b9807d9f5de1074520c5d3ec8c9ded359a06"
    "2580862f57f55a2ddc451c5e2ff1675ef53d6a4747a5a61302000075002b00020304003300650018006104564fe0ee8b"
    "a8c3fe62122c30255afef176f2f39658a67ff20abe9783a5cf2125b894970b3348e282af15b9442c65e1d4b3bc1dffb7"
    "dbbff7e482246bef94bde96eadf4168ec17f8d3f6cb20ad47ab0ddc6605b198ce8c2c233b83344eaaea8e10029000200"
    "00";

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The body of a whole message, without its four-byte header.
std::vector<uint8_t> BodyOf(const char* message)
{
    const std::vector<uint8_t> bytes = FromHex(message);
    return {bytes.begin() + THandshakeFramer::HeaderBytes, bytes.end()};
}

// The hello of the kind read: a fixture is read without a fault.
template <class THello>
THello HelloOf(const char* message, THelloError (*read)(const uint8_t*, uint32_t, THello&))
{
    const std::vector<uint8_t> body = BodyOf(message);
    THello hello;
    const THelloError error = read(body.data(), static_cast<uint32_t>(body.size()), hello);
    EXPECT_TRUE(error.Ok()) << error.Field;
    return hello;
}

TClientHello ClientHelloOf(const char* message)
{
    return HelloOf(message, ReadClientHello);
}

TServerHello ServerHelloOf(const char* message)
{
    return HelloOf(message, ReadServerHello);
}

std::string HexOf(const uint8_t* bytes, size_t size)
{
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        hex += "0123456789abcdef"[bytes[i] >> 4];
        hex += "0123456789abcdef"[bytes[i] & 15];
    }
    return hex;
}

template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& bytes)
{
    return HexOf(bytes.data(), N);
}

std::string HexOf(const std::vector<uint8_t>& bytes)
{
    return HexOf(bytes.data(), bytes.size());
}

using TWords = std::vector<uint16_t>;
using TNames = std::vector<std::string>;

} // namespace

TEST(Hellos, Tls13FromCurlReadAsTsharkShowsThem)
{
    const TClientHello client = ClientHelloOf(Tls13ClientHello);
    EXPECT_EQ(client.LegacyVersion, 0x0303);
    EXPECT_EQ(HexOf(client.Random), "8ca55598d25d5643b3722a4627fbf141e57923b45d9a25d8ec922e58260da867");
    EXPECT_EQ(HexOf(client.SessionId), "245e6222454ff8e48985bd8a4c53bbc654e0b0731174c63b4cd8d4acf3114041");
    ASSERT_EQ(client.CipherSuites.size(), 22u);
    EXPECT_EQ(client.CipherSuites.front(), 0x1301);
    EXPECT_EQ(client.CipherSuites[1], 0xc02c);
    EXPECT_EQ(client.CipherSuites.back(), 0x00ff);
    EXPECT_EQ(client.CompressionMethods, std::vector<uint8_t>{0});
    EXPECT_EQ(client.Extensions, (TWords{0, 11, 10, 16, 22, 23, 49, 13, 43, 45, 51, 21}));
    EXPECT_EQ(client.ServerName, "test.example");
    EXPECT_EQ(client.Alpn, (TNames{"h2", "http/1.1"}));
    EXPECT_EQ(client.SupportedVersions, (TWords{0x0304, 0x0303, 0x0302, 0x0301}));
    EXPECT_TRUE(client.EncryptThenMac);
    EXPECT_TRUE(client.ExtendedMasterSecret);
    EXPECT_FALSE(client.EarlyData);
    EXPECT_EQ(client.PskIdentities, 0u);

    const TServerHello server = ServerHelloOf(Tls13ServerHello);
    EXPECT_EQ(server.LegacyVersion, 0x0303);
    EXPECT_EQ(HexOf(server.Random), "0cb082d4561eb9a0d52b7f087de59088658db9163647884feed2b075cbed6a75");
    EXPECT_EQ(server.SessionId, client.SessionId);
    EXPECT_EQ(server.CipherSuite, 0x1301);
    EXPECT_EQ(server.CompressionMethod, 0);
    EXPECT_EQ(server.Extensions, (TWords{43, 51}));
    EXPECT_EQ(server.SelectedVersion, Tls13);
    EXPECT_EQ(server.Version(), Tls13);
    EXPECT_FALSE(server.HelloRetryRequest);
    EXPECT_EQ(server.Alpn, "") << "TLS 1.3 says the protocol in EncryptedExtensions";
    EXPECT_FALSE(server.PskSelected);
}

TEST(Hellos, Tls12WithAlpnReadAsTsharkShowsThem)
{
    const TClientHello client = ClientHelloOf(Tls12ClientHello);
    EXPECT_EQ(client.LegacyVersion, Tls12);
    EXPECT_EQ(HexOf(client.Random), "264b190373cf975853068fce2cf16138d74abf342e1ec121948d3484c500b1e1");
    EXPECT_TRUE(client.SessionId.empty());
    EXPECT_EQ(client.CipherSuites, (TWords{0xc02b, 0x00ff}));
    EXPECT_EQ(client.Extensions, (TWords{0, 11, 10, 16, 22, 23, 13}));
    EXPECT_EQ(client.ServerName, "test.example");
    EXPECT_EQ(client.Alpn, (TNames{"h2", "http/1.1"}));
    EXPECT_TRUE(client.SupportedVersions.empty());
    EXPECT_TRUE(client.EncryptThenMac);
    EXPECT_TRUE(client.ExtendedMasterSecret);

    const TServerHello server = ServerHelloOf(Tls12ServerHello);
    EXPECT_EQ(HexOf(server.Random), "652b700ea88921dbce0c871cd168a725b72124e02260926a444f574e47524401");
    EXPECT_EQ(HexOf(server.SessionId), "604e25e1d33f33060eb4b2ffb17a94aa59afe9aa8966b1f036691a3d5687e2f9");
    EXPECT_EQ(server.CipherSuite, 0xc02b);
    EXPECT_EQ(server.Extensions, (TWords{65281, 11, 16, 23}));
    EXPECT_EQ(server.Alpn, "h2");
    EXPECT_EQ(server.SelectedVersion, 0);
    EXPECT_EQ(server.Version(), Tls12);
    EXPECT_TRUE(server.ExtendedMasterSecret);
    EXPECT_FALSE(server.EncryptThenMac) << "an AEAD suite: the server does not take it";
    EXPECT_FALSE(server.HelloRetryRequest);
}

TEST(Hellos, AHelloRetryRequestIsKnownByItsRandom)
{
    const TServerHello retry = ServerHelloOf(HelloRetryRequest);
    EXPECT_TRUE(retry.HelloRetryRequest);
    EXPECT_EQ(HexOf(retry.Random), "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
    EXPECT_EQ(HexOf(retry.SessionId), "9823e4051e68cb918150e5fb326b7f43c73e3c3893d300c9e50ea9caf0974106");
    EXPECT_EQ(retry.CipherSuite, 0x1302);
    EXPECT_EQ(retry.Extensions, (TWords{43, 51}));
    EXPECT_EQ(retry.Version(), Tls13);
}

TEST(Hellos, AResumptionWithEarlyDataReadAsTsharkShowsIt)
{
    const TClientHello client = ClientHelloOf(ResumingClientHello);
    EXPECT_EQ(HexOf(client.Random), "03d2676eb49e5eb7b2ba1d16fad6eb917c76263d1796b146964c3cdf6038afdd");
    EXPECT_EQ(client.CipherSuites, (TWords{0x1302, 0x1303, 0x1301, 0x00ff}));
    EXPECT_EQ(client.Extensions, (TWords{0, 11, 10, 35, 16, 22, 23, 13, 43, 45, 51, 42, 41}));
    EXPECT_EQ(client.ServerName, "psk.example");
    EXPECT_EQ(client.Alpn, TNames{"http/1.1"});
    EXPECT_EQ(client.SupportedVersions, TWords{Tls13});
    EXPECT_EQ(client.PskIdentities, 1u);
    EXPECT_TRUE(client.EarlyData);

    const TServerHello server = ServerHelloOf(ResumingServerHello);
    EXPECT_EQ(HexOf(server.Random), "a0a28ede2dff33ec9ede37451bbe9ee4d83540b5886aa6c3b9807d9f5de10745");
    EXPECT_EQ(server.SessionId, client.SessionId);
    EXPECT_EQ(server.CipherSuite, 0x1302);
    EXPECT_EQ(server.Extensions, (TWords{43, 51, 41}));
    EXPECT_TRUE(server.PskSelected);
    EXPECT_EQ(server.SelectedIdentity, 0);
    EXPECT_EQ(server.Version(), Tls13);
}

TEST(Hellos, TheClientRandomFindsItsSessionInTheKeyLog)
{
    const TClientHello client = ClientHelloOf(Tls12ClientHello);
    const std::vector<uint8_t> master(48, 0x5a); // made up: the capture's own was not kept
    TKeyLog log;
    log.Take("CLIENT_RANDOM " + HexOf(client.Random) + " " + HexOf(master) + "\n");
    const TSessionSecrets* session = log.Find(client.Random);
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->Find(TSecretLabel::ClientRandom), nullptr);
    EXPECT_TRUE(session->Find(TSecretLabel::ClientRandom)->Holds(master.data(), master.size()));
    EXPECT_EQ(log.Find(ClientHelloOf(Tls13ClientHello).Random), nullptr);
}

namespace {

struct TFixture {
    const char* Name;
    const char* Message;
    bool Client;
};

const TFixture Fixtures[] = {
    {"Tls13ClientHello", Tls13ClientHello, true},       {"Tls13ServerHello", Tls13ServerHello, false},
    {"Tls12ClientHello", Tls12ClientHello, true},       {"Tls12ServerHello", Tls12ServerHello, false},
    {"HelloRetryRequest", HelloRetryRequest, false},    {"ResumingClientHello", ResumingClientHello, true},
    {"ResumingServerHello", ResumingServerHello, false},
};

// Reads a hello body of the fixture's kind; fixed is where its extensions block begins.
THelloError ReadHello(bool client, const uint8_t* body, uint32_t length, size_t& fixed)
{
    if (client) {
        TClientHello hello;
        const THelloError error = ReadClientHello(body, length, hello);
        fixed = 2 + 32 + 1 + hello.SessionId.size() + 2 + 2 * hello.CipherSuites.size() + 1 +
                hello.CompressionMethods.size();
        return error;
    }
    TServerHello hello;
    const THelloError error = ReadServerHello(body, length, hello);
    fixed = 2 + 32 + 1 + hello.SessionId.size() + 2 + 1;
    return error;
}

} // namespace

TEST(Hellos, EveryPrefixOfEachHelloIsRejectedButTheOneWithoutExtensions)
{
    for (const TFixture& fixture : Fixtures) {
        SCOPED_TRACE(fixture.Name);
        const std::vector<uint8_t> body = BodyOf(fixture.Message);
        size_t fixedPart = 0;
        ASSERT_TRUE(ReadHello(fixture.Client, body.data(), static_cast<uint32_t>(body.size()), fixedPart).Ok());
        for (uint32_t length = 0; length < body.size(); ++length) {
            // A copy of exactly the prefix, so that the sanitizers see a read past its end.
            const std::vector<uint8_t> prefix(body.begin(), body.begin() + length);
            size_t ignored = 0;
            const THelloError error = ReadHello(fixture.Client, prefix.data(), length, ignored);
            // Before TLS 1.3 a hello may end where its extensions would begin.
            EXPECT_EQ(error.Ok(), length == fixedPart) << "prefix of " << length << " bytes";
            if (!error.Ok()) {
                EXPECT_EQ(error.Fault, THelloFault::Truncated) << "prefix of " << length << ": " << error.Field;
            }
        }
    }
}

namespace {

// The 16-bit length in hex of what hex spells.
std::string Length16(const std::string& hex)
{
    const size_t length = hex.size() / 2;
    return HexOf(std::vector<uint8_t>{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
}

std::string Ext(const char* type, const std::string& data)
{
    return type + Length16(data) + data;
}

const std::string Random = std::string(64, '1');

// A ClientHello with one suite and the null compression; extensions as given (their list's
// length is put before them), then tail.
std::string Client(const std::string& extensions, const std::string& tail = "")
{
    return "0303" + Random + "00" + "00021301" + "0100" + Length16(extensions) + extensions + tail;
}

std::string Server(const std::string& extensions)
{
    return "0303" + Random + "00" + "1301" + "00" + Length16(extensions) + extensions;
}

const std::string Sni = Ext("0000", "000e00000b" + std::string("6578616d706c652e6f7267"));
const std::string Etm = Ext("0016", "");
const std::string Binder = std::string(64, 'b');
std::string Psk(const std::string& identities, const std::string& binders)
{
    return Ext("0029", Length16(identities) + identities + Length16(binders) + binders);
}
const std::string Identity = "0004aabbccdd" "00000001";
const std::string GoodPsk = Psk(Identity, "20" + Binder);

struct TBrokenHello {
    const char* What;
    bool IsClient;
    std::string Hex;
    THelloFault Fault;
    std::string Field;
};

std::vector<TBrokenHello> BrokenHellos()
{
    using F = THelloFault;
    return {
        {"a good ClientHello", true, Client(Sni + Etm + GoodPsk), F::None, ""},
        {"a good ServerHello", false, Server(Ext("002b", "0304") + Ext("0029", "0000")), F::None, ""},
        {"session id of 33 bytes", true, "0303" + Random + "21" + std::string(66, 'a') + "000213010100", F::BadValue,
         "legacy_session_id"},
        {"no cipher suite", true, "0303" + Random + "00" + "0000" + "0100", F::BadValue, "cipher_suites"},
        {"half a cipher suite", true, "0303" + Random + "00" + "0003130113" + "0100", F::BadValue, "cipher_suites"},
        {"no compression method", true, "0303" + Random + "00" + "00021301" + "00", F::BadValue,
         "legacy_compression_methods"},
        {"extensions longer than the hello", true, Client(Etm).replace(82, 4, "0005"), F::Truncated, "extensions"},
        {"a byte after the extensions", true, Client(Etm, "00"), F::Overlong, "extensions"},
        {"an extension longer than the list", true, Client("00160001"), F::Truncated, "extensions"},
        {"an extension twice", true, Client(Etm + Sni + Etm), F::BadValue, "extensions"},
        {"server name list past its extension", true, Client(Ext("0000", "0010" "00000b")), F::Truncated,
         "server_name"},
        {"empty host name", true, Client(Ext("0000", "0003000000")), F::BadValue, "server_name"},
        {"two host names", true, Client(Ext("0000", "000a" "0000016100000162" "0000")), F::BadValue,
         "server_name"},
        {"a byte after the server name list", true, Client(Ext("0000", "000400000161" "00")), F::Overlong,
         "server_name"},
        {"no protocol in ALPN", true, Client(Ext("0010", "0000")), F::BadValue,
         "application_layer_protocol_negotiation"},
        {"an empty protocol name", true, Client(Ext("0010", "0003" "00" "0161")), F::BadValue,
         "application_layer_protocol_negotiation"},
        {"a protocol name past its list", true, Client(Ext("0010", "0003" "0568" "32")), F::Truncated,
         "application_layer_protocol_negotiation"},
        {"half a version", true, Client(Ext("002b", "03" "030403")), F::BadValue, "supported_versions"},
        {"versions past their extension", true, Client(Ext("002b", "04" "0304")), F::Truncated,
         "supported_versions"},
        {"pre_shared_key not last", true, Client(GoodPsk + Etm), F::BadValue, "pre_shared_key"},
        {"a binder short of 32 bytes", true, Client(Psk(Identity, "1f" + Binder.substr(2))), F::BadValue,
         "pre_shared_key"},
        {"fewer binders than identities", true, Client(Psk(Identity + Identity, "20" + Binder)), F::BadValue,
         "pre_shared_key"},
        {"an identity past its list", true, Client(Psk("0009aabbccdd00000001", "20" + Binder)), F::Truncated,
         "pre_shared_key"},
        {"early_data with contents", true, Client(Ext("002a", "00")), F::Overlong, "early_data"},
        {"encrypt_then_mac with contents", true, Client(Ext("0016", "00")), F::Overlong, "encrypt_then_mac"},
        {"the chosen version cut", false, Server(Ext("002b", "03")), F::Truncated, "supported_versions"},
        {"two versions chosen", false, Server(Ext("002b", "03040303")), F::Overlong, "supported_versions"},
        {"two protocols chosen", false, Server(Ext("0010", "0006" "026832" "026833")), F::BadValue,
         "application_layer_protocol_negotiation"},
        {"the selected identity cut", false, Server(Ext("0029", "00")), F::Truncated, "pre_shared_key"},
        {"extended_master_secret with contents", false, Server(Ext("0017", "0000")), F::Overlong,
         "extended_master_secret"},
        {"no cipher suite chosen", false, "0303" + Random + "00" + "13", F::Truncated, "cipher_suite"},
    };
}

} // namespace

TEST(Hellos, BrokenHellosAreRejectedWithTheFieldAtFault)
{
    for (const TBrokenHello& c : BrokenHellos()) {
        SCOPED_TRACE(c.What);
        const std::vector<uint8_t> body = FromHex(c.Hex);
        size_t ignored = 0;
        const THelloError error = ReadHello(c.IsClient, body.data(), static_cast<uint32_t>(body.size()), ignored);
        EXPECT_EQ(error.Fault, c.Fault);
        EXPECT_EQ(error.Field, c.Field);
    }
}

namespace {

struct TSeenMessage {
    uint8_t Type = 0;
    std::vector<uint8_t> Body;
    bool operator==(const TSeenMessage&) const = default;
};

// The messages framed out of the bytes, given in records of recordSize bytes (the last one
// shorter).
std::vector<TSeenMessage> Frame(const std::vector<uint8_t>& bytes, size_t recordSize, uint64_t* held = nullptr)
{
    THandshakeFramer framer;
    std::vector<TSeenMessage> seen;
    for (size_t at = 0; at < bytes.size(); at += recordSize) {
        const std::vector<uint8_t> record(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + recordSize));
        framer.Take(record.data(), record.size(), [&](uint8_t type, const uint8_t* body, uint32_t length) {
            seen.push_back({type, {body, body + length}});
        });
    }
    if (held)
        *held = framer.Held();
    return seen;
}

std::vector<uint8_t> Message(uint8_t type, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> bytes = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                                  static_cast<uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

} // namespace

TEST(HandshakeFramer, MessagesCutAcrossRecordsOrSeveralInOneComeOutWhole)
{
    // The TLS 1.2 server's flight: its hello, a certificate (made up), the hello done.
    const std::vector<uint8_t> hello = BodyOf(Tls12ServerHello);
    std::vector<uint8_t> certificate(700);
    for (size_t i = 0; i < certificate.size(); ++i)
        certificate[i] = static_cast<uint8_t>(i * 7);
    const std::vector<TSeenMessage> expected = {{2, hello}, {11, certificate}, {14, {}}};
    std::vector<uint8_t> flight;
    for (const TSeenMessage& m : expected) {
        const std::vector<uint8_t> bytes = Message(m.Type, m.Body);
        flight.insert(flight.end(), bytes.begin(), bytes.end());
    }
    for (size_t recordSize = 1; recordSize <= flight.size(); ++recordSize) {
        uint64_t held = 1;
        ASSERT_EQ(Frame(flight, recordSize, &held), expected) << "records of " << recordSize << " bytes";
        EXPECT_EQ(held, 0u);
    }
    TServerHello server;
    EXPECT_TRUE(ReadServerHello(expected[0].Body.data(), static_cast<uint32_t>(expected[0].Body.size()), server).Ok());
}

TEST(HandshakeFramer, APrefixOfAMessageIsHeldAndNotHandedOut)
{
    for (const TFixture& fixture : Fixtures) {
        const std::vector<uint8_t> message = FromHex(fixture.Message);
        for (size_t length = 1; length < message.size(); ++length) {
            uint64_t held = 0;
            const std::vector<uint8_t> prefix(message.begin(), message.begin() + length);
            EXPECT_TRUE(Frame(prefix, prefix.size(), &held).empty()) << fixture.Name << ", " << length;
            EXPECT_EQ(held, length) << fixture.Name;
        }
    }
}

TEST(HandshakeFramer, AMessageLongerThanAllowedEndsTheFraming)
{
    const std::vector<uint8_t> longest = Message(11, std::vector<uint8_t>(THandshakeFramer::MaxMessageBytes, 1));
    EXPECT_EQ(Frame(longest, 16384).size(), 1u);

    THandshakeFramer framer;
    int seen = 0;
    const auto count = [&](uint8_t, const uint8_t*, uint32_t) { ++seen; };
    const uint32_t tooLong = THandshakeFramer::MaxMessageBytes + 1;
    const uint8_t header[] = {11, static_cast<uint8_t>(tooLong >> 16), static_cast<uint8_t>(tooLong >> 8),
                              static_cast<uint8_t>(tooLong)};
    framer.Take(header, sizeof header, count);
    EXPECT_TRUE(framer.Broken());
    EXPECT_EQ(framer.Held(), 0u);
    const std::vector<uint8_t> done = Message(14, {});
    framer.Take(done.data(), done.size(), count);
    EXPECT_EQ(seen, 0);
}

TEST(HandshakeFramer, HellosComeThroughRecordsCutAtEveryByte)
{
    // The client's first flight as it came on the wire: the ClientHello in one record.
    const std::vector<uint8_t> message = FromHex(Tls13ClientHello);
    std::vector<uint8_t> stream = {22, 3, 1, static_cast<uint8_t>(message.size() >> 8),
                                   static_cast<uint8_t>(message.size())};
    stream.insert(stream.end(), message.begin(), message.end());
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        TRecordReader records;
        THandshakeFramer framer;
        std::vector<TSeenMessage> seen;
        const auto onRecord = [&](const TRecord& record) {
            framer.Take(record.Data, record.Length, [&](uint8_t type, const uint8_t* body, uint32_t length) {
                seen.push_back({type, {body, body + length}});
            });
        };
        records.Take(stream.data(), cut, onRecord);
        records.Take(stream.data() + cut, stream.size() - cut, onRecord);
        ASSERT_EQ(seen.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(seen[0], (TSeenMessage{1, BodyOf(Tls13ClientHello)})) << "cut at " << cut;
    }
}
