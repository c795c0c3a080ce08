#pragma once
// The opening of one TLS 1.2 record of an AES-CBC suite with HMAC (RFC 5246 6.2.3.2): the
// record begins with its IV, and the MAC over the sequence number, the header and the content
// is checked either inside the encryption, after the content and before the padding
// (MAC-then-encrypt), or outside it, over the IV and the ciphertext (encrypt_then_mac, RFC
// 7366, when both hellos carried the extension). A record whose MAC or padding does not check
// is not authentic, and nothing of its plaintext is handed out.
#include <cstdint>
#include <vector>

#include "tls/KeySchedule.h"
#include "tls/RecordReader.h"

struct TCbcOpening {
    // Ok, NotAuthentic (MAC or padding), BadInput (too short, not whole blocks), or the
    // system's fault.
    TCryptoResult Result = TCryptoResult::Ok;
    uint32_t Length = 0; // the content's bytes at the start of the plaintext buffer
};

// Opens the record with the direction's keys (of suite, a CbcHmac one) as the record of that
// sequence number, into plain (resized as needed; zeroed when the record does not open).
TCbcOpening OpenCbcRecord(const TCipherSuite& suite, const TTrafficKeys& keys, bool encryptThenMac,
                          uint64_t sequence, const TRecord& record, std::vector<uint8_t>& plain);
