// TLS framing fed arbitrary bytes in arbitrary cuts: a direction's stream goes through the
// record reader, its handshake records through the handshake framer, and each ClientHello or
// ServerHello through its reader; every record is also opened by a record cipher whose suite
// and keys are derived from the stream (it fails authentication almost always: what counts is
// the length checks before it, and rekeying on the way). The stream is also read as a hello
// body itself, and as key log text. Nothing may touch memory outside its bytes, and the
// stream read whole and read in the input's pieces must give the same records, messages,
// verdicts, decryption faults and key log counts.
//
// The pieces also make a TLS session: even ones are the client's bytes, odd ones the
// server's, in turn, and its key log holds, besides the stream read as log text, every label
// for the client random where a ClientHello would have it, with a secret from the stream (and
// an RSA line for a pre-master secret encrypted to bytes the stream begins with). The
// session must give the same plaintext and verdict when each piece is cut in two, and never
// hold more waiting records than its cap.
//
// Input: one byte n, then n bytes that each give the length of a piece (the byte's value plus
// one), then the stream; what the pieces leave over is the last piece.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/Handshake.h"
#include "tls/KeyLog.h"
#include "tls/KeySchedule.h"
#include "tls/RecordCipher.h"
#include "tls/RecordReader.h"
#include "tls/TlsSession.h"

namespace {

struct TOutcome {
    std::vector<std::string> Records;  // each record's type and bytes
    std::vector<std::string> Messages; // each handshake message's type and body
    std::vector<int> HelloFaults;      // the verdict of each hello read
    std::vector<int> Opened;           // the fault of each record opened
    bool RecordsBroken = false;
    bool MessagesBroken = false;
    TKeyLogCounts KeyLog;
    bool operator==(const TOutcome&) const = default;
};

int HelloFault(uint8_t type, const uint8_t* body, uint32_t length)
{
    if (type == static_cast<uint8_t>(THandshakeType::ClientHello)) {
        TClientHello hello;
        return static_cast<int>(ReadClientHello(body, length, hello).Fault);
    }
    TServerHello hello;
    return static_cast<int>(ReadServerHello(body, length, hello).Fault);
}

// One direction's decryption with keys made from the stream's first bytes, in a suite the
// stream's last byte picks. A TLS 1.3 handshake record, which the cipher refuses as
// unprotected, stands in for a KeyUpdate: the keys move on to the next secret.
class TDecryptor {
public:
    explicit TDecryptor(const std::vector<uint8_t>& stream)
        : FSuite(PickSuite(stream)),
          FSecret(SecretBytes(stream, FSuite->Version == Tls13 ? HashBytes(FSuite->Hash) : 48)),
          // The MAC order of a CBC suite from the stream's first byte.
          FCipher(*FSuite, KeysOf(stream), !stream.empty() && stream.front() % 2 == 1)
    {
    }

    int Open(const TRecord& record)
    {
        const TOpenedRecord opened = FCipher.Open(record);
        if (opened.Ok() ? opened.Length > record.Length : opened.Data != nullptr || opened.Length != 0)
            std::abort();
        if (FSuite->Version == Tls13 && record.Type == static_cast<uint8_t>(TContentType::Handshake))
            Update();
        return static_cast<int>(opened.Fault);
    }

private:
    static const TCipherSuite* PickSuite(const std::vector<uint8_t>& stream)
    {
        static constexpr uint16_t numbers[] = {0x1301, 0x1302, 0x1303, 0xC02F, 0xC030,
                                               0xCCA8, 0xC013, 0xC028, 0x003D};
        const uint8_t pick = stream.empty() ? 0 : stream.back();
        return FindCipherSuite(numbers[pick % std::size(numbers)]);
    }

    static TSecret SecretBytes(const std::vector<uint8_t>& stream, size_t size)
    {
        uint8_t bytes[TSecret::MaxBytes] = {};
        std::copy(stream.begin(), stream.begin() + std::min(stream.size(), size), bytes);
        return TSecret(bytes, size);
    }

    TTrafficKeys KeysOf(const std::vector<uint8_t>& stream) const
    {
        TTrafficKeys keys;
        if (FSuite->Version == Tls13) {
            TrafficKeys(*FSuite, FSecret, keys);
            return keys;
        }
        THelloRandom client{}, server{};
        std::copy(stream.begin(), stream.begin() + std::min<size_t>(stream.size(), client.size()), client.begin());
        server.fill(0x5a);
        TSessionKeys both;
        KeyBlock(*FSuite, FSecret, client, server, both);
        return std::move(both.Client);
    }

    void Update()
    {
        TSecret next;
        TTrafficKeys keys;
        if (!NextTrafficSecret(*FSuite, FSecret, next).Ok() || !TrafficKeys(*FSuite, next, keys).Ok())
            std::abort();
        FSecret = std::move(next);
        FCipher.Rekey(std::move(keys));
    }

