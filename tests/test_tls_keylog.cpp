// The key log: each kind of line read as it should be, the same log fed in any pieces giving
// the same secrets and counts, later lines replacing earlier ones, the cap, and a growing,
// shrinking and replaced file. The secrets here are made up; checks say only whether a
// secret is held, never what it is, so that no secret reaches a test's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "tls/KeyLog.h"
#include "tls/KeyLogFile.h"

namespace {

using TKind = TKeyLogLineKind;
using TFault = TKeyLogFault;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + 37 * i);
    return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes, bool upper = false)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TClientRandom RandomOf(uint8_t seed)
{
    TClientRandom random;
    const std::vector<uint8_t> bytes = Pattern(random.size(), seed);
    std::copy(bytes.begin(), bytes.end(), random.begin());
    return random;
}

std::string Line(const char* label, uint8_t randomSeed, const std::vector<uint8_t>& secret, bool upper = false)
{
    const TClientRandom random = RandomOf(randomSeed);
    return std::string(label) + " " + Hex({random.begin(), random.end()}, upper) + " " + Hex(secret, upper);
}

// An RSA line: the first 8 bytes of an encrypted pre-master secret, and the pre-master secret.
std::string RsaLine(uint8_t prefixSeed, const std::vector<uint8_t>& preMaster)
{
    return "RSA " + Hex(Pattern(8, prefixSeed)) + " " + Hex(preMaster);
}

TEncryptedPreMasterPrefix PrefixOf(uint8_t seed)
{
    TEncryptedPreMasterPrefix prefix;
    const std::vector<uint8_t> bytes = Pattern(prefix.size(), seed);
    std::copy(bytes.begin(), bytes.end(), prefix.begin());
    return prefix;
}

// The secret of the label held for the client random is these bytes.
bool Holds(const TKeyLog& log, uint8_t randomSeed, TSecretLabel label, const std::vector<uint8_t>& secret)
{
    const TSessionSecrets* session = log.Find(RandomOf(randomSeed));
    const TSecret* held = session ? session->Find(label) : nullptr;
    return held && held->Holds(secret.data(), secret.size());
}

struct TLineCase {
    const char* What;
    std::string Text;
    TKind Kind;
    TFault Fault = TFault::None;
    TSecretLabel Label = TSecretLabel::ClientRandom;
    uint8_t RandomSeed = 0;
    std::vector<uint8_t> Secret = {}; // of the lines that give one
};

