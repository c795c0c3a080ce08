#include "tls/TlsSession.h"

#include <cstdio>
#include <utility>

namespace {

constexpr uint8_t TypeOf(TContentType type)
{
    return static_cast<uint8_t>(type);
}

constexpr uint8_t TypeOf(THandshakeType type)
{
    return static_cast<uint8_t>(type);
}

TTlsSessionFault FaultOf(TRecordFault fault)
{
    switch (fault) {
    case TRecordFault::None:
        return TTlsSessionFault::None;
    case TRecordFault::NotAuthentic:
        return TTlsSessionFault::NotAuthentic;
    case TRecordFault::NotAvailable:
        return TTlsSessionFault::Unsupported;
    case TRecordFault::NoKeys:
    case TRecordFault::CryptoFailed:
        return TTlsSessionFault::CryptoFailed;
    case TRecordFault::TooShort:
    case TRecordFault::TooLong:
    case TRecordFault::NoContentType:
    case TRecordFault::Unprotected:
        break;
    }
    return TTlsSessionFault::Framing;
}

TTlsSessionFault FaultOf(TKeyFault fault)
{
    switch (fault) {
    case TKeyFault::None:
        return TTlsSessionFault::None;
    case TKeyFault::UnknownSuite:
    case TKeyFault::WrongVersion:
    case TKeyFault::NotAvailable:
        return TTlsSessionFault::Unsupported;
    // A secret of another length than the suite's is not this session's.
    case TKeyFault::SecretLength:
        return TTlsSessionFault::NotAuthentic;
    case TKeyFault::CryptoFailed:
        break;
    }
    return TTlsSessionFault::CryptoFailed;
}

// The client's refused early data skipped before its handshake records must open: more than
// a server takes (OpenSSL's default max_early_data is 16384 bytes) means wrong keys instead.
constexpr uint64_t MaxRefusedEarlyBytes = 4 * 16384;
// The TLS 1.2 handshake up to the ClientKeyExchange, held for the extended master secret's
// hash: certificate chains fit many times over.
constexpr size_t MaxTranscriptBytes = 1024 * 1024;

std::string RecordFaultText(TRecordFault fault)
{
    switch (fault) {
    case TRecordFault::NotAuthentic:
        return "fails authentication: the key log's secret is not this session's, or the record was changed";
    case TRecordFault::TooShort:
        return "is too short to be a protected record";
    case TRecordFault::TooLong:
        return "holds more plaintext than a record may";
    case TRecordFault::NoContentType:
        return "has no content type inside";
    case TRecordFault::Unprotected:
        return "is not protected where it must be";
    case TRecordFault::NoKeys:
        return "has no keys of its suite's lengths";
    case TRecordFault::NotAvailable:
        return "is of an AEAD this system cannot decrypt";
    case TRecordFault::None:
    case TRecordFault::CryptoFailed:
        break;
    }
    return "could not be decrypted by the system's cryptography";
}

} // namespace

TTlsSession::TTlsSession(const TKeyLog& keyLog, TPlaintextEvent onPlaintext)
    : FKeyLog(keyLog), FOnPlaintext(std::move(onPlaintext))
{
}

TTlsSession::~TTlsSession() = default;

void TTlsSession::Client(const uint8_t* data, uint64_t length)
{
    Take(TSide::Client, data, length);
}

void TTlsSession::Server(const uint8_t* data, uint64_t length)
{
    Take(TSide::Server, data, length);
}

void TTlsSession::KeysMayHaveArrived()
{
    Pump();
    Settle();
}

void TTlsSession::Take(TSide side, const uint8_t* data, uint64_t length)
{
    TDirection& direction = Of(side);
    if (GaveUp() || direction.Ended)
        return;
    direction.Records.Take(data, length, [&](const TRecord& record) { Arrive(side, record); });
    if (direction.Records.Broken())
        Fail(direction.Began ? TTlsSessionFault::Framing : TTlsSessionFault::NotCaptured,
             SideName(side) + "'s records cannot be framed: " + direction.Records.Error());
    Settle();
}

void TTlsSession::Arrive(TSide side, const TRecord& record)
{
    TDirection& direction = Of(side);
    if (GaveUp() || direction.Ended)
        return;
    const uint64_t arrival = FArrivals++;
    if (!direction.Waiting.empty() || Read(side, record) == TStep::Wait) {
        Keep(side, record, arrival);
        return;
    }
    if (!FClient.Waiting.empty() || !FServer.Waiting.empty())
        Pump();
}

