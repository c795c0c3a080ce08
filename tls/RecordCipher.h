#pragma once
// The decryption of one direction's records with that direction's keys and its 64-bit
// record sequence number, for the AEAD suites of tls/KeySchedule:
//   TLS 1.3 (RFC 8446 5.2): nonce = iv XOR sequence, additional data = the record header; the
//     inner plaintext ends with its real content type and any zero padding. The dummy
//     ChangeCipherSpec sent for middleboxes is handed back untouched and not counted;
//   TLS 1.2 GCM (RFC 5288): nonce = the 4-byte implicit IV and the record's 8-byte explicit
//     nonce, additional data = sequence | type | version | plaintext length;
//   TLS 1.2 ChaCha20-Poly1305 (RFC 7905): nonce = iv XOR sequence, no explicit nonce;
//   TLS 1.2 AES-CBC with HMAC (RFC 5246 6.2.3.2, RFC 7366): see tls/CbcRecordOpener; a MAC or
//     padding that does not check is NotAuthentic, as a tag that does not match.
// Every protected record counts, authentic or not, as it did for the sender: one damaged
// record does not put the records after it out of step.
//
// KeyUpdate is the caller's: it derives the next secret with tls/KeySchedule and rekeys,
// which starts the sequence over.
#include <cstdint>
#include <span>
#include <vector>

#include "tls/KeySchedule.h"
#include "tls/RecordReader.h"

enum class TRecordFault : uint8_t {
    None,
    NotAuthentic,  // the tag (or MAC, or CBC padding) does not match: wrong keys, out of step, or changed bytes
    TooShort,      // less than the explicit nonce and the tag (and, in TLS 1.3, a content type),
                   // or a CBC record of less than its IV, a block and its MAC
    TooLong,       // more plaintext than a record may carry
    NoContentType, // a TLS 1.3 inner plaintext of zeros only
    Unprotected,   // a TLS 1.3 record whose outer type is not application_data
    NoKeys,        // the keys given are not of the suite's lengths (their derivation failed)
    NotAvailable,  // the system cannot decrypt the suite's AEAD
    CryptoFailed,  // the system's cryptography failed
};

// A decrypted record: its content type (the inner one in TLS 1.3) and plaintext, valid until
// the next Open.
struct TOpenedRecord {
    TRecordFault Fault = TRecordFault::None;
    uint8_t Type = 0;
    const uint8_t* Data = nullptr;
    uint32_t Length = 0;

    bool Ok() const { return Fault == TRecordFault::None; }
};

class TRecordCipher {
public:
    // The largest plaintext of a record (RFC 8446 5.4: 2^14, and one more byte for the TLS
    // 1.3 content type).
    static constexpr uint32_t MaxPlaintextBytes = 16384;

    // The suite's keys of one direction; the suite is one of FindCipherSuite's. encryptThenMac
    // is for a CBC suite: both hellos carried encrypt_then_mac.
    TRecordCipher(const TCipherSuite& suite, TTrafficKeys keys, bool encryptThenMac = false);

    TOpenedRecord Open(const TRecord& record);
    // As Open, but a record that fails authentication is not counted: the next is opened with
    // the same sequence number. A TLS 1.3 server skips the client's early data it refused
    // this way (RFC 8446 4.2.10), and so does a reader that follows it.
    TOpenedRecord TryOpen(const TRecord& record);
    // New keys (after KeyUpdate, or from handshake to application keys): the sequence starts
    // at zero again.
    void Rekey(TTrafficKeys keys);
    // New keys of another suite (a TLS 1.2 renegotiation may choose one).
    void Rekey(const TCipherSuite& suite, TTrafficKeys keys, bool encryptThenMac);
    // The sequence number the next protected record is opened with.
    uint64_t Sequence() const { return FSequence; }

private:
    TOpenedRecord OpenTls13(const TRecord& record);
    TOpenedRecord OpenTls12(const TRecord& record);
    TOpenedRecord OpenCbc(const TRecord& record);
    // Decrypts sealed into FPlain with the additional data and the nonce: the IV XOR the
    // sequence number, or with explicitNonce the implicit IV and those 8 bytes (TLS 1.2 GCM).
    TRecordFault Decrypt(std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                         const uint8_t* explicitNonce = nullptr);

    const TCipherSuite* FSuite;
    TTrafficKeys FKeys;
    bool FEncryptThenMac = false;
    uint64_t FSequence = 0;
    std::vector<uint8_t> FPlain;
};
