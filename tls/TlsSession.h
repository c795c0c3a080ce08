#pragma once
// One TLS connection read from both ends, from the first byte of each direction to its
// plaintext, with the secrets the key log holds for it. Each direction's bytes come in order,
// in pieces cut anywhere, and the two directions in the order they were captured; the
// application data of each comes out in order through the plaintext event.
//
// The two hellos (plaintext) name the session: the client random finds its secrets, the
// ServerHello gives the version (supported_versions), the suite and the server random; after
// a HelloRetryRequest the second pair counts. Then:
//   TLS 1.3: each direction is opened with its handshake traffic secret, through the server's
//     EncryptedExtensions (where its ALPN is), Certificate and Finished, and moves to its
//     traffic secret 0 after its own Finished; a KeyUpdate moves that direction on to the
//     next secret. Nothing here needs a full handshake: a resumed session, with no
//     Certificate, decrypts the same way. The dummy ChangeCipherSpec is passed over;
//     0-RTT: when the ClientHello offers early_data and the server takes it (early_data in
//     its EncryptedExtensions), the client's records after its ClientHello are opened with
//     CLIENT_EARLY_TRAFFIC_SECRET up to its EndOfEarlyData, and their plaintext comes out as
//     the client's first application data. Early data refused (no PSK taken, no early_data
//     in the EncryptedExtensions, or a HelloRetryRequest) is passed over as the server passes
//     over it: records that do not open with the client's handshake keys are skipped until
//     one does (RFC 8446 4.2.10); they carry nothing the server read;
//   TLS 1.2 (the AEAD and AES-CBC suites of tls/KeySchedule): the key block from the master
//     secret and the two randoms; each direction is encrypted after its ChangeCipherSpec,
//     from its Finished on. The master secret is CLIENT_RANDOM's or, for RSA key exchange,
//     derived from the pre-master secret of the key log's RSA line that the ClientKeyExchange
//     names (with extended_master_secret, over the hash of the handshake up to it). CBC
//     suites use encrypt_then_mac when both hellos carry it. A renegotiation (a second
//     handshake inside the encrypted one, on the client's initiative or after the server's
//     HelloRequest) is read from the decrypted handshake messages: its hellos give the
//     session its new client random, suite and randoms, and each direction takes the new
//     keys after its next ChangeCipherSpec.
// An alert ends its direction. Records whose keys the log does not hold yet wait, within
// MaxWaitingBytes, until KeysMayHaveArrived finds them (live, the key log is written after
// the traffic it describes).
//
// Not read: resumption beyond what the logged secrets give, TLS 1.2 stream suites and block
// ciphers other than AES, versions before TLS 1.2.
// Secrets stay in TSecret objects and in the record cipher; no text here holds a byte of one.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tcp/StreamConsumer.h"
#include "tls/Handshake.h"
#include "tls/KeyLog.h"
#include "tls/KeySchedule.h"
#include "tls/RecordCipher.h"
#include "tls/RecordReader.h"

// Why a session is not (or not yet) decrypted.
enum class TTlsSessionFault : uint8_t {
    None,
    NoKey,        // the key log has no secret the next record needs (yet): the session waits
    NotCaptured,  // a direction does not begin with its hello: the handshake was not seen
    Unsupported,  // a version or suite that is not decrypted, or one this system cannot
    NotAuthentic, // a record failed authentication: the key is wrong or the bytes changed
    Framing,      // records, handshake messages or a hello that cannot be read as TLS
    WaitingCap,   // more than MaxWaitingBytes of records waited for their keys
    CryptoFailed, // the system's cryptography failed
};

struct TTlsSessionProblem {
    TTlsSessionFault Fault = TTlsSessionFault::None;
    std::string Text; // for the log: names the side, the secret's label or the suite, never a secret

    bool Ok() const { return Fault == TTlsSessionFault::None; }
};

class TTlsSession {
public:
    // The records of both directions that wait for their keys are kept up to this many
    // bytes; past it the session gives up.
    static constexpr uint64_t MaxWaitingBytes = 4 * 1024 * 1024;