void TTlsSession::Keep(TSide side, const TRecord& record, uint64_t arrival)
{
    FWaitingBytes += TRecordReader::HeaderBytes + record.Length;
    if (FWaitingBytes > MaxWaitingBytes) {
        const std::string why = FProblem.Fault == TTlsSessionFault::NoKey ? " (" + FProblem.Text + ")" : "";
        Fail(TTlsSessionFault::WaitingCap,
             "more than " + std::to_string(MaxWaitingBytes) + " bytes of records waited for their keys" + why);
        return;
    }
    Of(side).Waiting.push_back({arrival, record.Type, record.Version, {record.Data, record.Data + record.Length}});
}

void TTlsSession::Pump()
{
    // Said again by the earliest record that still waits.
    if (FProblem.Fault == TTlsSessionFault::NoKey)
        FProblem = {};
    while (!GaveUp()) {
        const bool clientFirst =
            !FClient.Waiting.empty() &&
            (FServer.Waiting.empty() || FClient.Waiting.front().Arrival < FServer.Waiting.front().Arrival);
        const TSide first = clientFirst ? TSide::Client : TSide::Server;
        const TSide second = clientFirst ? TSide::Server : TSide::Client;
        if (!TryWaiting(first) && !TryWaiting(second))
            break;
    }
}

bool TTlsSession::TryWaiting(TSide side)
{
    TDirection& direction = Of(side);
    if (direction.Waiting.empty() || GaveUp())
        return false;
    const TWaitingRecord& waiting = direction.Waiting.front();
    const TRecord record{waiting.Type, waiting.Version, waiting.Bytes.data(),
                         static_cast<uint32_t>(waiting.Bytes.size())};
    if (Read(side, record) == TStep::Wait || GaveUp())
        return false;
    FWaitingBytes -= TRecordReader::HeaderBytes + record.Length;
    direction.Waiting.pop_front();
    return true;
}

TTlsSession::TStep TTlsSession::Read(TSide side, const TRecord& record)
{
    TDirection& direction = Of(side);
    if (direction.Ended)
        return TStep::Done;
    if (!direction.Began)
        return ReadFirst(side, record);
    // Sent after the first ClientHello, before the HelloRetryRequest that refused it.
    if (side == TSide::Client && FEarlyData == TEarlyData::Refused && !direction.Protected &&
        record.Type == TypeOf(TContentType::ApplicationData))
        return TStep::Done;
    if (record.Type == TypeOf(TContentType::ChangeCipherSpec))
        return ReadChangeCipherSpec(side);
    // The client's early data is read once the server said whether it took it.
    if (side == TSide::Client && direction.Protected && FEarlyData == TEarlyData::Offered)
        return TStep::Wait;
    if (direction.Protected && (FVersion == Tls12 || record.Type == TypeOf(TContentType::ApplicationData)))
        return ReadProtected(side, record);
    // The client's encrypted records cannot be told from bad ones before the ServerHello.
    const bool plainForSure =
        record.Type == TypeOf(TContentType::Handshake) || record.Type == TypeOf(TContentType::Alert);
    if (side == TSide::Client && !FServerHelloRead && !plainForSure)
        return TStep::Wait;
    return ReadPlain(side, record);
}

TTlsSession::TStep TTlsSession::ReadFirst(TSide side, const TRecord& record)
{
    const uint8_t hello = TypeOf(side == TSide::Client ? THandshakeType::ClientHello : THandshakeType::ServerHello);
    const bool beginsWithHello =
        record.Type == TypeOf(TContentType::Handshake) && record.Length > 0 && record.Data[0] == hello;
    // A server may refuse the ClientHello with an alert and nothing else.
    const bool refused = side == TSide::Server && record.Type == TypeOf(TContentType::Alert);
    if (!beginsWithHello && !refused) {
        Fail(TTlsSessionFault::NotCaptured,
             SideName(side) + "'s bytes do not begin with its hello: the handshake was not captured");
        return TStep::Done;
    }
    Of(side).Began = true;
    return ReadPlain(side, record);
}

