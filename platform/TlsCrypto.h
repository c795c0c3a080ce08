#pragma once
// The cryptography that decrypting TLS needs, from the system's own: libcrypto on Linux,
// BCrypt on Windows. Only what a passive reader with the session's secrets uses is here:
// the two key derivations (HKDF-Expand for TLS 1.3, the TLS 1.2 PRF), AEAD decryption, and
// for the TLS 1.2 CBC suites AES-CBC decryption, HMAC and the handshake's digest.
// Keys come in and derived bytes go out through the caller's buffers; the implementations
// keep no copy of either beyond a call, and wipe what they held when it returns.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

enum class TTlsHash : uint8_t { Sha256, Sha384 };
enum class TTlsAead : uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
enum class TTlsBlockCipher : uint8_t { Aes128Cbc, Aes256Cbc };
// The record MAC of a CBC suite: HMAC with this hash.
enum class TTlsMac : uint8_t { Sha1, Sha256, Sha384 };

enum class TCryptoResult : uint8_t {
    Ok,
    NotAuthentic, // the tag does not match: wrong key, wrong nonce or changed bytes
    NotAvailable, // the system's cryptography has no such algorithm (ChaCha20 in BCrypt)
    BadInput,     // a key, nonce or output of a length the algorithm does not take
    Failed,       // the system's cryptography failed for a reason of its own
};

constexpr size_t HashBytes(TTlsHash hash)
{
    return hash == TTlsHash::Sha384 ? 48 : 32;
}
constexpr size_t AeadKeyBytes(TTlsAead aead)
{
    return aead == TTlsAead::Aes128Gcm ? 16 : 32;
}
constexpr size_t BlockCipherKeyBytes(TTlsBlockCipher cipher)
{
    return cipher == TTlsBlockCipher::Aes128Cbc ? 16 : 32;
}
constexpr size_t CipherBlockBytes = 16; // AES, and so the CBC IV
constexpr size_t MacBytes(TTlsMac mac)
{
    return mac == TTlsMac::Sha1 ? 20 : mac == TTlsMac::Sha256 ? 32 : 48;
}
// The same for all three AEADs.
constexpr size_t AeadTagBytes = 16;
constexpr size_t AeadNonceBytes = 12;
// The system can decrypt with this AEAD at all.
bool AeadAvailable(TTlsAead aead);

// HKDF-Expand (RFC 5869 2.3): out.size() bytes from the pseudorandom key prk and info. At
// most 255 digests long.
TCryptoResult HkdfExpand(TTlsHash hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                         std::span<uint8_t> out);

// The TLS 1.2 PRF (RFC 5246 5): P_hash(secret, label + seed), out.size() bytes.
TCryptoResult Tls12Prf(TTlsHash hash, std::span<const uint8_t> secret, std::string_view label,
                       std::span<const uint8_t> seed, std::span<uint8_t> out);

// Opens sealed (ciphertext followed by the 16-byte tag) into plain, which holds
// sealed.size() - AeadTagBytes bytes. On any result but Ok plain holds nothing of worth
// (it is zeroed), so that bytes that failed authentication are never read as plaintext.
TCryptoResult AeadOpen(TTlsAead aead, std::span<const uint8_t> key, std::span<const uint8_t, AeadNonceBytes> nonce,
                       std::span<const uint8_t> aad, std::span<const uint8_t> sealed, std::span<uint8_t> plain);

// Decrypts cipher (whole blocks) in CBC mode into plain, of the same size, and leaves the
// padding where it is: the TLS padding is checked by the caller, with the MAC. On any result
// but Ok plain is zeroed.
TCryptoResult CbcDecrypt(TTlsBlockCipher cipher, std::span<const uint8_t> key,
                         std::span<const uint8_t, CipherBlockBytes> iv, std::span<const uint8_t> ciphertext,
                         std::span<uint8_t> plain);

// HMAC (RFC 2104) with the key over the parts joined, into out (MacBytes long).
using TCryptoParts = std::initializer_list<std::span<const uint8_t>>;
TCryptoResult Hmac(TTlsMac mac, std::span<const uint8_t> key, TCryptoParts parts, std::span<uint8_t> out);

// The hash of the parts joined, into out (HashBytes long): the TLS 1.2 session hash of the
// extended master secret (RFC 7627).
TCryptoResult Digest(TTlsHash hash, TCryptoParts parts, std::span<uint8_t> out);