std::vector<TLineCase> LineCases()
{
    const std::vector<uint8_t> s32 = Pattern(32, 1), s48 = Pattern(48, 2), m48 = Pattern(48, 3);
    return {
        {"TLS 1.2 master secret", Line("CLIENT_RANDOM", 10, m48), TKind::Secret, TFault::None,
         TSecretLabel::ClientRandom, 10, m48},
        {"upper-case hex, CR LF", Line("CLIENT_RANDOM", 11, m48, true) + "\r", TKind::Secret, TFault::None,
         TSecretLabel::ClientRandom, 11, m48},
        {"early traffic, SHA-256", Line("CLIENT_EARLY_TRAFFIC_SECRET", 12, s32), TKind::Secret, TFault::None,
         TSecretLabel::ClientEarlyTraffic, 12, s32},
        {"client handshake, SHA-384", Line("CLIENT_HANDSHAKE_TRAFFIC_SECRET", 12, s48), TKind::Secret, TFault::None,
         TSecretLabel::ClientHandshakeTraffic, 12, s48},
        {"server handshake, blanks and tabs", "  " + Line("SERVER_HANDSHAKE_TRAFFIC_SECRET", 12, s32) + " \t",
         TKind::Secret, TFault::None, TSecretLabel::ServerHandshakeTraffic, 12, s32},
        {"client traffic", Line("CLIENT_TRAFFIC_SECRET_0", 13, s32), TKind::Secret, TFault::None,
         TSecretLabel::ClientTraffic0, 13, s32},
        {"server traffic", Line("SERVER_TRAFFIC_SECRET_0", 13, s48) + "\r", TKind::Secret, TFault::None,
         TSecretLabel::ServerTraffic0, 13, s48},
        {"exporter secret, not kept", Line("EXPORTER_SECRET", 13, s32), TKind::Unused},
        {"early exporter secret, not kept", Line("EARLY_EXPORTER_SECRET", 13, s48), TKind::Unused},
        // After a KeyUpdate OpenSSL writes the letter N; others write the update's number.
        {"client traffic after a KeyUpdate, as OpenSSL writes it", Line("CLIENT_TRAFFIC_SECRET_N", 13, s32),
         TKind::Unused},
        {"server traffic after a KeyUpdate, as OpenSSL writes it", Line("SERVER_TRAFFIC_SECRET_N", 13, s48),
         TKind::Unused},
        {"client traffic after the first KeyUpdate", Line("CLIENT_TRAFFIC_SECRET_1", 13, s32), TKind::Unused},
        {"server traffic after the twelfth KeyUpdate", Line("SERVER_TRAFFIC_SECRET_12", 13, s32), TKind::Unused},
        {"RSA pre-master secret", RsaLine(20, m48), TKind::PreMaster, TFault::None, TSecretLabel::ClientRandom, 20,
         m48},
        {"RSA pre-master secret, upper case", "RSA " + Hex(Pattern(8, 21), true) + " " + Hex(s48, true),
         TKind::PreMaster, TFault::None, TSecretLabel::ClientRandom, 21, s48},
        {"comment", "# SSL/TLS secrets log file, generated by NSS", TKind::Comment},
        {"indented comment, CR LF", "  # " + Line("CLIENT_RANDOM", 14, m48) + "\r", TKind::Comment},
        {"empty", "", TKind::Blank},
        {"blanks and CR", " \t\r", TKind::Blank},
        {"unknown label", Line("CLIENT_TRAFFIC_SECRET", 15, s32), TKind::Bad, TFault::UnknownLabel},
        {"a traffic secret numbered with a leading zero", Line("SERVER_TRAFFIC_SECRET_01", 15, s32), TKind::Bad,
         TFault::UnknownLabel},
        {"a traffic secret numbered with no number", Line("CLIENT_TRAFFIC_SECRET_", 15, s32), TKind::Bad,
         TFault::UnknownLabel},
        {"a traffic secret after a KeyUpdate of 40 bytes", Line("CLIENT_TRAFFIC_SECRET_N", 15, Pattern(40, 4)),
         TKind::Bad, TFault::SecretLength},
        {"RSA with a whole client random", "RSA " + Hex(Pattern(32, 15)) + " " + Hex(m48), TKind::Bad,
         TFault::RandomLength},
        {"RSA pre-master secret of 32 bytes", RsaLine(15, s32), TKind::Bad, TFault::SecretLength},
        {"label in lower case", Line("client_random", 15, m48), TKind::Bad, TFault::UnknownLabel},
        {"too many fields", Line("CLIENT_RANDOM", 15, m48) + " 00", TKind::Bad, TFault::FieldCount},
        {"no secret", "CLIENT_RANDOM " + Hex(Pattern(32, 15)), TKind::Bad, TFault::FieldCount},
        {"label alone", "SERVER_TRAFFIC_SECRET_0", TKind::Bad, TFault::FieldCount},
        {"random of 31 bytes", "CLIENT_RANDOM " + Hex(Pattern(31, 15)) + " " + Hex(m48), TKind::Bad,
         TFault::RandomLength},
        {"master secret of 32 bytes", Line("CLIENT_RANDOM", 15, s32), TKind::Bad, TFault::SecretLength},
        {"traffic secret of 40 bytes", Line("CLIENT_TRAFFIC_SECRET_0", 15, Pattern(40, 4)), TKind::Bad,
         TFault::SecretLength},
        {"odd count of digits", Line("CLIENT_TRAFFIC_SECRET_0", 15, s32) + "a", TKind::Bad, TFault::SecretLength},
        {"no digit in the random", "CLIENT_RANDOM " + std::string(63, 'a') + "g " + Hex(m48), TKind::Bad,
         TFault::BadHex},
        {"no digit in the secret", Line("SERVER_TRAFFIC_SECRET_0", 15, s32).replace(100, 1, "-"), TKind::Bad,
         TFault::BadHex},
        {"a line longer than any of the format", Line("CLIENT_RANDOM", 15, m48) + std::string(200, ' '),
         TKind::Bad, TFault::LineTooLong},
    };
}