TTlsSession::TStep TTlsSession::ReadPlain(TSide side, const TRecord& record)
{
    if (record.Type == TypeOf(TContentType::ApplicationData)) {
        Fail(TTlsSessionFault::Framing, SideName(side) + " sent application data before its keys were set");
        return TStep::Done;
    }
    Dispatch(side, record.Type, record.Data, record.Length);
    return TStep::Done;
}

TTlsSession::TStep TTlsSession::ReadChangeCipherSpec(TSide side)
{
    // TLS 1.3 sends it for middleboxes only (a HelloRetryRequest is of TLS 1.3 too).
    if (FVersion == Tls13 || (!FServerHelloRead && FServerHello.HelloRetryRequest))
        return TStep::Done;
    if (!FServerHelloRead)
        return TStep::Wait;
    TDirection& direction = Of(side);
    if (direction.Protected && direction.KeyedHandshake == FHandshakes) {
        Fail(TTlsSessionFault::Framing, SideName(side) + " sent a ChangeCipherSpec with no new handshake before it");
        return TStep::Done;
    }
    direction.KeyedHandshake = FHandshakes;
    direction.Protected = true;
    direction.NeedsKeys = true;
    direction.NextLabel = TSecretLabel::ClientRandom;
    return TStep::Done;
}

TTlsSession::TStep TTlsSession::ReadProtected(TSide side, const TRecord& record)
{
    TDirection& direction = Of(side);
    if (direction.NeedsKeys && !InstallKeys(side))
        return GaveUp() ? TStep::Done : TStep::Wait;
    if (direction.SkipsRefusedEarlyData)
        return OpenRefusedEarlyData(side, record);
    const uint64_t sequence = direction.Cipher->Sequence();
    const TOpenedRecord opened = direction.Cipher->Open(record);
    if (!opened.Ok()) {
        Fail(FaultOf(opened.Fault),
             SideName(side) + "'s record " + std::to_string(sequence) + " " + RecordFaultText(opened.Fault));
        return TStep::Done;
    }
    Dispatch(side, opened.Type, opened.Data, opened.Length);
    return TStep::Done;
}

TTlsSession::TStep TTlsSession::OpenRefusedEarlyData(TSide side, const TRecord& record)
{
    TDirection& direction = Of(side);
    const TOpenedRecord opened = direction.Cipher->TryOpen(record);
    if (opened.Fault == TRecordFault::NotAuthentic) {
        direction.SkippedBytes += record.Length;
        if (direction.SkippedBytes > MaxRefusedEarlyBytes)
            Fail(TTlsSessionFault::NotAuthentic,
                 SideName(side) + "'s handshake records fail authentication past any early data refused: the "
                                  "key log's secret is not this session's, or the records were changed");
        return TStep::Done;
    }
    direction.SkipsRefusedEarlyData = false;
    if (!opened.Ok()) {
        Fail(FaultOf(opened.Fault), SideName(side) + "'s first handshake record " + RecordFaultText(opened.Fault));
        return TStep::Done;
    }
    Dispatch(side, opened.Type, opened.Data, opened.Length);
    return TStep::Done;
}

void TTlsSession::Dispatch(TSide side, uint8_t type, const uint8_t* data, uint32_t length)
{
    TDirection& direction = Of(side);
    switch (static_cast<TContentType>(type)) {
    case TContentType::Handshake:
        direction.Messages.Take(data, length, [&](uint8_t message, const uint8_t* body, uint32_t size) {
            if (!GaveUp())
                ReadMessage(side, message, body, size);
        });
        if (direction.Messages.Broken())
            Fail(TTlsSessionFault::Framing,
                 SideName(side) + "'s handshake messages cannot be framed: " + direction.Messages.Error());
        return;
    case TContentType::ApplicationData:
        if (length > 0)
            FOnPlaintext(side, data, length);
        return;
    case TContentType::Alert:
        direction.Ended = true;
        return;
    case TContentType::ChangeCipherSpec:
    case TContentType::Heartbeat:
        return;
    }
}

