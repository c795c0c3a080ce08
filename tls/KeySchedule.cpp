#include "tls/KeySchedule.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr TCipherSuite Tls13Suite(uint16_t number, TTlsHash hash, TTlsAead aead, const char* name)
{
    return {number, Tls13, hash, aead, 12, 0, name};
}

constexpr TCipherSuite Tls12Gcm(uint16_t number, TTlsHash hash, TTlsAead aead, const char* name,
                                bool rsa = false)
{
    return {number, Tls12, hash, aead, 4, 8, name, TRecordProtection::Aead, {}, {}, rsa};
}

constexpr TCipherSuite Tls12ChaCha(uint16_t number, const char* name)
{
    return {number, Tls12, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305, 12, 0, name};
}

// The PRF is SHA-256's but for the SHA-384 suites (RFC 5246 5, RFC 5289 3.2).
constexpr TCipherSuite Tls12Cbc(uint16_t number, TTlsBlockCipher cipher, TTlsMac mac, const char* name,
                                bool rsa = false)
{
    return {number,
            Tls12,
            mac == TTlsMac::Sha384 ? TTlsHash::Sha384 : TTlsHash::Sha256,
            TTlsAead::Aes128Gcm,
            0,
            static_cast<uint8_t>(CipherBlockBytes),
            name,
            TRecordProtection::CbcHmac,
            cipher,
            mac,
            rsa};
}

constexpr auto Aes128 = TTlsBlockCipher::Aes128Cbc;
constexpr auto Aes256 = TTlsBlockCipher::Aes256Cbc;
constexpr bool Rsa = true;

