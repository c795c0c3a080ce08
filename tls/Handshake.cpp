#include "tls/Handshake.h"

#include <algorithm>

#include "tls/ByteReader.h"

namespace {

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest" (RFC 8446 4.1.3).
constexpr THelloRandom RetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr size_t MaxSessionIdBytes = 32;

std::string CheckMessageHeader(const uint8_t* header, uint32_t& bodyLength)
{
    bodyLength = uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
    return {};
}

THelloError Fault(THelloFault fault, const char* field)
{
    return THelloError{fault, field};
}

// What holds a field was read to its end: bytes left over are a fault of that field.
THelloError Ends(const TByteReader& in, const char* field)
{
    return in.Empty() ? THelloError{} : Fault(THelloFault::Overlong, field);
}

THelloError ReadFixedStart(TByteReader& in, uint16_t& version, THelloRandom& random,
                           std::vector<uint8_t>& sessionId)
{
    const uint8_t* bytes = nullptr;
    if (!in.U16(version))
        return Fault(THelloFault::Truncated, "legacy_version");
    if (!in.Bytes(random.size(), bytes))
        return Fault(THelloFault::Truncated, "random");
    std::copy_n(bytes, random.size(), random.begin());
    TByteReader id;
    if (!in.Vector8(id))
        return Fault(THelloFault::Truncated, "legacy_session_id");
    if (id.Left() > MaxSessionIdBytes)
        return Fault(THelloFault::BadValue, "legacy_session_id");
    sessionId.assign(id.Data(), id.Data() + id.Left());
    return {};
}

// A list of 16-bit values: at least one, and a whole number of them.
bool ReadWords(TByteReader list, std::vector<uint16_t>& words)
{
    if (list.Empty() || list.Left() % 2 != 0)
        return false;
    for (uint16_t word = 0; list.U16(word);)
        words.push_back(word);
    return true;
}

THelloError ReadServerName(TByteReader data, std::string& name)
{
    TByteReader list;
    if (!data.Vector16(list))
        return Fault(THelloFault::Truncated, "server_name");
    if (!data.Empty() || list.Empty())
        return Fault(data.Empty() ? THelloFault::BadValue : THelloFault::Overlong, "server_name");
    while (!list.Empty()) {
        uint8_t type = 0;
        TByteReader host;
        if (!list.U8(type) || !list.Vector16(host))
            return Fault(THelloFault::Truncated, "server_name");
        if (type != 0)
            continue;
        if (host.Empty() || !name.empty())
            return Fault(THelloFault::BadValue, "server_name");
        name.assign(reinterpret_cast<const char*>(host.Data()), host.Left());
    }
    return {};
}

THelloError ReadProtocols(TByteReader data, std::vector<std::string>& protocols)
{
    const char* field = "application_layer_protocol_negotiation";
    TByteReader list;
    if (!data.Vector16(list))
        return Fault(THelloFault::Truncated, field);
    if (!data.Empty())
        return Fault(THelloFault::Overlong, field);
    if (list.Empty())
        return Fault(THelloFault::BadValue, field);
    while (!list.Empty()) {
        TByteReader name;
        if (!list.Vector8(name))
            return Fault(THelloFault::Truncated, field);
        if (name.Empty())
            return Fault(THelloFault::BadValue, field);
        protocols.emplace_back(reinterpret_cast<const char*>(name.Data()), name.Left());
    }
    return {};
}

// The offered identities and their binders; the identities are counted.
THelloError ReadOfferedPsk(TByteReader data, uint32_t& identities)
{
    const char* field = "pre_shared_key";
    TByteReader ids;
    TByteReader binders;
    if (!data.Vector16(ids) || !data.Vector16(binders))
        return Fault(THelloFault::Truncated, field);
    if (ids.Empty() || binders.Empty())
        return Fault(THelloFault::BadValue, field);
    for (; !ids.Empty(); ++identities) {
        TByteReader identity;
        uint32_t age = 0;
        if (!ids.Vector16(identity) || !ids.U32(age))
            return Fault(THelloFault::Truncated, field);
        if (identity.Empty())
            return Fault(THelloFault::BadValue, field);
    }
    uint32_t count = 0;
    for (; !binders.Empty(); ++count) {
        TByteReader binder;
        if (!binders.Vector8(binder))
            return Fault(THelloFault::Truncated, field);
        if (binder.Left() < 32)
            return Fault(THelloFault::BadValue, field);
    }
    if (count != identities)
        return Fault(THelloFault::BadValue, field);
    return Ends(data, field);
}

// An extension that is there or not and carries nothing.
THelloError ReadFlag(const TByteReader& data, bool& flag, const char* field)
{
    flag = true;
    return Ends(data, field);
}

THelloError ReadClientExtension(uint16_t type, const TByteReader& data, TClientHello& hello)
{
    switch (static_cast<TExtension>(type)) {
    case TExtension::ServerName: return ReadServerName(data, hello.ServerName);
    case TExtension::Alpn: return ReadProtocols(data, hello.Alpn);
    case TExtension::SupportedVersions: {
        TByteReader contents = data;
        TByteReader list;
        if (!contents.Vector8(list))
            return Fault(THelloFault::Truncated, "supported_versions");
        if (!ReadWords(list, hello.SupportedVersions))
            return Fault(THelloFault::BadValue, "supported_versions");
        return Ends(contents, "supported_versions");
    }
    case TExtension::PreSharedKey: return ReadOfferedPsk(data, hello.PskIdentities);
    case TExtension::EarlyData: return ReadFlag(data, hello.EarlyData, "early_data");
    case TExtension::EncryptThenMac: return ReadFlag(data, hello.EncryptThenMac, "encrypt_then_mac");
    case TExtension::ExtendedMasterSecret:
        return ReadFlag(data, hello.ExtendedMasterSecret, "extended_master_secret");
    default: return {};
    }
}

// A 16-bit value that is all the extension holds.
THelloError ReadWordExtension(TByteReader data, uint16_t& value, const char* field)
{
    if (!data.U16(value))
        return Fault(THelloFault::Truncated, field);
    return Ends(data, field);
}

// The server's answer to the client's protocols: exactly one of them.
THelloError ReadChosenProtocol(const TByteReader& data, std::string& protocol)
{
    std::vector<std::string> chosen;
    THelloError error = ReadProtocols(data, chosen);
    if (error.Ok() && chosen.size() != 1)
        error = Fault(THelloFault::BadValue, "application_layer_protocol_negotiation");
    if (error.Ok())
        protocol = chosen.front();
    return error;
}

THelloError ReadServerExtension(uint16_t type, const TByteReader& data, TServerHello& hello)
{
    switch (static_cast<TExtension>(type)) {
    case TExtension::SupportedVersions:
        return ReadWordExtension(data, hello.SelectedVersion, "supported_versions");
    case TExtension::Alpn: return ReadChosenProtocol(data, hello.Alpn);
    case TExtension::PreSharedKey:
        hello.PskSelected = true;
        return ReadWordExtension(data, hello.SelectedIdentity, "pre_shared_key");
    case TExtension::EncryptThenMac: return ReadFlag(data, hello.EncryptThenMac, "encrypt_then_mac");
    case TExtension::ExtendedMasterSecret:
        return ReadFlag(data, hello.ExtendedMasterSecret, "extended_master_secret");
    default: return {};
    }
}

// The extensions block, which ends the hello. A hello may have none (before TLS 1.3); an
// extension may come once; each is read by readOne.
template <class THello, class TReadOne>
THelloError ReadExtensions(TByteReader& in, THello& hello, TReadOne readOne)
{
    if (in.Empty())
        return {};
    TByteReader list;
    if (!in.Vector16(list))
        return Fault(THelloFault::Truncated, "extensions");
    if (!in.Empty())
        return Fault(THelloFault::Overlong, "extensions");
    while (!list.Empty()) {
        uint16_t type = 0;
        TByteReader data;
        if (!list.U16(type) || !list.Vector16(data))
            return Fault(THelloFault::Truncated, "extensions");
        if (hello.Has(static_cast<TExtension>(type)))
            return Fault(THelloFault::BadValue, "extensions");
        hello.Extensions.push_back(type);
        if (const THelloError error = readOne(type, data, hello); !error.Ok())
            return error;
    }
    return {};
}

THelloError ReadEncryptedExtension(uint16_t type, const TByteReader& data, TEncryptedExtensions& extensions)
{
    return static_cast<TExtension>(type) == TExtension::Alpn ? ReadChosenProtocol(data, extensions.Alpn)
                                                              : THelloError{};
}

bool HasType(const std::vector<uint16_t>& extensions, TExtension type)
{
    return std::find(extensions.begin(), extensions.end(), static_cast<uint16_t>(type)) != extensions.end();
}

} // namespace