void TTlsSession::ReadMessage(TSide side, uint8_t type, const uint8_t* body, uint32_t length)
{
    const bool client = side == TSide::Client;
    if (FVersion == Tls13 && Of(side).Protected &&
        type == TypeOf(client ? THandshakeType::ClientHello : THandshakeType::ServerHello)) {
        Fail(TTlsSessionFault::Framing, SideName(side) + " sent a hello inside a TLS 1.3 handshake");
        return;
    }
    if (FVersion != Tls13)
        Transcribe(type, body, length);
    if (client && type == TypeOf(THandshakeType::ClientHello))
        ReadClientHello(body, length);
    else if (!client && type == TypeOf(THandshakeType::ServerHello))
        ReadServerHello(body, length);
    else if (!client && type == TypeOf(THandshakeType::EncryptedExtensions))
        ReadEncryptedExtensions(body, length);
    else if (FVersion == Tls13 && type == TypeOf(THandshakeType::Finished))
        Finished(side);
    else if (FVersion == Tls13 && type == TypeOf(THandshakeType::KeyUpdate))
        KeyUpdate(side);
    else if (client && FVersion == Tls13 && type == TypeOf(THandshakeType::EndOfEarlyData)) {
        // The early data ends here: the client's next record is of its handshake keys.
        FClient.NeedsKeys = true;
        FClient.NextLabel = TSecretLabel::ClientHandshakeTraffic;
    } else if (client && FVersion == Tls12 && type == TypeOf(THandshakeType::ClientKeyExchange))
        ReadClientKeyExchange(body, length);
}

void TTlsSession::Transcribe(uint8_t type, const uint8_t* body, uint32_t length)
{
    // RFC 7627 4: from the ClientHello (a renegotiation's starts over) to the ClientKeyExchange.
    if (type == TypeOf(THandshakeType::ClientHello)) {
        FTranscript.clear();
        FSessionHash.clear();
        FHasEncryptedPreMaster = false;
        FTranscriptTooLong = false;
        FTranscribing = true;
    }
    if (!FTranscribing)
        return;
    if (FTranscript.size() + THandshakeFramer::HeaderBytes + length > MaxTranscriptBytes) {
        FTranscriptTooLong = true;
        StopTranscript();
        return;
    }
    const uint8_t header[THandshakeFramer::HeaderBytes] = {type, static_cast<uint8_t>(length >> 16),
                                                           static_cast<uint8_t>(length >> 8),
                                                           static_cast<uint8_t>(length)};
    FTranscript.insert(FTranscript.end(), header, header + sizeof header);
    FTranscript.insert(FTranscript.end(), body, body + length);
}

void TTlsSession::StopTranscript()
{
    FTranscribing = false;
    FTranscript.clear();
    FTranscript.shrink_to_fit();
}

void TTlsSession::ReadClientKeyExchange(const uint8_t* body, uint32_t length)
{
    if (FSuite != nullptr && FTranscribing) {
        FSessionHash.resize(HashBytes(FSuite->Hash));
        if (Digest(FSuite->Hash, {FTranscript}, FSessionHash) != TCryptoResult::Ok)
            FSessionHash.clear();
    }
    StopTranscript();
    // RSA: EncryptedPreMasterSecret, a vector with a two-byte length (RFC 5246 7.4.7.1).
    if (FSuite != nullptr && FSuite->RsaKeyExchange && length >= 2 + FEncryptedPreMaster.size()) {
        std::copy(body + 2, body + 2 + FEncryptedPreMaster.size(), FEncryptedPreMaster.begin());
        FHasEncryptedPreMaster = true;
    }
}

void TTlsSession::ReadClientHello(const uint8_t* body, uint32_t length)
{
    const bool first = !FClientHelloRead;
    const THelloError error = ::ReadClientHello(body, length, FClientHello);
    if (!error.Ok()) {
        Fail(TTlsSessionFault::Framing, std::string("the ClientHello cannot be read at ") + error.Field);
        return;
    }
    FClientHelloRead = true;
    // Only the first ClientHello may carry early data; after a HelloRetryRequest it is refused.
    if (first && FClientHello.EarlyData)
        FEarlyData = TEarlyData::Offered;
}

void TTlsSession::ReadServerHello(const uint8_t* body, uint32_t length)
{
    const THelloError error = ::ReadServerHello(body, length, FServerHello);
    if (!error.Ok()) {
        Fail(TTlsSessionFault::Framing, std::string("the ServerHello cannot be read at ") + error.Field);
        return;
    }
    // After a HelloRetryRequest a second ClientHello and ServerHello follow.
    if (FServerHello.HelloRetryRequest && FEarlyData == TEarlyData::Offered)
        FEarlyData = TEarlyData::Refused;
    if (!FServerHello.HelloRetryRequest) {
        FServerHelloRead = true;
        Negotiated();
    }
}