    // A direction's application data, in order; valid only during the event.
    using TPlaintextEvent = std::function<void(TSide side, const uint8_t* data, uint32_t length)>;

    // The key log is looked into whenever a secret is needed; it must outlive the session.
    TTlsSession(const TKeyLog& keyLog, TPlaintextEvent onPlaintext);
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // The next bytes of each direction.
    void Client(const uint8_t* data, uint64_t length);
    void Server(const uint8_t* data, uint64_t length);
    // The key log has grown: the records that wait are tried again.
    void KeysMayHaveArrived();

    // None while all goes well, NoKey while records wait for keys, otherwise why the session
    // was given up (it reads nothing more).
    const TTlsSessionProblem& Problem() const { return FProblem; }
    bool GaveUp() const { return !FProblem.Ok() && FProblem.Fault != TTlsSessionFault::NoKey; }
    // The direction sent an alert: it carries nothing more.
    bool Ended(TSide side) const { return Of(side).Ended; }
    // Record bytes waiting for their keys, in both directions.
    uint64_t WaitingBytes() const { return FWaitingBytes; }

    // What the hellos said; zero or empty until they were read.
    uint16_t Version() const { return FVersion; }
    uint16_t CipherSuite() const { return FSuite ? FSuite->Number : FServerHello.CipherSuite; }
    const std::vector<std::string>& OfferedAlpn() const { return FClientHello.Alpn; }
    // The protocol the server chose: from its ServerHello in TLS 1.2, from its
    // EncryptedExtensions in TLS 1.3 (known once its first flight is decrypted).
    const std::string& Alpn() const { return FAlpn; }
    // The server's choice of protocol is known (Alpn() is final, perhaps empty): no plaintext
    // but TLS 1.3 early data comes before it.
    bool AlpnSettled() const { return FAlpnSettled; }
    // The host the client named in its hello (server_name); empty when none.
    const std::string& ServerName() const { return FClientHello.ServerName; }
    // The server took the client's 0-RTT early data (known from its EncryptedExtensions).
    bool EarlyDataAccepted() const { return FEarlyData == TEarlyData::Accepted; }
    // The handshakes read: 1, and one more for each TLS 1.2 renegotiation.
    uint32_t Handshakes() const { return FHandshakes; }

private:
    // A record kept, with its bytes, until its keys are there.
    struct TWaitingRecord {
        uint64_t Arrival = 0; // order of arrival over both directions
        uint8_t Type = 0;
        uint16_t Version = 0;
        std::vector<uint8_t> Bytes;
    };

    // What became of the client's 0-RTT early data.
    enum class TEarlyData : uint8_t { None, Offered, Accepted, Refused };

    struct TDirection {
        TRecordReader Records;
        THandshakeFramer Messages;
        std::unique_ptr<TRecordCipher> Cipher;
        TSecret TrafficSecret;  // TLS 1.3: the secret of the keys in use, for KeyUpdate
        bool NeedsKeys = false; // the next protected record needs keys of NextLabel first
        TSecretLabel NextLabel = TSecretLabel::ClientRandom;
        bool Protected = false; // records are encrypted (TLS 1.3 after the ServerHello, 1.2 after CCS)
        bool Began = false;     // its first record was read
        bool Ended = false;
        // TLS 1.3, the client after its early data was refused: records that do not open are
        // the early data, skipped, until one opens.
        bool SkipsRefusedEarlyData = false;
        uint64_t SkippedBytes = 0;
        uint32_t KeyedHandshake = 0; // TLS 1.2: the handshake whose keys its last ChangeCipherSpec took
        std::deque<TWaitingRecord> Waiting;
    };

    enum class TStep { Done, Wait };

    TDirection& Of(TSide side) { return side == TSide::Client ? FClient : FServer; }
    const TDirection& Of(TSide side) const { return side == TSide::Client ? FClient : FServer; }

