#pragma once
// From the secrets of the key log to the keys that decrypt records: the TLS 1.3 traffic keys
// of a traffic secret and the secret that follows it on KeyUpdate (RFC 8446 7), and the TLS
// 1.2 master secret of an RSA pre-master secret (RFC 5246 8.1, RFC 7627) and key block of a
// master secret (RFC 5246 6.3). The cipher suites known are the AEAD ones that browsers and
// curl negotiate and the AES-CBC ones with HMAC that older servers still choose; stream
// suites and other block ciphers are not decrypted.
//
// Everything derived is held in TSecret objects, and the scratch bytes of a derivation are
// wiped before it returns. The faults say what went wrong and, for a suite, its number,
// never a byte of a secret.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/TlsCrypto.h"
#include "tls/Handshake.h"
#include "tls/Secret.h"

// How the records of a suite are protected.
enum class TRecordProtection : uint8_t {
    Aead,    // TLS 1.3 and the TLS 1.2 GCM and ChaCha20-Poly1305 suites
    CbcHmac, // TLS 1.2 CBC with an HMAC: MAC-then-encrypt, or encrypt-then-MAC (RFC 7366)
};

struct TCipherSuite {
    uint16_t Number = 0;
    uint16_t Version = 0; // Tls12 or Tls13: the suite is of that version only
    TTlsHash Hash = TTlsHash::Sha256; // of the key schedule (the TLS 1.2 PRF)
    TTlsAead Aead = TTlsAead::Aes128Gcm; // Aead only
    // The IV kept from the key schedule: 12 bytes, except for TLS 1.2 GCM, which keeps 4 and
    // sends the other 8 in each record (RFC 5288 3). CBC suites keep none: each record
    // begins with its IV (RFC 5246 6.2.3.2), counted here as the explicit nonce.
    uint8_t FixedIvBytes = 12;
    uint8_t ExplicitNonceBytes = 0;
    const char* Name = ""; // the IANA name, "TLS_AES_128_GCM_SHA256"
    TRecordProtection Protection = TRecordProtection::Aead;
    TTlsBlockCipher BlockCipher = TTlsBlockCipher::Aes128Cbc; // CbcHmac only
    TTlsMac Mac = TTlsMac::Sha1;                              // CbcHmac only
    // The client sends the pre-master secret encrypted to the server's RSA key: the key log
    // may hold it under RSA instead of the master secret under CLIENT_RANDOM.
    bool RsaKeyExchange = false;
};

// The suite of that number, or nullptr when it is none of those decrypted:
//   TLS 1.3: 0x1301 AES-128-GCM, 0x1302 AES-256-GCM, 0x1303 ChaCha20-Poly1305;
//   TLS 1.2 AES-128-GCM-SHA256: 0x009C RSA, 0x009E DHE-RSA, 0xC02B ECDHE-ECDSA, 0xC02F ECDHE-RSA;
//   TLS 1.2 AES-256-GCM-SHA384: 0x009D RSA, 0x009F DHE-RSA, 0xC02C ECDHE-ECDSA, 0xC030 ECDHE-RSA;
//   TLS 1.2 ChaCha20-Poly1305-SHA256: 0xCCA8 ECDHE-RSA, 0xCCA9 ECDHE-ECDSA, 0xCCAA DHE-RSA;
//   TLS 1.2 AES-CBC with HMAC-SHA1: 0x002F, 0x0035 RSA, 0x0033, 0x0039 DHE-RSA, 0xC009, 0xC00A
//     ECDHE-ECDSA, 0xC013, 0xC014 ECDHE-RSA (AES-128, AES-256);
//   TLS 1.2 AES-CBC with HMAC-SHA256: 0x003C, 0x003D RSA, 0x0067, 0x006B DHE-RSA, 0xC023
//     ECDHE-ECDSA, 0xC027 ECDHE-RSA (AES-128); with HMAC-SHA384 (and the SHA-384 PRF): 0xC024
//     ECDHE-ECDSA, 0xC028 ECDHE-RSA (AES-256).
const TCipherSuite* FindCipherSuite(uint16_t number);

// "TLS 1.2", "TLS 1.3" (and "TLS 1.0", "TLS 1.1"); any other version by its number, "0x7F1C".
std::string TlsVersionName(uint16_t version);
// The suite's IANA name when it is one decrypted, else its number ("0x000A").
std::string CipherSuiteName(uint16_t number);

enum class TKeyFault : uint8_t {
    None,
    UnknownSuite, // a suite FindCipherSuite does not know
    WrongVersion, // a TLS 1.2 suite given to a TLS 1.3 derivation, or the other way
    SecretLength, // a secret of a length its suite does not have, or an output too long
    NotAvailable, // the system's cryptography lacks the suite's algorithm
    CryptoFailed, // the system's cryptography failed
};

struct TKeyError {
    TKeyFault Fault = TKeyFault::None;
    uint16_t Suite = 0; // the suite the derivation was for, when there was one

    bool Ok() const { return Fault == TKeyFault::None; }
    // For the log: "cipher suite 0x1234 is not supported" and the like.
    std::string Text() const;
};

// The key and IV of one direction, and for a CBC suite its MAC key (no IV: each record
// carries its own).
struct TTrafficKeys {
    TSecret Key;
    TSecret Iv;
    TSecret MacKey;
};

// The suite of the number, when the version is the suite's: UnknownSuite or WrongVersion
// otherwise.
TKeyError LookUpSuite(uint16_t number, uint16_t version, const TCipherSuite*& suite);

// HKDF-Expand-Label(secret, label, context, length) of RFC 8446 7.1: "tls13 " is put before
// the label here. length is at most TSecret::MaxBytes.
TKeyError ExpandLabel(TTlsHash hash, const TSecret& secret, std::string_view label, std::span<const uint8_t> context,
                      size_t length, TSecret& out);

// TLS 1.3 (RFC 8446 7.3): the write key and IV of a traffic secret.
TKeyError TrafficKeys(const TCipherSuite& suite, const TSecret& trafficSecret, TTrafficKeys& keys);
// TLS 1.3 (RFC 8446 7.2): the traffic secret that follows this one after a KeyUpdate.
TKeyError NextTrafficSecret(const TCipherSuite& suite, const TSecret& trafficSecret, TSecret& next);

// TLS 1.2 (RFC 5246 6.3): the keys of both directions from the master secret and the hellos'
// randoms: for an AEAD suite no MAC keys and the IV as the suite keeps it, for a CBC suite
// the MAC keys and no IV.
struct TSessionKeys {
    TTrafficKeys Client;
    TTrafficKeys Server;
};
TKeyError KeyBlock(const TCipherSuite& suite, const TSecret& masterSecret, const THelloRandom& clientRandom,
                   const THelloRandom& serverRandom, TSessionKeys& keys);

// TLS 1.2: the master secret of a pre-master secret (the 48 bytes the client sent encrypted to
// the server's RSA key). Without extended_master_secret it is
// PRF(pre_master, "master secret", client_random + server_random) (RFC 5246 8.1); with it,
// PRF(pre_master, "extended master secret", session_hash) (RFC 7627 4), the session hash being
// the hash of the handshake messages up to and with the ClientKeyExchange.
TKeyError MasterSecret(const TCipherSuite& suite, const TSecret& preMasterSecret, const THelloRandom& clientRandom,
                       const THelloRandom& serverRandom, TSecret& masterSecret);
TKeyError ExtendedMasterSecret(const TCipherSuite& suite, const TSecret& preMasterSecret,
                               std::span<const uint8_t> sessionHash, TSecret& masterSecret);