void TTlsSession::Negotiated()
{
    const uint16_t before = FVersion;
    FVersion = FServerHello.Version();
    if (FVersion != Tls12 && FVersion != Tls13) {
        Fail(TTlsSessionFault::Unsupported, TlsVersionName(FVersion) + " is not decrypted");
        return;
    }
    if (before != 0 && before != FVersion) {
        Fail(TTlsSessionFault::Framing, "a renegotiation changed the version to " + TlsVersionName(FVersion));
        return;
    }
    ++FHandshakes;
    TKeyError error = LookUpSuite(FServerHello.CipherSuite, FVersion, FSuite);
    if (error.Ok() && !AeadAvailable(FSuite->Aead))
        error = TKeyError{TKeyFault::NotAvailable, FServerHello.CipherSuite};
    if (KeyFailed(error)) {
        FSuite = nullptr;
        return;
    }
    if (FVersion == Tls12) {
        FEncryptThenMac = FSuite->Protection == TRecordProtection::CbcHmac && FClientHello.EncryptThenMac &&
                          FServerHello.EncryptThenMac;
        FAlpn = FServerHello.Alpn;
        FAlpnSettled = true;
        // Only an RSA pre-master secret needs the handshake's hash.
        if (!FSuite->RsaKeyExchange)
            StopTranscript();
        return;
    }
    StopTranscript();
    // Early data can be taken only with the PSK it was sent under.
    if (FEarlyData == TEarlyData::Offered && !FServerHello.PskSelected)
        FEarlyData = TEarlyData::Refused;
    FClient.SkipsRefusedEarlyData = FEarlyData == TEarlyData::Refused;
    FClient.Protected = FServer.Protected = true;
    FClient.NeedsKeys = FServer.NeedsKeys = true;
    FClient.NextLabel = TSecretLabel::ClientHandshakeTraffic;
    FServer.NextLabel = TSecretLabel::ServerHandshakeTraffic;
}

void TTlsSession::ReadEncryptedExtensions(const uint8_t* body, uint32_t length)
{
    TEncryptedExtensions extensions;
    const THelloError error = ::ReadEncryptedExtensions(body, length, extensions);
    if (!error.Ok()) {
        Fail(TTlsSessionFault::Framing, std::string("the EncryptedExtensions cannot be read at ") + error.Field);
        return;
    }
    FAlpn = std::move(extensions.Alpn);
    FAlpnSettled = true;
    if (FEarlyData != TEarlyData::Offered)
        return;
    FEarlyData = extensions.Has(TExtension::EarlyData) ? TEarlyData::Accepted : TEarlyData::Refused;
    if (FEarlyData == TEarlyData::Accepted)
        FClient.NextLabel = TSecretLabel::ClientEarlyTraffic;
    else
        FClient.SkipsRefusedEarlyData = true;
}

void TTlsSession::Finished(TSide side)
{
    // The keys change at the next record (RFC 8446 5.1: a key change ends its record).
    TDirection& direction = Of(side);
    direction.NeedsKeys = true;
    direction.NextLabel = side == TSide::Client ? TSecretLabel::ClientTraffic0 : TSecretLabel::ServerTraffic0;
}

void TTlsSession::KeyUpdate(TSide side)
{
    TDirection& direction = Of(side);
    TSecret next;
    TTrafficKeys keys;
    if (direction.Cipher == nullptr || KeyFailed(NextTrafficSecret(*FSuite, direction.TrafficSecret, next)) ||
        KeyFailed(TrafficKeys(*FSuite, next, keys)))
        return;
    direction.TrafficSecret = std::move(next);
    direction.Cipher->Rekey(std::move(keys));
}

bool TTlsSession::InstallKeys(TSide side)
{
    TDirection& direction = Of(side);
    // The server's records can wait for the ClientHello that names their session.
    if (!FClientHelloRead || FSuite == nullptr)
        return false;
    const TSecret* secret = FVersion == Tls12 ? Tls12MasterSecret() : FindSecret(direction.NextLabel);
    if (secret == nullptr) {
        if (!GaveUp())
            Waits(direction.NextLabel);
        return false;
    }
    if (!(FVersion == Tls13 ? Tls13Keys(side, *secret) : Tls12Keys(side, *secret)))
        return false;
    direction.NeedsKeys = false;
    return true;
}

