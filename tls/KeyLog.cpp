#include "tls/KeyLog.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/Bytes.h"

namespace {

struct TLabelName {
    std::string_view Name;
    TKeyLogLineKind Kind;
    TSecretLabel Label;
    bool MasterSecret; // CLIENT_RANDOM and RSA: always 48 bytes, whatever the suite
    bool AnyLength = false; // the exporter secrets, not kept, are not looked into
};

constexpr TLabelName LabelNames[] = {
    {"CLIENT_RANDOM", TKeyLogLineKind::Secret, TSecretLabel::ClientRandom, true},
    {"CLIENT_EARLY_TRAFFIC_SECRET", TKeyLogLineKind::Secret, TSecretLabel::ClientEarlyTraffic, false},
    {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", TKeyLogLineKind::Secret, TSecretLabel::ClientHandshakeTraffic, false},
    {"SERVER_HANDSHAKE_TRAFFIC_SECRET", TKeyLogLineKind::Secret, TSecretLabel::ServerHandshakeTraffic, false},
    {"CLIENT_TRAFFIC_SECRET_0", TKeyLogLineKind::Secret, TSecretLabel::ClientTraffic0, false},
    {"SERVER_TRAFFIC_SECRET_0", TKeyLogLineKind::Secret, TSecretLabel::ServerTraffic0, false},
    {"EXPORTER_SECRET", TKeyLogLineKind::Unused, TSecretLabel::ClientRandom, false, true},
    {"EARLY_EXPORTER_SECRET", TKeyLogLineKind::Unused, TSecretLabel::ClientRandom, false, true},
    {"RSA", TKeyLogLineKind::PreMaster, TSecretLabel::ClientRandom, true},
};

// The traffic secrets after a KeyUpdate: the prefix, then "N" (as OpenSSL writes it) or the
// update's number, from 1 on (the secret numbered 0 is in LabelNames).
constexpr TLabelName UpdatedTrafficSecret = {"", TKeyLogLineKind::Unused, TSecretLabel::ClientRandom, false};

bool IsUpdatedTrafficLabel(std::string_view label)
{
    for (std::string_view prefix : {std::string_view("CLIENT_TRAFFIC_SECRET_"), std::string_view("SERVER_TRAFFIC_SECRET_")}) {
        if (label.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view rest = label.substr(prefix.size());
        if (rest == "N")
            return true;
        return !rest.empty() && rest.size() <= 20 && rest.front() != '0' &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits line at runs of blanks into at most four fields (a fourth means too many); returns
// how many it found.
size_t SplitFields(std::string_view line, std::string_view (&fields)[4])
{
    size_t count = 0;
    size_t at = 0;
    while (count < 4) {
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        if (at == line.size())
            break;
        const size_t from = at;
        while (at < line.size() && !IsBlank(line[at]))
            ++at;
        fields[count++] = line.substr(from, at - from);
    }
    return count;
}

// Decodes hex into out (room for capacity bytes); false on a byte that is no digit, an odd
// count of digits or more bytes than fit. size is the count decoded.
bool DecodeHex(std::string_view hex, uint8_t* out, size_t capacity, size_t& size)
{
    size = hex.size() / 2;
    if (hex.size() % 2 != 0 || size > capacity)
        return false;
    for (size_t i = 0; i < size; ++i) {
        const int high = HexDigitValue(static_cast<uint8_t>(hex[2 * i]));
        const int low = HexDigitValue(static_cast<uint8_t>(hex[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool IsHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return HexDigitValue(static_cast<uint8_t>(c)) >= 0; });
}

TKeyLogLine Fault(TKeyLogFault fault)
{
    TKeyLogLine line;
    line.Fault = fault;
    return line;
}

// The verdict on the fields of a line with a known label: lengths first (a secret of the
// wrong length is a fault whatever its digits), then the digits.
TKeyLogLine ReadFields(const TLabelName& label, std::string_view random, std::string_view secret)
{
    const bool preMaster = label.Kind == TKeyLogLineKind::PreMaster;
    const size_t secretBytes = secret.size() / 2;
    const bool secretFits = secret.size() % 2 == 0 &&
                            (label.MasterSecret ? secretBytes == 48 : secretBytes == 32 || secretBytes == 48);
    // The RSA line's first value is 8 bytes of the encrypted pre-master secret.
    if (random.size() != (preMaster ? 16u : 64u))
        return Fault(IsHex(random) ? TKeyLogFault::RandomLength : TKeyLogFault::BadHex);
    if (!secretFits && !label.AnyLength)
        return Fault(IsHex(secret) ? TKeyLogFault::SecretLength : TKeyLogFault::BadHex);
    TKeyLogLine line;
    size_t size = 0;
    const bool digits = preMaster ? DecodeHex(random, line.EncryptedPreMaster.data(), line.EncryptedPreMaster.size(), size)
                                  : DecodeHex(random, line.Random.data(), line.Random.size(), size);
    if (!digits || !IsHex(secret))
        return Fault(TKeyLogFault::BadHex);
    line.Kind = label.Kind;
    if (label.Kind == TKeyLogLineKind::Unused)
        return line;
    uint8_t bytes[TSecret::MaxBytes];
    DecodeHex(secret, bytes, sizeof bytes, size);
    line.Label = label.Label;
    line.Secret = TSecret(bytes, size);
    WipeBytes(bytes, sizeof bytes);
    return line;
}

} // namespace

std::string_view SecretLabelName(TSecretLabel label)
{
    const auto* name = std::find_if(std::begin(LabelNames), std::end(LabelNames), [&](const TLabelName& entry) {
        return entry.Kind == TKeyLogLineKind::Secret && entry.Label == label;
    });
    return name == std::end(LabelNames) ? std::string_view() : name->Name;
}

TKeyLogLine ReadKeyLogLine(std::string_view line)
{
    if (line.size() > TKeyLog::MaxLineBytes)
        return Fault(TKeyLogFault::LineTooLong);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::string_view fields[4];
    const size_t count = SplitFields(line, fields);
    TKeyLogLine verdict;
    if (count == 0 || fields[0].front() == '#') {
        verdict.Kind = count == 0 ? TKeyLogLineKind::Blank : TKeyLogLineKind::Comment;
        return verdict;
    }
    const auto* label = std::find_if(std::begin(LabelNames), std::end(LabelNames),
                                     [&](const TLabelName& name) { return name.Name == fields[0]; });
    if (label == std::end(LabelNames) && IsUpdatedTrafficLabel(fields[0]))
        label = &UpdatedTrafficSecret;
    else if (label == std::end(LabelNames))
        return Fault(TKeyLogFault::UnknownLabel);
    if (count != 3)
        return Fault(TKeyLogFault::FieldCount);
    return ReadFields(*label, fields[1], fields[2]);
}

const TSecret* TSessionSecrets::Find(TSecretLabel label) const
{
    const TSecret& secret = FSecrets[static_cast<size_t>(label)];
    return secret.Empty() ? nullptr : &secret;
}

bool TSessionSecrets::Keep(TSecretLabel label, TSecret secret)
{
    TSecret& held = FSecrets[static_cast<size_t>(label)];
    const bool replaced = !held.Empty();
    held = std::move(secret);
    return replaced;
}

TKeyLog::TKeyLog(size_t maxSessions) : FMaxSessions(std::max<size_t>(maxSessions, 1))
{
}

TKeyLog::~TKeyLog()
{
    WipeBytes(FLine.data(), FLine.size());
}

void TKeyLog::Take(std::string_view text)
{
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            Gather(text);
            return;
        }
        // A line wholly in the piece is read where it lies; only a line cut by the piece's
        // end is gathered.
        if (FLineSize == 0 && !FLineTooLong) {
            ReadLine(text.substr(0, end));
        } else {
            Gather(text.substr(0, end));
            EndLine();
        }
        text.remove_prefix(end + 1);
    }
}

void TKeyLog::Finish()
{
    if (FLineSize > 0 || FLineTooLong)
        EndLine();
}

void TKeyLog::Restart()
{
    WipeBytes(FLine.data(), FLine.size());
    FLineSize = 0;
    FLineTooLong = false;
    ++FCounts.Restarts;
}

const TSessionSecrets* TKeyLog::Find(const TClientRandom& random) const
{
    const auto found = FSessions.find(random);
    return found == FSessions.end() ? nullptr : &found->second;
}

void TKeyLog::ReadLine(std::string_view text)
{
    TKeyLogLine line = ReadKeyLogLine(text);
    switch (line.Kind) {
    case TKeyLogLineKind::Secret: Keep(line); break;
    case TKeyLogLineKind::PreMaster: KeepPreMaster(line); break;
    case TKeyLogLineKind::Comment: ++FCounts.Comments; break;
    case TKeyLogLineKind::Blank: ++FCounts.Blank; break;
    case TKeyLogLineKind::Unused: ++FCounts.Unused; break;
    case TKeyLogLineKind::Bad: ++FCounts.Bad; break;
    }
}

void TKeyLog::Keep(TKeyLogLine& line)
{
    auto found = FSessions.find(line.Random);
    if (found == FSessions.end()) {
        while (FSessions.size() >= FMaxSessions) {
            FSessions.erase(FOrder.front());
            FOrder.pop_front();
            ++FCounts.Dropped;
        }
        found = FSessions.try_emplace(line.Random).first;
        FOrder.push_back(line.Random);
    }
    ++FCounts.Secrets;
    if (found->second.Keep(line.Label, std::move(line.Secret)))
        ++FCounts.Replaced;
}

const TSecret* TKeyLog::FindPreMaster(const TEncryptedPreMasterPrefix& prefix) const
{
    const auto found = FPreMasters.find(prefix);
    return found == FPreMasters.end() ? nullptr : &found->second;
}

void TKeyLog::KeepPreMaster(TKeyLogLine& line)
{
    auto found = FPreMasters.find(line.EncryptedPreMaster);
    if (found == FPreMasters.end()) {
        while (FPreMasters.size() >= FMaxSessions) {
            FPreMasters.erase(FPreMasterOrder.front());
            FPreMasterOrder.pop_front();
            ++FCounts.Dropped;
        }
        found = FPreMasters.try_emplace(line.EncryptedPreMaster).first;
        FPreMasterOrder.push_back(line.EncryptedPreMaster);
    } else {
        ++FCounts.Replaced;
    }
    ++FCounts.Secrets;
    found->second = std::move(line.Secret);
}

void TKeyLog::Gather(std::string_view part)
{
    if (FLineTooLong)
        return;
    if (part.size() > FLine.size() - FLineSize) {
        WipeBytes(FLine.data(), FLine.size());
        FLineSize = 0;
        FLineTooLong = true;
        return;
    }
    std::memcpy(FLine.data() + FLineSize, part.data(), part.size());
    FLineSize += part.size();
}

void TKeyLog::EndLine()
{
    if (FLineTooLong)
        ++FCounts.Bad;
    else
        ReadLine(std::string_view(FLine.data(), FLineSize));
    WipeBytes(FLine.data(), FLine.size());
    FLineSize = 0;
    FLineTooLong = false;
}
