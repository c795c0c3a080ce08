#pragma once
// From the secrets of the key log to the keys that decrypt records: the TLS 1.3 traffic keys
// of a traffic secret and the secret that follows it on KeyUpdate (RFC 8446 7), and the TLS
// 1.2 key block of a master secret (RFC 5246 6.3). The cipher suites known are the AEAD ones
// that browsers and curl negotiate; CBC and stream suites are not decrypted.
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

struct TCipherSuite {
    uint16_t Number = 0;
    uint16_t Version = 0; // Tls12 or Tls13: the suite is of that version only
    TTlsHash Hash = TTlsHash::Sha256;
    TTlsAead Aead = TTlsAead::Aes128Gcm;
    // The IV kept from the key schedule: 12 bytes, except for TLS 1.2 GCM, which keeps 4 and
    // sends the other 8 in each record (RFC 5288 3).
    uint8_t FixedIvBytes = 12;
    uint8_t ExplicitNonceBytes = 0;
};

// The suite of that number, or nullptr when it is none of those decrypted:
//   TLS 1.3: 0x1301 AES-128-GCM, 0x1302 AES-256-GCM, 0x1303 ChaCha20-Poly1305;
//   TLS 1.2 AES-128-GCM-SHA256: 0x009C RSA, 0x009E DHE-RSA, 0xC02B ECDHE-ECDSA, 0xC02F ECDHE-RSA;
//   TLS 1.2 AES-256-GCM-SHA384: 0x009D RSA, 0x009F DHE-RSA, 0xC02C ECDHE-ECDSA, 0xC030 ECDHE-RSA;
//   TLS 1.2 ChaCha20-Poly1305-SHA256: 0xCCA8 ECDHE-RSA, 0xCCA9 ECDHE-ECDSA, 0xCCAA DHE-RSA.
const TCipherSuite* FindCipherSuite(uint16_t number);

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

// The key and IV of one direction.
struct TTrafficKeys {
    TSecret Key;
    TSecret Iv;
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
// randoms, for an AEAD suite: no MAC keys, the IV as the suite keeps it.
struct TSessionKeys {
    TTrafficKeys Client;
    TTrafficKeys Server;
};
TKeyError KeyBlock(const TCipherSuite& suite, const TSecret& masterSecret, const THelloRandom& clientRandom,
                   const THelloRandom& serverRandom, TSessionKeys& keys);