std::string LogText(const std::vector<TLineCase>& cases)
{
    std::string text;
    for (const TLineCase& c : cases)
        text += c.Text + "\n";
    return text;
}

TKeyLogCounts ExpectedCounts(const std::vector<TLineCase>& cases)
{
    TKeyLogCounts counts;
    for (const TLineCase& c : cases) {
        uint64_t* count[] = {&counts.Secrets, &counts.Secrets, &counts.Comments,
                             &counts.Blank,   &counts.Unused,  &counts.Bad};
        ++*count[static_cast<int>(c.Kind)];
    }
    return counts;
}

// The log read from text in pieces cut at the offsets (ascending).
void Feed(TKeyLog& log, const std::string& text, const std::vector<size_t>& cuts)
{
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : text.size();
        log.Take(std::string_view(text).substr(from, to - from));
        from = to;
    }
}

// Every secret of the cases is held, and nothing else is counted than the cases say.
void ExpectReadAsTheCases(const TKeyLog& log, const std::vector<TLineCase>& cases, const std::string& how)
{
    EXPECT_EQ(log.Counts(), ExpectedCounts(cases)) << how;
    for (const TLineCase& c : cases) {
        if (c.Kind == TKind::Secret) {
            EXPECT_TRUE(Holds(log, c.RandomSeed, c.Label, c.Secret)) << c.What << ", " << how;
        }
        if (c.Kind == TKind::PreMaster) {
            const TSecret* held = log.FindPreMaster(PrefixOf(c.RandomSeed));
            EXPECT_TRUE(held && held->Holds(c.Secret.data(), c.Secret.size())) << c.What << ", " << how;
        }
    }
    EXPECT_EQ(log.Sessions(), 4u) << how; // client randoms 10 to 13
    EXPECT_EQ(log.PreMasterSecrets(), 2u) << how;
}

} // namespace

TEST(KeyLogLine, EachKindOfLineIsReadAsItIs)
{
    for (const TLineCase& c : LineCases()) {
        SCOPED_TRACE(c.What);
        const TKeyLogLine line = ReadKeyLogLine(c.Text);
        EXPECT_EQ(line.Kind, c.Kind);
        EXPECT_EQ(line.Fault, c.Fault);
        if (c.Kind == TKind::PreMaster) {
            EXPECT_EQ(line.EncryptedPreMaster, PrefixOf(c.RandomSeed));
            EXPECT_TRUE(line.Secret.Holds(c.Secret.data(), c.Secret.size()));
            continue;
        }
        if (c.Kind != TKind::Secret) {
            EXPECT_TRUE(line.Secret.Empty());
            continue;
        }
        EXPECT_EQ(line.Label, c.Label);
        EXPECT_EQ(line.Random, RandomOf(c.RandomSeed));
        EXPECT_TRUE(line.Secret.Holds(c.Secret.data(), c.Secret.size()));
    }
}

TEST(KeyLog, TheSameLogInAnyPiecesGivesTheSameSecretsAndCounts)
{
    const std::vector<TLineCase> cases = LineCases();
    const std::string text = LogText(cases);
    {
        TKeyLog log;
        log.Take(text);
        ExpectReadAsTheCases(log, cases, "whole");
    }
    for (size_t cut = 1; cut < text.size(); ++cut) {
        TKeyLog log;
        Feed(log, text, {cut});
        ExpectReadAsTheCases(log, cases, "cut at " + std::to_string(cut));
        if (HasFailure())
            return;
    }
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < text.size(); ++at)
        everyByte.push_back(at);
    TKeyLog log;
    Feed(log, text, everyByte);
    ExpectReadAsTheCases(log, cases, "byte by byte");
}

