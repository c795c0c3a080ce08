#pragma once
// The handshake layer: messages framed out of the bytes of the plaintext handshake records
// (a message may be cut across records, and a record hold several), and the readers of the
// two hellos, which say what the client offered and the server chose: the randoms that name
// the session in the key log, the suite, the version and the protocol inside.
//
// A hello is read against its own lengths only: every vector is checked against what holds
// it, and a message that does not add up is a THelloError naming the field, never a read
// past its end.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tls/UnitFramer.h"

enum class THandshakeType : uint8_t {
    ClientHello = 1,
    ServerHello = 2,
    NewSessionTicket = 4,
    EndOfEarlyData = 5,
    EncryptedExtensions = 8,
    Certificate = 11,
    ServerKeyExchange = 12,
    CertificateRequest = 13,
    ServerHelloDone = 14,
    CertificateVerify = 15,
    ClientKeyExchange = 16,
    Finished = 20,
    KeyUpdate = 24,
};

class THandshakeFramer {
public:
    static constexpr uint32_t HeaderBytes = 4;
    // The longest message held: room for long certificate chains. A longer one ends the
    // framing of the stream.
    static constexpr uint32_t MaxMessageBytes = 256 * 1024;

    // A whole message: its type and body (without the four-byte header), valid only during
    // the event.
    using TMessageEvent = std::function<void(uint8_t type, const uint8_t* body, uint32_t length)>;

    // The bytes of the next handshake record, in order.
    void Take(const uint8_t* data, uint64_t length, const TMessageEvent& onMessage);
    bool Broken() const { return FFramer.Broken(); }
    const std::string& Error() const { return FFramer.Error(); }
    // Bytes of an unfinished message held: a message is cut across records.
    uint64_t Held() const { return FFramer.Held(); }

private:
    TUnitFramer FFramer{HeaderBytes, MaxMessageBytes};
};

// Versions as they stand on the wire.
constexpr uint16_t Tls12 = 0x0303;
constexpr uint16_t Tls13 = 0x0304;

// Extension types the readers look into.
enum class TExtension : uint16_t {
    ServerName = 0,
    Alpn = 16,
    EncryptThenMac = 22,
    ExtendedMasterSecret = 23,
    PreSharedKey = 41,
    EarlyData = 42,
    SupportedVersions = 43,
};

using THelloRandom = std::array<uint8_t, 32>;

struct TClientHello {
    uint16_t LegacyVersion = 0;
    THelloRandom Random{};
    std::vector<uint8_t> SessionId;
    std::vector<uint16_t> CipherSuites;
    std::vector<uint8_t> CompressionMethods;
    std::vector<uint16_t> Extensions; // every extension's type, in the order they came
    std::string ServerName;           // the host_name of server_name; empty when none
    std::vector<std::string> Alpn;    // the protocols offered, in the client's order
    std::vector<uint16_t> SupportedVersions;
    uint32_t PskIdentities = 0;       // identities offered in pre_shared_key
    bool EarlyData = false;
    bool EncryptThenMac = false;
    bool ExtendedMasterSecret = false;

    bool Has(TExtension type) const;
};

struct TServerHello {
    uint16_t LegacyVersion = 0;
    THelloRandom Random{};
    std::vector<uint8_t> SessionId;
    uint16_t CipherSuite = 0;
    uint8_t CompressionMethod = 0;
    std::vector<uint16_t> Extensions;
    // The random is the one of a HelloRetryRequest (RFC 8446 4.1.3): the server asks for a
    // new ClientHello, and the hello that follows it is the real one.
    bool HelloRetryRequest = false;
    uint16_t SelectedVersion = 0;  // from supported_versions; 0 when it has none
    std::string Alpn;              // the protocol chosen (TLS 1.3 says it encrypted, not here)
    bool PskSelected = false;
    uint16_t SelectedIdentity = 0; // the index of the PSK identity taken, when PskSelected
    bool EncryptThenMac = false;
    bool ExtendedMasterSecret = false;

    bool Has(TExtension type) const;
    // The version the session speaks: supported_versions' when there, else the legacy one.
    uint16_t Version() const { return SelectedVersion != 0 ? SelectedVersion : LegacyVersion; }
};

enum class THelloFault {
    None,
    Truncated, // a field or vector runs past what holds it
    Overlong,  // bytes left after the last field of what holds them
    BadValue,  // a field of a length or value the protocol does not allow
};

struct THelloError {
    THelloFault Fault = THelloFault::None;
    const char* Field = ""; // the field at fault, by its name in the RFCs

    bool Ok() const { return Fault == THelloFault::None; }
};

// The TLS 1.3 server's EncryptedExtensions (RFC 8446 4.3.1), the first message it encrypts:
// the protocol chosen is said here, not in its ServerHello.
struct TEncryptedExtensions {
    std::vector<uint16_t> Extensions;
    std::string Alpn; // empty when the server chose none

    bool Has(TExtension type) const;
};

// Read the body of a ClientHello or ServerHello message (without its four-byte header).
THelloError ReadClientHello(const uint8_t* body, uint32_t length, TClientHello& hello);
THelloError ReadServerHello(const uint8_t* body, uint32_t length, TServerHello& hello);
THelloError ReadEncryptedExtensions(const uint8_t* body, uint32_t length, TEncryptedExtensions& extensions);
