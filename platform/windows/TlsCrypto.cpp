#include "platform/TlsCrypto.h"

#include <algorithm>
#include <array>
#include <climits>
#include <initializer_list>

#include "platform/Wipe.h"
#include "platform/windows/WinSystem.h"
#include <bcrypt.h>

// BCrypt has HMAC and AES-GCM but no ChaCha20-Poly1305 before the newest systems, and none
// in Wine: the derivations are built here on HMAC, and ChaCha20 is reported not available.
namespace {

// STATUS_AUTH_TAG_MISMATCH, from ntstatus.h, which windows.h does not bring.
constexpr NTSTATUS AuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);
constexpr size_t MaxDigestBytes = 48;

using TParts = TCryptoParts;

class TAlgorithm {
public:
    TAlgorithm(const wchar_t* name, ULONG flags)
    {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&FHandle, name, nullptr, flags)))
            FHandle = nullptr;
    }
    TAlgorithm(const TAlgorithm&) = delete;
    TAlgorithm& operator=(const TAlgorithm&) = delete;
    ~TAlgorithm()
    {
        if (FHandle)
            ::BCryptCloseAlgorithmProvider(FHandle, 0);
    }
    BCRYPT_ALG_HANDLE Handle() const { return FHandle; }

private:
    BCRYPT_ALG_HANDLE FHandle = nullptr;
};

constexpr TTlsMac MacOf(TTlsHash hash)
{
    return hash == TTlsHash::Sha384 ? TTlsMac::Sha384 : TTlsMac::Sha256;
}

const wchar_t* HashAlgorithm(TTlsMac mac)
{
    return mac == TTlsMac::Sha1     ? BCRYPT_SHA1_ALGORITHM
           : mac == TTlsMac::Sha256 ? BCRYPT_SHA256_ALGORITHM
                                    : BCRYPT_SHA384_ALGORITHM;
}

// HMAC with one key (or, made plain, a hash without one) over the parts joined; the digest
// goes to out (MacBytes long).
class THmac {
public:
    explicit THmac(TTlsMac mac, bool keyed = true)
        : FMac(mac), FAlgorithm(HashAlgorithm(mac), keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)
    {
    }
    explicit THmac(TTlsHash hash) : THmac(MacOf(hash)) {}
    bool Ok() const { return FAlgorithm.Handle() != nullptr; }

    bool Mac(std::span<const uint8_t> key, TParts parts, uint8_t* out) const
    {
        BCRYPT_HASH_HANDLE hash = nullptr;
        // BCrypt takes no key of no bytes for a plain hash, but a null pointer.
        if (!BCRYPT_SUCCESS(::BCryptCreateHash(FAlgorithm.Handle(), &hash, nullptr, 0,
                                               key.empty() ? nullptr : const_cast<PUCHAR>(key.data()),
                                               static_cast<ULONG>(key.size()), 0)))
            return false;
        bool ok = true;
        for (std::span<const uint8_t> part : parts)
            ok = ok && (part.empty() || BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(part.data()),
                                                                        static_cast<ULONG>(part.size()), 0)));
        ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, out, static_cast<ULONG>(MacBytes(FMac)), 0));
        ::BCryptDestroyHash(hash);
        return ok;
    }

private:
    TTlsMac FMac;
    TAlgorithm FAlgorithm;
};

// Fills out with blocks, each made by next(block) into a digest-sized buffer that is wiped
// after; next returns false when the HMAC failed.
template <typename TNext> TCryptoResult FillBlocks(TTlsHash hash, std::span<uint8_t> out, TNext next)
{
    const size_t digestBytes = HashBytes(hash);
    std::array<uint8_t, MaxDigestBytes> block{};
    bool ok = true;
    for (size_t at = 0, index = 1; ok && at < out.size(); at += digestBytes, ++index) {
        ok = next(index, block.data());
        const size_t take = out.size() - at < digestBytes ? out.size() - at : digestBytes;
        std::copy(block.begin(), block.begin() + take, out.begin() + at);
    }
    WipeBytes(block.data(), block.size());
    if (!ok)
        WipeBytes(out.data(), out.size());
    return ok ? TCryptoResult::Ok : TCryptoResult::Failed;
}

