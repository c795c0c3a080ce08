#include "tls/CbcRecordOpener.h"

#include <algorithm>
#include <array>

#include "platform/Wipe.h"

namespace {

constexpr size_t MaxMacBytes = 48;

// seq_num | type | version | length, the MAC's header (RFC 5246 6.2.3.1).
std::array<uint8_t, 13> MacHeader(uint64_t sequence, const TRecord& record, size_t length)
{
    std::array<uint8_t, 13> header{};
    for (size_t i = 0; i < 8; ++i)
        header[i] = static_cast<uint8_t>(sequence >> (8 * (7 - i)));
    header[8] = record.Type;
    header[9] = static_cast<uint8_t>(record.Version >> 8);
    header[10] = static_cast<uint8_t>(record.Version);
    header[11] = static_cast<uint8_t>(length >> 8);
    header[12] = static_cast<uint8_t>(length);
    return header;
}

// The MAC of the parts after the header equals expected. A passive reader gives no oracle to
// anyone, but the comparison does not stop early all the same.
TCryptoResult CheckMac(const TCipherSuite& suite, const TTrafficKeys& keys, const std::array<uint8_t, 13>& header,
                       std::span<const uint8_t> covered, const uint8_t* expected)
{
    std::array<uint8_t, MaxMacBytes> mac{};
    const size_t macBytes = MacBytes(suite.Mac);
    TCryptoResult result = Hmac(suite.Mac, {keys.MacKey.Data(), keys.MacKey.Size()}, {header, covered},
                                {mac.data(), macBytes});
    if (result == TCryptoResult::Ok) {
        uint8_t differs = 0;
        for (size_t i = 0; i < macBytes; ++i)
            differs |= static_cast<uint8_t>(mac[i] ^ expected[i]);
        result = differs == 0 ? TCryptoResult::Ok : TCryptoResult::NotAuthentic;
    }
    WipeBytes(mac.data(), mac.size());
    return result;
}

// The length of the content before the padding (padding_length + 1 bytes, each of the value
// padding_length), or -1 when the padding is not of that form or leaves no room for before.
long long UnpaddedLength(const std::vector<uint8_t>& plain, size_t before)
{
    const size_t padding = static_cast<size_t>(plain.back()) + 1;
    if (padding + before > plain.size())
        return -1;
    uint8_t differs = 0;
    for (size_t i = plain.size() - padding; i < plain.size(); ++i)
        differs |= static_cast<uint8_t>(plain[i] ^ plain.back());
    return differs == 0 ? static_cast<long long>(plain.size() - padding) : -1;
}

TCbcOpening Refused(std::vector<uint8_t>& plain, TCryptoResult result)
{
    WipeBytes(plain.data(), plain.size());
    return {result, 0};
}

} // namespace

TCbcOpening OpenCbcRecord(const TCipherSuite& suite, const TTrafficKeys& keys, bool encryptThenMac,
                          uint64_t sequence, const TRecord& record, std::vector<uint8_t>& plain)
{
    const size_t macBytes = MacBytes(suite.Mac);
    const uint8_t* iv = record.Data;
    // The IV, at least one block, and with encrypt_then_mac the MAC after them.
    const size_t outside = CipherBlockBytes + (encryptThenMac ? macBytes : 0);
    if (record.Length < outside + CipherBlockBytes) {
        plain.clear();
        return {TCryptoResult::BadInput, 0};
    }
    // Not whole blocks is as bad a record MAC as any (RFC 5246 6.2.3.2): a record made with
    // the other MAC order reads so.
    if ((record.Length - outside) % CipherBlockBytes != 0) {
        plain.clear();
        return {TCryptoResult::NotAuthentic, 0};
    }
    const std::span<const uint8_t> ciphertext(record.Data + CipherBlockBytes, record.Length - outside);
    if (encryptThenMac) {
        // The MAC covers the IV and the ciphertext, and is checked before any decryption.
        const size_t covered = record.Length - macBytes;
        const TCryptoResult mac = CheckMac(suite, keys, MacHeader(sequence, record, covered),
                                           {record.Data, covered}, record.Data + covered);
        if (mac != TCryptoResult::Ok)
            return Refused(plain, mac);
    }
    plain.resize(ciphertext.size());
    const TCryptoResult decrypted =
        CbcDecrypt(suite.BlockCipher, {keys.Key.Data(), keys.Key.Size()},
                   std::span<const uint8_t, CipherBlockBytes>(iv, CipherBlockBytes), ciphertext, plain);
    if (decrypted != TCryptoResult::Ok)
        return Refused(plain, decrypted);
    const long long content = UnpaddedLength(plain, encryptThenMac ? 0 : macBytes);
    if (content < 0)
        return Refused(plain, TCryptoResult::NotAuthentic);
    if (encryptThenMac)
        return {TCryptoResult::Ok, static_cast<uint32_t>(content)};
    const size_t length = static_cast<size_t>(content) - macBytes;
    const TCryptoResult mac =
        CheckMac(suite, keys, MacHeader(sequence, record, length), {plain.data(), length}, plain.data() + length);
    if (mac != TCryptoResult::Ok)
        return Refused(plain, mac);
    return {TCryptoResult::Ok, static_cast<uint32_t>(length)};
}