constexpr std::array Suites = {
    Tls13Suite(0x1301, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_AES_128_GCM_SHA256"),
    Tls13Suite(0x1302, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_AES_256_GCM_SHA384"),
    Tls13Suite(0x1303, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305, "TLS_CHACHA20_POLY1305_SHA256"),
    Tls12Gcm(0x009C, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_RSA_WITH_AES_128_GCM_SHA256", Rsa),
    Tls12Gcm(0x009E, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"),
    Tls12Gcm(0xC02B, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"),
    Tls12Gcm(0xC02F, TTlsHash::Sha256, TTlsAead::Aes128Gcm, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"),
    Tls12Gcm(0x009D, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_RSA_WITH_AES_256_GCM_SHA384", Rsa),
    Tls12Gcm(0x009F, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"),
    Tls12Gcm(0xC02C, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"),
    Tls12Gcm(0xC030, TTlsHash::Sha384, TTlsAead::Aes256Gcm, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"),
    Tls12ChaCha(0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"),
    Tls12ChaCha(0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"),
    Tls12ChaCha(0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256"),
    Tls12Cbc(0x002F, Aes128, TTlsMac::Sha1, "TLS_RSA_WITH_AES_128_CBC_SHA", Rsa),
    Tls12Cbc(0x0035, Aes256, TTlsMac::Sha1, "TLS_RSA_WITH_AES_256_CBC_SHA", Rsa),
    Tls12Cbc(0x003C, Aes128, TTlsMac::Sha256, "TLS_RSA_WITH_AES_128_CBC_SHA256", Rsa),
    Tls12Cbc(0x003D, Aes256, TTlsMac::Sha256, "TLS_RSA_WITH_AES_256_CBC_SHA256", Rsa),
    Tls12Cbc(0x0033, Aes128, TTlsMac::Sha1, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA"),
    Tls12Cbc(0x0039, Aes256, TTlsMac::Sha1, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"),
    Tls12Cbc(0x0067, Aes128, TTlsMac::Sha256, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"),
    Tls12Cbc(0x006B, Aes256, TTlsMac::Sha256, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"),
    Tls12Cbc(0xC009, Aes128, TTlsMac::Sha1, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"),
    Tls12Cbc(0xC00A, Aes256, TTlsMac::Sha1, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"),
    Tls12Cbc(0xC013, Aes128, TTlsMac::Sha1, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"),
    Tls12Cbc(0xC014, Aes256, TTlsMac::Sha1, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"),
    Tls12Cbc(0xC023, Aes128, TTlsMac::Sha256, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"),
    Tls12Cbc(0xC024, Aes256, TTlsMac::Sha384, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"),
    Tls12Cbc(0xC027, Aes128, TTlsMac::Sha256, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"),
    Tls12Cbc(0xC028, Aes256, TTlsMac::Sha384, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"),
};

// The longest HkdfLabel: two length bytes, the label vector ("tls13 " and up to 249 bytes)
// and the context vector (a hash, at most 48 bytes, in practice).
constexpr size_t MaxLabelBytes = 2 + 1 + 255 + 1 + 255;
constexpr size_t MasterSecretBytes = 48;

TKeyFault FaultOf(TCryptoResult result)
{
    switch (result) {
    case TCryptoResult::Ok:
        return TKeyFault::None;
    case TCryptoResult::NotAvailable:
        return TKeyFault::NotAvailable;
    case TCryptoResult::BadInput:
        return TKeyFault::SecretLength;
    default:
        return TKeyFault::CryptoFailed;
    }
}

// Moves size bytes of scratch into out and wipes the scratch.
void Keep(uint8_t* scratch, size_t size, TSecret& out)
{
    out = TSecret(scratch, size);
    WipeBytes(scratch, size);
}

// The secret is of the length the suite's hash makes.
bool FitsHash(const TCipherSuite& suite, const TSecret& secret)
{
    return secret.Size() == HashBytes(suite.Hash);
}

// A version's or suite's number as the RFCs write it, "0x1301".
std::string NumberText(uint16_t number)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", number);
    return text;
}

} // namespace

const TCipherSuite* FindCipherSuite(uint16_t number)
{
    for (const TCipherSuite& suite : Suites)
        if (suite.Number == number)
            return &suite;
    return nullptr;
}

std::string TlsVersionName(uint16_t version)
{
    switch (version) {
    case 0x0301:
        return "TLS 1.0";
    case 0x0302:
        return "TLS 1.1";
    case Tls12:
        return "TLS 1.2";
    case Tls13:
        return "TLS 1.3";
    default:
        break;
    }
    return NumberText(version);
}

std::string CipherSuiteName(uint16_t number)
{
    const TCipherSuite* suite = FindCipherSuite(number);
    return suite ? std::string(suite->Name) : NumberText(number);
}

std::string TKeyError::Text() const
{
    const std::string number = NumberText(Suite);
    // No suite known has the number 0: a fault of ExpandLabel, which is given only a hash.
    const std::string suite = Suite == 0 && Fault != TKeyFault::UnknownSuite ? std::string("the key schedule")
                                                                             : std::string("cipher suite ") + number;
    switch (Fault) {
    case TKeyFault::None:
        return {};
    case TKeyFault::UnknownSuite:
        return suite + " is not supported";
    case TKeyFault::WrongVersion:
        return suite + " is not of the session's TLS version";
    case TKeyFault::SecretLength:
        return "a secret of the wrong length for " + suite;
    case TKeyFault::NotAvailable:
        return suite + " is not available on this system";
    case TKeyFault::CryptoFailed:
        break;
    }
    return "the key derivation for " + suite + " failed";
}

TKeyError LookUpSuite(uint16_t number, uint16_t version, const TCipherSuite*& suite)
{
    suite = FindCipherSuite(number);
    if (!suite)
        return {TKeyFault::UnknownSuite, number};
    if (suite->Version != version) {
        suite = nullptr;
        return {TKeyFault::WrongVersion, number};
    }
    return {};
}

TKeyError ExpandLabel(TTlsHash hash, const TSecret& secret, std::string_view label, std::span<const uint8_t> context,
                      size_t length, TSecret& out)
{
    constexpr std::string_view prefix = "tls13 ";
    if (length > TSecret::MaxBytes || prefix.size() + label.size() > 255 || context.size() > 255)
        return {TKeyFault::SecretLength};
    // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; } HkdfLabel
    std::array<uint8_t, MaxLabelBytes> info{};
    size_t at = 0;
    info[at++] = static_cast<uint8_t>(length >> 8);
    info[at++] = static_cast<uint8_t>(length);
    info[at++] = static_cast<uint8_t>(prefix.size() + label.size());
    at = std::copy(prefix.begin(), prefix.end(), info.begin() + at) - info.begin();
    at = std::copy(label.begin(), label.end(), info.begin() + at) - info.begin();
    info[at++] = static_cast<uint8_t>(context.size());
    at = std::copy(context.begin(), context.end(), info.begin() + at) - info.begin();

    std::array<uint8_t, TSecret::MaxBytes> scratch{};
    const TCryptoResult result =
        HkdfExpand(hash, {secret.Data(), secret.Size()}, {info.data(), at}, {scratch.data(), length});
    Keep(scratch.data(), result == TCryptoResult::Ok ? length : 0, out);
    WipeBytes(scratch.data(), scratch.size());
    return {FaultOf(result)};
}

TKeyError TrafficKeys(const TCipherSuite& suite, const TSecret& trafficSecret, TTrafficKeys& keys)
{
    if (suite.Version != Tls13)
        return {TKeyFault::WrongVersion, suite.Number};
    if (!FitsHash(suite, trafficSecret))
        return {TKeyFault::SecretLength, suite.Number};
    TKeyError error = ExpandLabel(suite.Hash, trafficSecret, "key", {}, AeadKeyBytes(suite.Aead), keys.Key);
    if (error.Ok())
        error = ExpandLabel(suite.Hash, trafficSecret, "iv", {}, suite.FixedIvBytes, keys.Iv);
    if (!error.Ok()) {
        keys.Key.Clear();
        keys.Iv.Clear();
    }
    error.Suite = suite.Number;
    return error;
}

TKeyError NextTrafficSecret(const TCipherSuite& suite, const TSecret& trafficSecret, TSecret& next)
{
    if (suite.Version != Tls13)
        return {TKeyFault::WrongVersion, suite.Number};
    if (!FitsHash(suite, trafficSecret))
        return {TKeyFault::SecretLength, suite.Number};
    TKeyError error = ExpandLabel(suite.Hash, trafficSecret, "traffic upd", {}, HashBytes(suite.Hash), next);
    error.Suite = suite.Number;
    return error;
}

TKeyError KeyBlock(const TCipherSuite& suite, const TSecret& masterSecret, const THelloRandom& clientRandom,
                   const THelloRandom& serverRandom, TSessionKeys& keys)
{
    if (suite.Version != Tls12)
        return {TKeyFault::WrongVersion, suite.Number};
    if (masterSecret.Size() != MasterSecretBytes)
        return {TKeyFault::SecretLength, suite.Number};
    // key_block = PRF(master, "key expansion", server_random + client_random), cut into the
    // client MAC key, the server MAC key (CBC suites only), the client key, the server key,
    // the client IV, the server IV (AEAD suites only).
    std::array<uint8_t, 2 * sizeof(THelloRandom)> seed{};
    std::copy(serverRandom.begin(), serverRandom.end(), seed.begin());
    std::copy(clientRandom.begin(), clientRandom.end(), seed.begin() + serverRandom.size());
    const bool cbc = suite.Protection == TRecordProtection::CbcHmac;
    const size_t macBytes = cbc ? MacBytes(suite.Mac) : 0;
    const size_t keyBytes = cbc ? BlockCipherKeyBytes(suite.BlockCipher) : AeadKeyBytes(suite.Aead);
    const size_t ivBytes = suite.FixedIvBytes;
    std::array<uint8_t, 2 * (48 + 32 + 12)> block{};
    const size_t blockBytes = 2 * (macBytes + keyBytes + ivBytes);
    const TCryptoResult result = Tls12Prf(suite.Hash, {masterSecret.Data(), masterSecret.Size()}, "key expansion", seed,
                                          {block.data(), blockBytes});
    if (result == TCryptoResult::Ok) {
        uint8_t* at = block.data();
        const auto take = [&at](size_t bytes, TSecret& out) {
            Keep(at, bytes, out);
            at += bytes;
        };
        take(macBytes, keys.Client.MacKey);
        take(macBytes, keys.Server.MacKey);
        take(keyBytes, keys.Client.Key);
        take(keyBytes, keys.Server.Key);
        take(ivBytes, keys.Client.Iv);
        take(ivBytes, keys.Server.Iv);
    }
    WipeBytes(block.data(), block.size());
    return {FaultOf(result), suite.Number};
}

namespace {

// PRF(preMaster, label, seed) into masterSecret; the checks are the callers'.
TKeyError DeriveMaster(const TCipherSuite& suite, const TSecret& preMasterSecret, std::string_view label,
                       std::span<const uint8_t> seed, TSecret& masterSecret)
{
    if (suite.Version != Tls12)
        return {TKeyFault::WrongVersion, suite.Number};
    if (preMasterSecret.Size() != MasterSecretBytes)
        return {TKeyFault::SecretLength, suite.Number};
    std::array<uint8_t, MasterSecretBytes> scratch{};
    const TCryptoResult result =
        Tls12Prf(suite.Hash, {preMasterSecret.Data(), preMasterSecret.Size()}, label, seed, scratch);
    Keep(scratch.data(), result == TCryptoResult::Ok ? scratch.size() : 0, masterSecret);
    WipeBytes(scratch.data(), scratch.size());
    return {FaultOf(result), suite.Number};
}

} // namespace

TKeyError MasterSecret(const TCipherSuite& suite, const TSecret& preMasterSecret, const THelloRandom& clientRandom,
                       const THelloRandom& serverRandom, TSecret& masterSecret)
{
    std::array<uint8_t, 2 * sizeof(THelloRandom)> seed{};
    std::copy(clientRandom.begin(), clientRandom.end(), seed.begin());
    std::copy(serverRandom.begin(), serverRandom.end(), seed.begin() + clientRandom.size());
    return DeriveMaster(suite, preMasterSecret, "master secret", seed, masterSecret);
}

TKeyError ExtendedMasterSecret(const TCipherSuite& suite, const TSecret& preMasterSecret,
                               std::span<const uint8_t> sessionHash, TSecret& masterSecret)
{
    if (sessionHash.size() != HashBytes(suite.Hash))
        return {TKeyFault::SecretLength, suite.Number};
    return DeriveMaster(suite, preMasterSecret, "extended master secret", sessionHash, masterSecret);
}
