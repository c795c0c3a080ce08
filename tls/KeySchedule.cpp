#include "tls/KeySchedule.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr TCipherSuite Tls13Suite(uint16_t number, TTlsHash hash, TTlsAead aead)
{
    return {number, Tls13, hash, aead, 12, 0};
}

constexpr TCipherSuite Tls12Gcm(uint16_t number, TTlsHash hash, TTlsAead aead)
{
    return {number, Tls12, hash, aead, 4, 8};
}

constexpr TCipherSuite Tls12ChaCha(uint16_t number)
{
    return {number, Tls12, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305, 12, 0};
}

constexpr std::array Suites = {
    Tls13Suite(0x1301, TTlsHash::Sha256, TTlsAead::Aes128Gcm),
    Tls13Suite(0x1302, TTlsHash::Sha384, TTlsAead::Aes256Gcm),
    Tls13Suite(0x1303, TTlsHash::Sha256, TTlsAead::ChaCha20Poly1305),
    Tls12Gcm(0x009C, TTlsHash::Sha256, TTlsAead::Aes128Gcm),
    Tls12Gcm(0x009E, TTlsHash::Sha256, TTlsAead::Aes128Gcm),
    Tls12Gcm(0xC02B, TTlsHash::Sha256, TTlsAead::Aes128Gcm),
    Tls12Gcm(0xC02F, TTlsHash::Sha256, TTlsAead::Aes128Gcm),
    Tls12Gcm(0x009D, TTlsHash::Sha384, TTlsAead::Aes256Gcm),
    Tls12Gcm(0x009F, TTlsHash::Sha384, TTlsAead::Aes256Gcm),
    Tls12Gcm(0xC02C, TTlsHash::Sha384, TTlsAead::Aes256Gcm),
    Tls12Gcm(0xC030, TTlsHash::Sha384, TTlsAead::Aes256Gcm),
    Tls12ChaCha(0xCCA8),
    Tls12ChaCha(0xCCA9),
    Tls12ChaCha(0xCCAA),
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

} // namespace

const TCipherSuite* FindCipherSuite(uint16_t number)
{
    for (const TCipherSuite& suite : Suites)
        if (suite.Number == number)
            return &suite;
    return nullptr;
}

std::string TKeyError::Text() const
{
    char number[8];
    std::snprintf(number, sizeof number, "0x%04X", Suite);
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
    // client key, the server key, the client IV, the server IV (AEAD suites have no MAC keys).
    std::array<uint8_t, 2 * sizeof(THelloRandom)> seed{};
    std::copy(serverRandom.begin(), serverRandom.end(), seed.begin());
    std::copy(clientRandom.begin(), clientRandom.end(), seed.begin() + serverRandom.size());
    const size_t keyBytes = AeadKeyBytes(suite.Aead);
    const size_t ivBytes = suite.FixedIvBytes;
    std::array<uint8_t, 2 * (32 + 12)> block{};
    const size_t blockBytes = 2 * (keyBytes + ivBytes);
    const TCryptoResult result = Tls12Prf(suite.Hash, {masterSecret.Data(), masterSecret.Size()}, "key expansion", seed,
                                          {block.data(), blockBytes});
    if (result == TCryptoResult::Ok) {
        Keep(block.data(), keyBytes, keys.Client.Key);
        Keep(block.data() + keyBytes, keyBytes, keys.Server.Key);
        Keep(block.data() + 2 * keyBytes, ivBytes, keys.Client.Iv);
        Keep(block.data() + 2 * keyBytes + ivBytes, ivBytes, keys.Server.Iv);
    }
    WipeBytes(block.data(), block.size());
    return {FaultOf(result), suite.Number};
}