TCryptoResult OpenGcm(std::span<const uint8_t> key, std::span<const uint8_t, AeadNonceBytes> nonce,
                      std::span<const uint8_t> aad, std::span<const uint8_t> sealed, std::span<uint8_t> plain)
{
    TAlgorithm aes(BCRYPT_AES_ALGORITHM, 0);
    if (!aes.Handle() ||
        !BCRYPT_SUCCESS(::BCryptSetProperty(aes.Handle(), BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0)))
        return TCryptoResult::NotAvailable;
    // The key object is the system's own, destroyed (and cleared) with its handle.
    BCRYPT_KEY_HANDLE keyHandle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(
            aes.Handle(), &keyHandle, nullptr, 0, const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0)))
        return TCryptoResult::Failed;
    const size_t cipherBytes = sealed.size() - AeadTagBytes;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = const_cast<PUCHAR>(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = const_cast<PUCHAR>(sealed.data() + cipherBytes);
    info.cbTag = static_cast<ULONG>(AeadTagBytes);
    // BCrypt wants buffers even for no bytes.
    uint8_t none = 0;
    ULONG written = 0;
    const NTSTATUS status = ::BCryptDecrypt(
        keyHandle, cipherBytes ? const_cast<PUCHAR>(sealed.data()) : &none, static_cast<ULONG>(cipherBytes), &info,
        nullptr, 0, cipherBytes ? plain.data() : &none, static_cast<ULONG>(plain.size()), &written, 0);
    ::BCryptDestroyKey(keyHandle);
    if (status == AuthTagMismatch)
        return TCryptoResult::NotAuthentic;
    return BCRYPT_SUCCESS(status) && written == plain.size() ? TCryptoResult::Ok : TCryptoResult::Failed;
}

TCryptoResult DecryptCbc(std::span<const uint8_t> key, std::span<const uint8_t, CipherBlockBytes> iv,
                         std::span<const uint8_t> ciphertext, std::span<uint8_t> plain)
{
    TAlgorithm aes(BCRYPT_AES_ALGORITHM, 0);
    if (!aes.Handle() ||
        !BCRYPT_SUCCESS(::BCryptSetProperty(aes.Handle(), BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                                            sizeof(BCRYPT_CHAIN_MODE_CBC), 0)))
        return TCryptoResult::NotAvailable;
    BCRYPT_KEY_HANDLE keyHandle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(
            aes.Handle(), &keyHandle, nullptr, 0, const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0)))
        return TCryptoResult::Failed;
    // BCrypt writes the last block into the IV it is given: a copy of the record's.
    std::array<uint8_t, CipherBlockBytes> chain{};
    std::copy(iv.begin(), iv.end(), chain.begin());
    ULONG written = 0;
    // Flags 0: no padding removed, TLS padding is checked with the MAC.
    const NTSTATUS status = ::BCryptDecrypt(keyHandle, const_cast<PUCHAR>(ciphertext.data()),
                                            static_cast<ULONG>(ciphertext.size()), nullptr, chain.data(),
                                            static_cast<ULONG>(chain.size()), plain.data(),
                                            static_cast<ULONG>(plain.size()), &written, 0);
    ::BCryptDestroyKey(keyHandle);
    return BCRYPT_SUCCESS(status) && written == plain.size() ? TCryptoResult::Ok : TCryptoResult::Failed;
}

} // namespace

bool AeadAvailable(TTlsAead aead)
{
    return aead != TTlsAead::ChaCha20Poly1305;
}

TCryptoResult HkdfExpand(TTlsHash hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                         std::span<uint8_t> out)
{
    if (out.size() > 255 * HashBytes(hash))
        return TCryptoResult::BadInput;
    const THmac hmac(hash);
    if (!hmac.Ok())
        return TCryptoResult::NotAvailable;
    // T(i) = HMAC(prk, T(i-1) | info | i), T(0) empty (RFC 5869 2.3).
    std::array<uint8_t, MaxDigestBytes> previous{};
    size_t previousBytes = 0;
    const TCryptoResult result = FillBlocks(hash, out, [&](size_t index, uint8_t* block) {
        const uint8_t counter = static_cast<uint8_t>(index);
        const bool ok = hmac.Mac(prk, {{previous.data(), previousBytes}, info, {&counter, 1}}, block);
        previousBytes = HashBytes(hash);
        std::copy(block, block + previousBytes, previous.begin());
        return ok;
    });
    WipeBytes(previous.data(), previous.size());
    return result;
}