TEST(KeyLog, APartialLastLineWaitsForItsRestOrTheEndOfTheText)
{
    const std::vector<uint8_t> secret = Pattern(48, 5);
    const std::string line = Line("CLIENT_RANDOM", 20, secret);
    TKeyLog log;
    log.Take(line.substr(0, 100));
    EXPECT_EQ(log.Find(RandomOf(20)), nullptr);
    log.Take(line.substr(100));
    EXPECT_EQ(log.Find(RandomOf(20)), nullptr) << "read before its line end";
    log.Finish();
    EXPECT_TRUE(Holds(log, 20, TSecretLabel::ClientRandom, secret));

    // A file that started over: the part of a line that waited is not joined to the new text.
    TKeyLog restarted;
    restarted.Take(line.substr(0, 100));
    restarted.Restart();
    restarted.Take(line + "\n");
    EXPECT_TRUE(Holds(restarted, 20, TSecretLabel::ClientRandom, secret));
    EXPECT_EQ(restarted.Counts().Bad, 0u);
    EXPECT_EQ(restarted.Counts().Restarts, 1u);

    // A line too long to be of the format is skipped whole, even when it comes in pieces.
    TKeyLog overlong;
    const std::string longLine = line + std::string(TKeyLog::MaxLineBytes, ' ') + "\n";
    for (char c : longLine)
        overlong.Take(std::string_view(&c, 1));
    overlong.Take(line + "\n");
    EXPECT_EQ(overlong.Counts().Bad, 1u);
    EXPECT_EQ(overlong.Counts().Secrets, 1u);
}

TEST(KeyLog, ALaterLineReplacesTheSecretOfItsLabelOnly)
{
    const std::vector<uint8_t> first = Pattern(32, 6), second = Pattern(32, 7), other = Pattern(48, 8);
    TKeyLog log;
    log.Take(Line("CLIENT_TRAFFIC_SECRET_0", 30, first) + "\n" + Line("SERVER_TRAFFIC_SECRET_0", 30, other) +
             "\n" + Line("CLIENT_TRAFFIC_SECRET_0", 30, second) + "\n");
    EXPECT_TRUE(Holds(log, 30, TSecretLabel::ClientTraffic0, second));
    EXPECT_FALSE(Holds(log, 30, TSecretLabel::ClientTraffic0, first));
    EXPECT_TRUE(Holds(log, 30, TSecretLabel::ServerTraffic0, other));
    EXPECT_EQ(log.Find(RandomOf(30))->Find(TSecretLabel::ClientHandshakeTraffic), nullptr);
    EXPECT_EQ(log.Sessions(), 1u);
    EXPECT_EQ(log.Counts().Secrets, 3u);
    EXPECT_EQ(log.Counts().Replaced, 1u);
}

TEST(KeyLog, TheCapDropsTheOldestSessionsFirst)
{
    const std::vector<uint8_t> secret = Pattern(48, 9);
    TKeyLog log(3);
    for (uint8_t seed = 40; seed < 45; ++seed) {
        log.Take(Line("CLIENT_RANDOM", seed, secret) + "\n");
        // More secrets of a session held already take no room.
        log.Take(Line("CLIENT_TRAFFIC_SECRET_0", seed, Pattern(32, seed)) + "\n");
    }
    EXPECT_EQ(log.Sessions(), 3u);
    EXPECT_EQ(log.Counts().Dropped, 2u);
    EXPECT_EQ(log.Find(RandomOf(40)), nullptr);
    EXPECT_EQ(log.Find(RandomOf(41)), nullptr);
    for (uint8_t seed = 42; seed < 45; ++seed) {
        EXPECT_TRUE(Holds(log, seed, TSecretLabel::ClientRandom, secret)) << int{seed};
        EXPECT_TRUE(Holds(log, seed, TSecretLabel::ClientTraffic0, Pattern(32, seed))) << int{seed};
    }
    // A session that was dropped and comes again is new, and pushes out the oldest.
    log.Take(Line("CLIENT_RANDOM", 40, secret) + "\n");
    EXPECT_TRUE(Holds(log, 40, TSecretLabel::ClientRandom, secret));
    EXPECT_EQ(log.Find(RandomOf(42)), nullptr);
}

