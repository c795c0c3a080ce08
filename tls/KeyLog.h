#pragma once
// The key log that browsers and curl write when SSLKEYLOGFILE names a file (the NSS key log
// format): one line per secret, "LABEL <client random, 64 hex digits> <secret in hex>", but
// for RSA lines, "RSA <the first 8 bytes of the encrypted pre-master secret, 16 hex digits>
// <the 48-byte pre-master secret>", which NSS writes for TLS 1.2 RSA key exchange.
// TKeyLog reads its text in the pieces a growing file is read in and keeps, per client
// random, the secrets that the decryption of that session needs. The secrets are held only
// in TSecret objects and in a line buffer that is wiped after each line; nothing here can
// print them, and the counts and reasons it gives never quote a line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>

#include "tls/Secret.h"

// The secrets a session may have in the log, one per label.
enum class TSecretLabel : uint8_t {
    ClientRandom,           // CLIENT_RANDOM: the TLS 1.2 master secret (48 bytes)
    ClientEarlyTraffic,     // CLIENT_EARLY_TRAFFIC_SECRET (TLS 1.3 0-RTT data)
    ClientHandshakeTraffic, // CLIENT_HANDSHAKE_TRAFFIC_SECRET
    ServerHandshakeTraffic, // SERVER_HANDSHAKE_TRAFFIC_SECRET
    ClientTraffic0,         // CLIENT_TRAFFIC_SECRET_0
    ServerTraffic0,         // SERVER_TRAFFIC_SECRET_0
};
constexpr size_t SecretLabelCount = 6;

using TClientRandom = std::array<uint8_t, 32>;
// The first 8 bytes of an RSA-encrypted pre-master secret, as the ClientKeyExchange carries it.
using TEncryptedPreMasterPrefix = std::array<uint8_t, 8>;

// What one line of the log is. EXPORTER_SECRET and EARLY_EXPORTER_SECRET lines, and the
// CLIENT_TRAFFIC_SECRET_N and SERVER_TRAFFIC_SECRET_N lines OpenSSL writes after a KeyUpdate
// (with the letter N, or with the number of the update), are well formed but Unused: nothing
// the program does needs them (the secret after a KeyUpdate is derived from the one before),
// so they are not held at all. An RSA line is a PreMaster.
enum class TKeyLogLineKind { Secret, PreMaster, Comment, Blank, Unused, Bad };
enum class TKeyLogFault {
    None,
    UnknownLabel,
    FieldCount,      // fewer or more than three fields
    RandomLength,    // the client random is not 32 bytes
    SecretLength,    // a secret of a length its label does not have (an odd count of digits too)
    BadHex,          // a byte that is no hexadecimal digit
    LineTooLong,     // longer than TKeyLog::MaxLineBytes: no line of the format is
};

struct TKeyLogLine {
    TKeyLogLineKind Kind = TKeyLogLineKind::Bad;
    TKeyLogFault Fault = TKeyLogFault::None;
    TSecretLabel Label = TSecretLabel::ClientRandom;
    TClientRandom Random{};
    TEncryptedPreMasterPrefix EncryptedPreMaster{}; // of a PreMaster line
    TSecret Secret;
};

// The label as the log spells it ("CLIENT_RANDOM"), for reports that name a secret.
std::string_view SecretLabelName(TSecretLabel label);

// Reads one line, without its LF (a CR before it is taken away here). Fields are separated
// by runs of blanks or tabs; a line whose first non-blank byte is '#' is a comment.
TKeyLogLine ReadKeyLogLine(std::string_view line);

// The secrets known for one client random.
class TSessionSecrets {
public:
    // The secret of the label, or nullptr when the log has none.
    const TSecret* Find(TSecretLabel label) const;
    // Returns true when it replaced a secret the label had.
    bool Keep(TSecretLabel label, TSecret secret);

private:
    std::array<TSecret, SecretLabelCount> FSecrets;
};

struct TKeyLogCounts {
    uint64_t Secrets = 0;  // lines whose secret was kept (RSA pre-master secrets too)
    uint64_t Replaced = 0; // of those, lines that replaced the secret of an earlier line
    uint64_t Comments = 0;
    uint64_t Blank = 0;
    uint64_t Unused = 0;   // well-formed lines of a label not kept (EXPORTER_SECRET)
    uint64_t Bad = 0;      // lines skipped as not of the format
    uint64_t Dropped = 0;  // client randoms (or RSA pre-master secrets) forgotten, oldest first, to stay within the cap
    uint64_t Restarts = 0; // times the text started over (a file shrunk or replaced)
    bool operator==(const TKeyLogCounts&) const = default;
};

class TKeyLog {
public:
    // The longest line of the format: the longest label, two 48-byte values in hex, blanks.
    // A longer line is skipped whole as bad, however many pieces it comes in.
    static constexpr size_t MaxLineBytes = 256;
    // Client randoms held by default: sessions a browser opens in a long capture run.
    static constexpr size_t DefaultMaxSessions = 8192;

    explicit TKeyLog(size_t maxSessions = DefaultMaxSessions);
    TKeyLog(const TKeyLog&) = delete;
    TKeyLog& operator=(const TKeyLog&) = delete;
    ~TKeyLog();

    // The next piece of the text, cut anywhere. Each line ending with LF is read; what follows
    // the last LF waits for the rest of its line in the next piece.
    void Take(std::string_view text);
    // The text ended: a last line without its LF is read as it is.
    void Finish();
    // The text starts over from its first byte (its file shrank or was replaced): the part of
    // a line that waited is forgotten. The secrets learned stay, since sessions still going
    // may need them; lines the new text repeats replace them with themselves.
    void Restart();

    // The secrets of the session with this client random, or nullptr when none is known.
    const TSessionSecrets* Find(const TClientRandom& random) const;
    // The RSA pre-master secret whose encryption begins with these bytes, or nullptr.
    const TSecret* FindPreMaster(const TEncryptedPreMasterPrefix& prefix) const;
    size_t Sessions() const { return FSessions.size(); }
    size_t PreMasterSecrets() const { return FPreMasters.size(); }
    const TKeyLogCounts& Counts() const { return FCounts; }

private:
    void ReadLine(std::string_view line);
    void Keep(TKeyLogLine& line);
    void KeepPreMaster(TKeyLogLine& line);
    // Appends part of a line to FLine; past MaxLineBytes the line is marked too long.
    void Gather(std::string_view part);
    void EndLine();

    size_t FMaxSessions;
    std::map<TClientRandom, TSessionSecrets> FSessions;
    std::deque<TClientRandom> FOrder; // client randoms in the order they were first seen
    // RSA lines are of no client random: held apart, under the same cap.
    std::map<TEncryptedPreMasterPrefix, TSecret> FPreMasters;
    std::deque<TEncryptedPreMasterPrefix> FPreMasterOrder;
    TKeyLogCounts FCounts;
    std::array<char, MaxLineBytes> FLine{}; // the line gathered so far; wiped after each line
    size_t FLineSize = 0;
    bool FLineTooLong = false;
};