    void Take(TSide side, const uint8_t* data, uint64_t length);
    // A whole record of the side: read now, or kept to wait behind the side's waiting ones.
    void Arrive(TSide side, const TRecord& record);
    void Keep(TSide side, const TRecord& record, uint64_t arrival);
    // Reads the waiting records, earliest first, as long as one of the two sides can go on.
    void Pump();
    bool TryWaiting(TSide side);

    TStep Read(TSide side, const TRecord& record);
    TStep ReadFirst(TSide side, const TRecord& record);
    TStep ReadPlain(TSide side, const TRecord& record);
    TStep ReadChangeCipherSpec(TSide side);
    TStep ReadProtected(TSide side, const TRecord& record);
    // The inner content of a record, plaintext or decrypted.
    void Dispatch(TSide side, uint8_t type, const uint8_t* data, uint32_t length);
    void ReadMessage(TSide side, uint8_t type, const uint8_t* body, uint32_t length);
    void ReadClientHello(const uint8_t* body, uint32_t length);
    void ReadServerHello(const uint8_t* body, uint32_t length);
    // The ServerHello was read: its version and suite decide how the directions go on.
    void Negotiated();
    void ReadEncryptedExtensions(const uint8_t* body, uint32_t length);
    // TLS 1.2: the handshake messages up to the ClientKeyExchange, for the extended master
    // secret's session hash, and that message's RSA-encrypted pre-master secret.
    void Transcribe(uint8_t type, const uint8_t* body, uint32_t length);
    void ReadClientKeyExchange(const uint8_t* body, uint32_t length);
    void StopTranscript();
    TStep OpenRefusedEarlyData(TSide side, const TRecord& record);
    // TLS 1.3: the direction's Finished, after which it uses its traffic secret 0.
    void Finished(TSide side);
    void KeyUpdate(TSide side);

    // Installs the keys the side's next protected record needs: false when the key log
    // does not hold them yet (or the session gave up).
    bool InstallKeys(TSide side);
    const TSecret* FindSecret(TSecretLabel label);
    // TLS 1.2: CLIENT_RANDOM's master secret, or the one derived from the RSA pre-master
    // secret; nullptr while the key log has neither (or the session gave up).
    const TSecret* Tls12MasterSecret();
    bool Tls13Keys(TSide side, const TSecret& secret);
    bool Tls12Keys(TSide side, const TSecret& masterSecret);
    void UseKeys(TSide side, TTrafficKeys keys);
    bool KeyFailed(const TKeyError& error);

    void Fail(TTlsSessionFault fault, const std::string& text);
    // At the end of each call from outside: a session given up lets go of what it held.
    void Settle();
    void Waits(TSecretLabel label);
    static std::string SideName(TSide side);

    const TKeyLog& FKeyLog;
    TPlaintextEvent FOnPlaintext;
    TDirection FClient;
    TDirection FServer;
    TClientHello FClientHello;
    TServerHello FServerHello;
    bool FClientHelloRead = false;
    bool FServerHelloRead = false; // the real ServerHello, not a HelloRetryRequest
    uint16_t FVersion = 0;
    const TCipherSuite* FSuite = nullptr;
    bool FEncryptThenMac = false; // TLS 1.2 CBC: both hellos of the latest handshake carried it
    std::string FAlpn;
    bool FAlpnSettled = false;
    TEarlyData FEarlyData = TEarlyData::None;
    uint32_t FHandshakes = 0;
    std::vector<uint8_t> FTranscript; // TLS 1.2, until the ClientKeyExchange
    bool FTranscribing = false;
    bool FTranscriptTooLong = false; // past MaxTranscriptBytes: no session hash
    std::vector<uint8_t> FSessionHash;
    bool FHasEncryptedPreMaster = false;
    TEncryptedPreMasterPrefix FEncryptedPreMaster{};
    TSecret FDerivedMasterSecret;
    uint64_t FArrivals = 0;
    uint64_t FWaitingBytes = 0;
    TTlsSessionProblem FProblem;
};