void THandshakeFramer::Take(const uint8_t* data, uint64_t length, const TMessageEvent& onMessage)
{
    FFramer.Take(data, length, CheckMessageHeader,
                 [&](const uint8_t* header, const uint8_t* body, uint32_t size) { onMessage(header[0], body, size); });
}

bool TClientHello::Has(TExtension type) const
{
    return HasType(Extensions, type);
}

bool TServerHello::Has(TExtension type) const
{
    return HasType(Extensions, type);
}

bool TEncryptedExtensions::Has(TExtension type) const
{
    return HasType(Extensions, type);
}

THelloError ReadClientHello(const uint8_t* body, uint32_t length, TClientHello& hello)
{
    hello = TClientHello{};
    TByteReader in(body, length);
    if (const THelloError error = ReadFixedStart(in, hello.LegacyVersion, hello.Random, hello.SessionId); !error.Ok())
        return error;
    TByteReader suites;
    if (!in.Vector16(suites))
        return Fault(THelloFault::Truncated, "cipher_suites");
    if (!ReadWords(suites, hello.CipherSuites))
        return Fault(THelloFault::BadValue, "cipher_suites");
    TByteReader methods;
    if (!in.Vector8(methods))
        return Fault(THelloFault::Truncated, "legacy_compression_methods");
    if (methods.Empty())
        return Fault(THelloFault::BadValue, "legacy_compression_methods");
    hello.CompressionMethods.assign(methods.Data(), methods.Data() + methods.Left());
    if (const THelloError error = ReadExtensions(in, hello, ReadClientExtension); !error.Ok())
        return error;
    // The binders of pre_shared_key cover the hello up to them: it must come last.
    if (hello.Has(TExtension::PreSharedKey) && hello.Extensions.back() != static_cast<uint16_t>(TExtension::PreSharedKey))
        return Fault(THelloFault::BadValue, "pre_shared_key");
    return {};
}

THelloError ReadServerHello(const uint8_t* body, uint32_t length, TServerHello& hello)
{
    hello = TServerHello{};
    TByteReader in(body, length);
    if (const THelloError error = ReadFixedStart(in, hello.LegacyVersion, hello.Random, hello.SessionId); !error.Ok())
        return error;
    hello.HelloRetryRequest = hello.Random == RetryRandom;
    if (!in.U16(hello.CipherSuite))
        return Fault(THelloFault::Truncated, "cipher_suite");
    if (!in.U8(hello.CompressionMethod))
        return Fault(THelloFault::Truncated, "legacy_compression_method");
    return ReadExtensions(in, hello, ReadServerExtension);
}

THelloError ReadEncryptedExtensions(const uint8_t* body, uint32_t length, TEncryptedExtensions& extensions)
{
    extensions = TEncryptedExtensions{};
    TByteReader in(body, length);
    if (in.Empty())
        return Fault(THelloFault::Truncated, "extensions");
    return ReadExtensions(in, extensions, ReadEncryptedExtension);
}