const TSecret* TTlsSession::FindSecret(TSecretLabel label)
{
    const TSessionSecrets* secrets = FKeyLog.Find(FClientHello.Random);
    return secrets == nullptr ? nullptr : secrets->Find(label);
}

const TSecret* TTlsSession::Tls12MasterSecret()
{
    if (const TSecret* master = FindSecret(TSecretLabel::ClientRandom))
        return master;
    const TSecret* preMaster = FHasEncryptedPreMaster ? FKeyLog.FindPreMaster(FEncryptedPreMaster) : nullptr;
    if (preMaster == nullptr)
        return nullptr;
    const bool extended = FClientHello.ExtendedMasterSecret && FServerHello.ExtendedMasterSecret;
    if (extended && FTranscriptTooLong) {
        Fail(TTlsSessionFault::Unsupported, "the handshake before the ClientKeyExchange is longer than " +
                                                std::to_string(MaxTranscriptBytes) +
                                                " bytes: its hash for the extended master secret was not kept");
        return nullptr;
    }
    if (extended && FSessionHash.empty()) {
        Fail(TTlsSessionFault::CryptoFailed, "the handshake's hash for the extended master secret failed");
        return nullptr;
    }
    const TKeyError error =
        extended ? ExtendedMasterSecret(*FSuite, *preMaster, FSessionHash, FDerivedMasterSecret)
                 : MasterSecret(*FSuite, *preMaster, FClientHello.Random, FServerHello.Random, FDerivedMasterSecret);
    return KeyFailed(error) ? nullptr : &FDerivedMasterSecret;
}

bool TTlsSession::Tls13Keys(TSide side, const TSecret& secret)
{
    TSecret own(secret.Data(), secret.Size());
    TTrafficKeys keys;
    if (KeyFailed(TrafficKeys(*FSuite, own, keys)))
        return false;
    Of(side).TrafficSecret = std::move(own);
    UseKeys(side, std::move(keys));
    return true;
}

bool TTlsSession::Tls12Keys(TSide side, const TSecret& masterSecret)
{
    TSessionKeys keys;
    if (KeyFailed(KeyBlock(*FSuite, masterSecret, FClientHello.Random, FServerHello.Random, keys)))
        return false;
    UseKeys(side, std::move(side == TSide::Client ? keys.Client : keys.Server));
    return true;
}

void TTlsSession::UseKeys(TSide side, TTrafficKeys keys)
{
    // Rekeyed in place, never replaced: a record's plaintext, still being read, lives in it.
    TDirection& direction = Of(side);
    if (direction.Cipher)
        direction.Cipher->Rekey(*FSuite, std::move(keys), FEncryptThenMac);
    else
        direction.Cipher = std::make_unique<TRecordCipher>(*FSuite, std::move(keys), FEncryptThenMac);
}

bool TTlsSession::KeyFailed(const TKeyError& error)
{
    if (error.Ok())
        return false;
    Fail(FaultOf(error.Fault), error.Text());
    return true;
}

void TTlsSession::Fail(TTlsSessionFault fault, const std::string& text)
{
    if (!GaveUp())
        FProblem = {fault, text};
}

void TTlsSession::Waits(TSecretLabel label)
{
    // The earliest record that waits says what it waits for.
    if (FProblem.Ok())
        FProblem = {TTlsSessionFault::NoKey,
                    "the key log has no " + std::string(SecretLabelName(label)) + " for the session's client random" +
                        (FVersion == Tls12 && FSuite && FSuite->RsaKeyExchange ? ", nor RSA for its pre-master secret"
                                                                                : "")};
}

void TTlsSession::Settle()
{
    if (!GaveUp())
        return;
    FClient.Waiting.clear();
    FServer.Waiting.clear();
    FWaitingBytes = 0;
    FClient.Cipher.reset();
    FServer.Cipher.reset();
}

std::string TTlsSession::SideName(TSide side)
{
    return side == TSide::Client ? "the client" : "the server";
}
