#include "tls/RecordCipher.h"

#include "tls/CbcRecordOpener.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// TLS 1.3 records carry at most 256 bytes of expansion (RFC 8446 5.2), TLS 1.2 2048.
constexpr uint32_t MaxTls13Expansion = 256;
constexpr uint8_t DummyChangeCipherSpec = 1;

TRecordFault FaultOf(TCryptoResult result)
{
    switch (result) {
    case TCryptoResult::Ok:
        return TRecordFault::None;
    case TCryptoResult::NotAuthentic:
        return TRecordFault::NotAuthentic;
    case TCryptoResult::NotAvailable:
        return TRecordFault::NotAvailable;
    default:
        return TRecordFault::CryptoFailed;
    }
}

void PutBigEndian(uint64_t value, uint8_t* out, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

TOpenedRecord Failure(TRecordFault fault)
{
    return {fault, 0, nullptr, 0};
}

} // namespace

TRecordCipher::TRecordCipher(const TCipherSuite& suite, TTrafficKeys keys, bool encryptThenMac)
    : FSuite(&suite), FKeys(std::move(keys)), FEncryptThenMac(encryptThenMac)
{
}

void TRecordCipher::Rekey(TTrafficKeys keys)
{
    FKeys = std::move(keys);
    FSequence = 0;
}

void TRecordCipher::Rekey(const TCipherSuite& suite, TTrafficKeys keys, bool encryptThenMac)
{
    FSuite = &suite;
    FEncryptThenMac = encryptThenMac;
    Rekey(std::move(keys));
}

TOpenedRecord TRecordCipher::Open(const TRecord& record)
{
    if (FSuite->Version == Tls13)
        return OpenTls13(record);
    return FSuite->Protection == TRecordProtection::CbcHmac ? OpenCbc(record) : OpenTls12(record);
}

TOpenedRecord TRecordCipher::TryOpen(const TRecord& record)
{
    const uint64_t sequence = FSequence;
    const TOpenedRecord opened = Open(record);
    if (opened.Fault == TRecordFault::NotAuthentic)
        FSequence = sequence;
    return opened;
}

TOpenedRecord TRecordCipher::OpenCbc(const TRecord& record)
{
    const uint64_t sequence = FSequence++;
    if (FKeys.Key.Size() != BlockCipherKeyBytes(FSuite->BlockCipher) || FKeys.MacKey.Size() != MacBytes(FSuite->Mac))
        return Failure(TRecordFault::NoKeys);
    // At most 2048 bytes of IV, MAC and padding over the plaintext (RFC 5246 6.2.3).
    if (record.Length > MaxPlaintextBytes + 2048)
        return Failure(TRecordFault::TooLong);
    const TCbcOpening opening = OpenCbcRecord(*FSuite, FKeys, FEncryptThenMac, sequence, record, FPlain);
    if (opening.Result == TCryptoResult::BadInput)
        return Failure(TRecordFault::TooShort);
    if (opening.Result != TCryptoResult::Ok)
        return Failure(FaultOf(opening.Result));
    if (opening.Length > MaxPlaintextBytes)
        return Failure(TRecordFault::TooLong);
    return {TRecordFault::None, record.Type, FPlain.data(), opening.Length};
}

TOpenedRecord TRecordCipher::OpenTls13(const TRecord& record)
{
    if (record.Type == static_cast<uint8_t>(TContentType::ChangeCipherSpec) && record.Length == 1 &&
        record.Data[0] == DummyChangeCipherSpec)
        return {TRecordFault::None, record.Type, record.Data, record.Length};
    if (record.Type != static_cast<uint8_t>(TContentType::ApplicationData))
        return Failure(TRecordFault::Unprotected);
    // The record is counted from here on, whatever becomes of it.
    if (record.Length < AeadTagBytes + 1) {
        ++FSequence;
        return Failure(TRecordFault::TooShort);
    }
    if (record.Length > MaxPlaintextBytes + MaxTls13Expansion) {
        ++FSequence;
        return Failure(TRecordFault::TooLong);
    }
    const uint8_t header[TRecordReader::HeaderBytes] = {
        record.Type, static_cast<uint8_t>(record.Version >> 8), static_cast<uint8_t>(record.Version),
        static_cast<uint8_t>(record.Length >> 8), static_cast<uint8_t>(record.Length)};
    const TRecordFault fault = Decrypt(header, {record.Data, record.Length});
    if (fault != TRecordFault::None)
        return Failure(fault);
    // TLSInnerPlaintext: content, the content type, then zeros.
    size_t end = FPlain.size();
    while (end > 0 && FPlain[end - 1] == 0)
        --end;
    if (end == 0)
        return Failure(TRecordFault::NoContentType);
    if (end - 1 > MaxPlaintextBytes)
        return Failure(TRecordFault::TooLong);
    return {TRecordFault::None, FPlain[end - 1], FPlain.data(), static_cast<uint32_t>(end - 1)};
}

TOpenedRecord TRecordCipher::OpenTls12(const TRecord& record)
{
    const uint32_t overhead = FSuite->ExplicitNonceBytes + AeadTagBytes;
    if (record.Length < overhead || record.Length - overhead > MaxPlaintextBytes) {
        ++FSequence;
        return Failure(record.Length < overhead ? TRecordFault::TooShort : TRecordFault::TooLong);
    }
    // seq_num | type | version | length of the plaintext (RFC 5246 6.2.3.3).
    const uint32_t plainBytes = record.Length - overhead;
    uint8_t aad[13];
    PutBigEndian(FSequence, aad, 8);
    aad[8] = record.Type;
    PutBigEndian(record.Version, aad + 9, 2);
    PutBigEndian(plainBytes, aad + 11, 2);
    const uint8_t* explicitNonce = FSuite->ExplicitNonceBytes ? record.Data : nullptr;
    const TRecordFault fault = Decrypt(
        aad, {record.Data + FSuite->ExplicitNonceBytes, record.Length - FSuite->ExplicitNonceBytes}, explicitNonce);
    if (fault != TRecordFault::None)
        return Failure(fault);
    return {TRecordFault::None, record.Type, FPlain.data(), plainBytes};
}

TRecordFault TRecordCipher::Decrypt(std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                                    const uint8_t* explicitNonce)
{
    // The nonce is made of the IV, key material: it is wiped after use.
    const uint64_t sequence = FSequence++;
    if (FKeys.Iv.Size() != FSuite->FixedIvBytes || FKeys.Key.Size() != AeadKeyBytes(FSuite->Aead))
        return TRecordFault::NoKeys;
    std::array<uint8_t, AeadNonceBytes> nonce{};
    std::copy(FKeys.Iv.Data(), FKeys.Iv.Data() + FKeys.Iv.Size(), nonce.begin());
    if (explicitNonce) {
        std::copy(explicitNonce, explicitNonce + FSuite->ExplicitNonceBytes, nonce.begin() + FKeys.Iv.Size());
    } else {
        uint8_t counter[8];
        PutBigEndian(sequence, counter, sizeof counter);
        for (size_t i = 0; i < sizeof counter; ++i)
            nonce[AeadNonceBytes - sizeof counter + i] ^= counter[i];
    }
    FPlain.resize(sealed.size() - AeadTagBytes);
    const TCryptoResult result =
        AeadOpen(FSuite->Aead, {FKeys.Key.Data(), FKeys.Key.Size()}, nonce, aad, sealed, FPlain);
    WipeBytes(nonce.data(), nonce.size());
    return FaultOf(result);
}