    const TCipherSuite* FSuite;
    TSecret FSecret;
    TRecordCipher FCipher;
};

TOutcome Read(const std::vector<std::vector<uint8_t>>& pieces, const std::vector<uint8_t>& stream)
{
    TOutcome out;
    TDecryptor decryptor(stream);
    TRecordReader records;
    THandshakeFramer messages;
    TKeyLog keyLog(16);
    const auto onMessage = [&](uint8_t type, const uint8_t* body, uint32_t length) {
        out.Messages.push_back(std::string(1, static_cast<char>(type)) + std::string(body, body + length));
        if (type == static_cast<uint8_t>(THandshakeType::ClientHello) ||
            type == static_cast<uint8_t>(THandshakeType::ServerHello))
            out.HelloFaults.push_back(HelloFault(type, body, length));
    };
    const auto onRecord = [&](const TRecord& record) {
        out.Records.push_back(std::string(1, static_cast<char>(record.Type)) +
                              std::string(record.Data, record.Data + record.Length));
        if (record.Type == static_cast<uint8_t>(TContentType::Handshake))
            messages.Take(record.Data, record.Length, onMessage);
        out.Opened.push_back(decryptor.Open(record));
    };
    for (const std::vector<uint8_t>& piece : pieces) {
        // Each piece in a block of its own size, so that a read past it is seen.
        records.Take(piece.data(), piece.size(), onRecord);
        keyLog.Take(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    }
    keyLog.Finish();
    out.RecordsBroken = records.Broken();
    out.MessagesBroken = messages.Broken();
    out.KeyLog = keyLog.Counts();
    return out;
}

struct TSessionOutcome {
    std::string Client;
    std::string Server;
    TTlsSessionFault Fault = TTlsSessionFault::None;
    bool operator==(const TSessionOutcome&) const = default;
};

std::string HexOf(const uint8_t* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i)
        hex += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return hex;
}

// Lines of every label for the random at a ClientHello's place in the client's first piece
// (after the record and message headers and the version), with secrets from the stream.
std::string KeyLogText(const std::vector<std::vector<uint8_t>>& pieces, const std::vector<uint8_t>& stream)
{
    uint8_t random[32] = {}, secret[48] = {};
    if (!pieces.empty() && pieces.front().size() >= 11 + sizeof random)
        std::copy(pieces.front().begin() + 11, pieces.front().begin() + 11 + sizeof random, random);
    std::copy(stream.begin(), stream.begin() + std::min(stream.size(), sizeof secret), secret);
    const size_t trafficBytes = !stream.empty() && stream.back() % 2 == 1 ? 48 : 32;
    std::string text = "CLIENT_RANDOM " + HexOf(random, sizeof random) + " " + HexOf(secret, 48) + "\n";
    for (const char* label : {"CLIENT_EARLY_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
                              "SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0",
                              "CLIENT_TRAFFIC_SECRET_N"})
        text += std::string(label) + " " + HexOf(random, sizeof random) + " " + HexOf(secret, trafficBytes) + "\n";
    // An RSA line for a ClientKeyExchange whose encrypted pre-master secret begins with the
    // stream's first 8 bytes.
    text += "RSA " + HexOf(secret, 8) + " " + HexOf(secret, 48) + "\n";
    return text;
}

TSessionOutcome DriveSession(const std::vector<std::vector<uint8_t>>& pieces, const std::vector<uint8_t>& stream,
                             bool halves)
{
    TSessionOutcome out;
    TKeyLog keyLog(16);
    TTlsSession session(keyLog, [&](TSide side, const uint8_t* data, uint32_t length) {
        (side == TSide::Client ? out.Client : out.Server).append(data, data + length);
    });
    const auto feed = [&](bool client, const std::vector<uint8_t>& bytes, size_t from, size_t to) {
        // In a block of its own size, so that a read past it is seen.
        const std::vector<uint8_t> part(bytes.begin() + from, bytes.begin() + to);
        client ? session.Client(part.data(), part.size()) : session.Server(part.data(), part.size());
        if (session.WaitingBytes() > TTlsSession::MaxWaitingBytes)
            std::abort();
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t half = halves ? pieces[i].size() / 2 : pieces[i].size();
        feed(i % 2 == 0, pieces[i], 0, half);
        feed(i % 2 == 0, pieces[i], half, pieces[i].size());
        // The keys come once the first two pieces went, as a live log is written after them.
        if (i == 1) {
            keyLog.Take(KeyLogText(pieces, stream));
            keyLog.Take(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
            session.KeysMayHaveArrived();
        }
    }
    out.Fault = session.Problem().Fault;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t cutBytes = std::min<size_t>(data[0], size - 1);
    const uint8_t* stream = data + 1 + cutBytes;
    const size_t streamSize = size - 1 - cutBytes;

    std::vector<std::vector<uint8_t>> pieces;
    size_t at = 0;
    for (size_t i = 0; i < cutBytes && at < streamSize; ++i) {
        const size_t length = std::min<size_t>(data[1 + i] + size_t{1}, streamSize - at);
        pieces.emplace_back(stream + at, stream + at + length);
        at += length;
    }
    if (at < streamSize)
        pieces.emplace_back(stream + at, stream + streamSize);
    const std::vector<std::vector<uint8_t>> whole = {std::vector<uint8_t>(stream, stream + streamSize)};
    if (!(Read(whole, whole.front()) == Read(pieces, whole.front())))
        std::abort();

    if (!(DriveSession(pieces, whole.front(), false) == DriveSession(pieces, whole.front(), true)))
        std::abort();

    // The stream as a hello body of either kind, in a block of its exact size.
    const std::vector<uint8_t>& body = whole.front();
    HelloFault(static_cast<uint8_t>(THandshakeType::ClientHello), body.data(), static_cast<uint32_t>(body.size()));
    HelloFault(static_cast<uint8_t>(THandshakeType::ServerHello), body.data(), static_cast<uint32_t>(body.size()));
    return 0;
}