TEST(Secret, AMoveLeavesTheSourceEmptyAndWipeZeroesEveryByte)
{
    const std::vector<uint8_t> bytes = Pattern(48, 10);
    TSecret secret(bytes.data(), bytes.size());
    TSecret moved(std::move(secret));
    EXPECT_TRUE(secret.Empty());
    EXPECT_TRUE(moved.Holds(bytes.data(), bytes.size()));
    EXPECT_TRUE(TSecret(bytes.data(), TSecret::MaxBytes + 1).Empty());

    std::vector<uint8_t> buffer = Pattern(100, 11);
    WipeBytes(buffer.data() + 10, 80);
    for (size_t i = 0; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i] == 0, i >= 10 && i < 90) << i;
}

TEST(KeyLogFile, FollowsAGrowingFileAndStartsOverWhenItShrinksOrIsReplaced)
{
    const std::string name = (std::filesystem::path(MakeTempDir("keylog")) / "keys.log").string();
    const std::vector<uint8_t> a = Pattern(48, 12), b = Pattern(48, 13), c = Pattern(48, 14);
    const std::string lineA = Line("CLIENT_RANDOM", 50, a) + "\n", lineB = Line("CLIENT_RANDOM", 51, b) + "\n";
    TKeyLog log;
    TKeyLogFile file(name);
    EXPECT_EQ(file.Poll(log), TKeyLogFile::TPoll::Missing);

    WriteWholeFile(name, "# keys\n" + lineA + lineB.substr(0, 50));
    EXPECT_EQ(file.Poll(log), TKeyLogFile::TPoll::Read);
    EXPECT_TRUE(Holds(log, 50, TSecretLabel::ClientRandom, a));
    EXPECT_EQ(log.Find(RandomOf(51)), nullptr);
    WriteWholeFile(name, "# keys\n" + lineA + lineB);
    EXPECT_EQ(file.Poll(log), TKeyLogFile::TPoll::Read);
    EXPECT_TRUE(Holds(log, 51, TSecretLabel::ClientRandom, b));
    EXPECT_EQ(file.Poll(log), TKeyLogFile::TPoll::Read);
    EXPECT_EQ(log.Counts().Secrets, 2u) << "a poll with nothing new read something again";

    // Shrunk: read from its start.
    const std::string lineC = Line("CLIENT_RANDOM", 52, c) + "\n";
    WriteWholeFile(name, lineC);
    EXPECT_EQ(file.Poll(log), TKeyLogFile::TPoll::StartedOver);
    EXPECT_TRUE(Holds(log, 52, TSecretLabel::ClientRandom, c));
    EXPECT_EQ(file.Position(), lineC.size());

    // Replaced by a longer file of other lines: its size alone would not tell.
    std::filesystem::remove(name);
    EXPECT_EQ(file.Poll(log), TKeyLogFile::TPoll::Missing);
    const std::vector<uint8_t> d = Pattern(48, 15);
    WriteWholeFile(name, Line("CLIENT_RANDOM", 53, d) + "\n" + lineA);
    EXPECT_EQ(file.Poll(log), TKeyLogFile::TPoll::StartedOver);
    EXPECT_TRUE(Holds(log, 53, TSecretLabel::ClientRandom, d));
    EXPECT_EQ(log.Counts().Restarts, 2u);
    EXPECT_EQ(log.Counts().Bad, 0u);
}