TCryptoResult Tls12Prf(TTlsHash hash, std::span<const uint8_t> secret, std::string_view label,
                       std::span<const uint8_t> seed, std::span<uint8_t> out)
{
    const THmac hmac(hash);
    if (!hmac.Ok())
        return TCryptoResult::NotAvailable;
    // P_hash: A(0) = label | seed, A(i) = HMAC(secret, A(i-1)); block i = HMAC(secret, A(i) | label | seed).
    const std::span<const uint8_t> labelBytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
    const size_t digestBytes = HashBytes(hash);
    std::array<uint8_t, MaxDigestBytes> a{};
    bool first = true;
    const TCryptoResult result = FillBlocks(hash, out, [&](size_t, uint8_t* block) {
        const bool ok = first ? hmac.Mac(secret, {labelBytes, seed}, a.data())
                              : hmac.Mac(secret, {{a.data(), digestBytes}}, a.data());
        first = false;
        return ok && hmac.Mac(secret, {{a.data(), digestBytes}, labelBytes, seed}, block);
    });
    WipeBytes(a.data(), a.size());
    return result;
}

TCryptoResult AeadOpen(TTlsAead aead, std::span<const uint8_t> key, std::span<const uint8_t, AeadNonceBytes> nonce,
                       std::span<const uint8_t> aad, std::span<const uint8_t> sealed, std::span<uint8_t> plain)
{
    if (key.size() != AeadKeyBytes(aead) || sealed.size() < AeadTagBytes ||
        plain.size() != sealed.size() - AeadTagBytes || sealed.size() > ULONG_MAX || aad.size() > ULONG_MAX)
        return TCryptoResult::BadInput;
    const TCryptoResult result =
        AeadAvailable(aead) ? OpenGcm(key, nonce, aad, sealed, plain) : TCryptoResult::NotAvailable;
    if (result != TCryptoResult::Ok)
        WipeBytes(plain.data(), plain.size());
    return result;
}

TCryptoResult CbcDecrypt(TTlsBlockCipher cipher, std::span<const uint8_t> key,
                         std::span<const uint8_t, CipherBlockBytes> iv, std::span<const uint8_t> ciphertext,
                         std::span<uint8_t> plain)
{
    if (key.size() != BlockCipherKeyBytes(cipher) || ciphertext.size() % CipherBlockBytes != 0 ||
        plain.size() != ciphertext.size() || ciphertext.size() > ULONG_MAX)
        return TCryptoResult::BadInput;
    if (ciphertext.empty())
        return TCryptoResult::Ok;
    const TCryptoResult result = DecryptCbc(key, iv, ciphertext, plain);
    if (result != TCryptoResult::Ok)
        WipeBytes(plain.data(), plain.size());
    return result;
}

TCryptoResult Hmac(TTlsMac mac, std::span<const uint8_t> key, TCryptoParts parts, std::span<uint8_t> out)
{
    if (out.size() != MacBytes(mac) || key.size() > ULONG_MAX)
        return TCryptoResult::BadInput;
    const THmac hmac(mac);
    if (!hmac.Ok())
        return TCryptoResult::NotAvailable;
    if (hmac.Mac(key, parts, out.data()))
        return TCryptoResult::Ok;
    WipeBytes(out.data(), out.size());
    return TCryptoResult::Failed;
}

TCryptoResult Digest(TTlsHash hash, TCryptoParts parts, std::span<uint8_t> out)
{
    if (out.size() != HashBytes(hash))
        return TCryptoResult::BadInput;
    const THmac plain(MacOf(hash), false);
    if (!plain.Ok())
        return TCryptoResult::NotAvailable;
    return plain.Mac({}, parts, out.data()) ? TCryptoResult::Ok : TCryptoResult::Failed;
}
