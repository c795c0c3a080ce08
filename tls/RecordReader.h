#pragma once
// TLS records in one direction's bytes, as they arrive in pieces cut at any byte: each record
// is handed out once whole (its content type, legacy version and bytes), in place when it
// lies wholly inside a piece. A header that no record can have (a length past the largest
// ciphertext, a version whose major number is not 3, a content type outside 20-24) ends
// the framing of the stream: from there on nothing is read, and Error says why.
#include <cstdint>
#include <functional>
#include <string>

#include "tls/UnitFramer.h"

enum class TContentType : uint8_t {
    ChangeCipherSpec = 20,
    Alert = 21,
    Handshake = 22,
    ApplicationData = 23,
    Heartbeat = 24,
};

struct TRecord {
    uint8_t Type = 0;     // a TContentType value
    uint16_t Version = 0; // the legacy record version, 0x0301 to 0x0303 in practice
    const uint8_t* Data = nullptr; // valid only during the event
    uint32_t Length = 0;
};

class TRecordReader {
public:
    static constexpr uint32_t HeaderBytes = 5;
    // The largest record body: 2^14 bytes of plaintext and 2048 of expansion (RFC 5246
    // 6.2.3; TLS 1.3 allows less, 2^14 + 256).
    static constexpr uint32_t MaxRecordBytes = 16384 + 2048;

    using TRecordEvent = std::function<void(const TRecord& record)>;

    // The direction's next bytes in stream order.
    void Take(const uint8_t* data, uint64_t length, const TRecordEvent& onRecord);
    bool Broken() const { return FFramer.Broken(); }
    const std::string& Error() const { return FFramer.Error(); }
    // Bytes of an unfinished record held.
    uint64_t Held() const { return FFramer.Held(); }

    // The bytes look like the start of a TLS record: at least a header's worth, a content type
    // 20-23, a version 0x0300-0x0304 and a length no record exceeds. For a consumer factory
    // that decides whether a flow is TLS.
    static bool LooksLikeRecord(const uint8_t* data, uint64_t length);

private:
    TUnitFramer FFramer{HeaderBytes, MaxRecordBytes};
};
