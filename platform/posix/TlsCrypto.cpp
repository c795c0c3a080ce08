#include "platform/TlsCrypto.h"

#include <climits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "platform/Wipe.h"

namespace {

const char* DigestName(TTlsHash hash)
{
    return hash == TTlsHash::Sha384 ? "SHA384" : "SHA256";
}

// OSSL_PARAM takes non-const pointers for what it only reads.
OSSL_PARAM Octets(const char* name, std::span<const uint8_t> bytes)
{
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.data()), bytes.size());
}

// Runs the KDF by name with the parameters (ended by OSSL_PARAM_END) into out.
TCryptoResult Derive(const char* kdfName, const OSSL_PARAM* params, std::span<uint8_t> out)
{
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, kdfName, nullptr), EVP_KDF_free);
    if (!kdf)
        return TCryptoResult::NotAvailable;
    // Freeing the context cleanses the key it was given.
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        WipeBytes(out.data(), out.size());
        return TCryptoResult::Failed;
    }
    return TCryptoResult::Ok;
}

const char* MacDigestName(TTlsMac mac)
{
    return mac == TTlsMac::Sha1 ? "SHA1" : mac == TTlsMac::Sha256 ? "SHA256" : "SHA384";
}

const EVP_CIPHER* Cipher(TTlsAead aead)
{
    switch (aead) {
    case TTlsAead::Aes128Gcm:
        return EVP_aes_128_gcm();
    case TTlsAead::Aes256Gcm:
        return EVP_aes_256_gcm();
    case TTlsAead::ChaCha20Poly1305:
        return EVP_chacha20_poly1305();
    }
    return nullptr;
}

// The decryption itself; AeadOpen checks the lengths and zeroes plain when this fails.
TCryptoResult Open(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                   std::span<const uint8_t, AeadNonceBytes> nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> sealed, std::span<uint8_t> plain)
{
    const size_t cipherBytes = sealed.size() - AeadTagBytes;
    int written = 0;
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(AeadNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
        return TCryptoResult::Failed;
    // An update with no output buffer takes additional data, so neither is made empty.
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)
        return TCryptoResult::Failed;
    if (cipherBytes > 0 &&
        EVP_DecryptUpdate(ctx, plain.data(), &written, sealed.data(), static_cast<int>(cipherBytes)) != 1)
        return TCryptoResult::Failed;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AeadTagBytes),
                            const_cast<uint8_t*>(sealed.data() + cipherBytes)) != 1)
        return TCryptoResult::Failed;
    uint8_t last[16];
    return EVP_DecryptFinal_ex(ctx, last, &written) == 1 ? TCryptoResult::Ok : TCryptoResult::NotAuthentic;
}

} // namespace

bool AeadAvailable(TTlsAead aead)
{
    return Cipher(aead) != nullptr;
}

TCryptoResult HkdfExpand(TTlsHash hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                         std::span<uint8_t> out)
{
    if (out.size() > 255 * HashBytes(hash))
        return TCryptoResult::BadInput;
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(DigestName(hash)), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        Octets(OSSL_KDF_PARAM_KEY, prk),
        Octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    return Derive("HKDF", params, out);
}

TCryptoResult Tls12Prf(TTlsHash hash, std::span<const uint8_t> secret, std::string_view label,
                       std::span<const uint8_t> seed, std::span<uint8_t> out)
{
    // The KDF joins its seed parameters in order: the label, then the seed.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(DigestName(hash)), 0),
        Octets(OSSL_KDF_PARAM_SECRET, secret),
        Octets(OSSL_KDF_PARAM_SEED, {reinterpret_cast<const uint8_t*>(label.data()), label.size()}),
        Octets(OSSL_KDF_PARAM_SEED, seed),
        OSSL_PARAM_construct_end(),
    };
    return Derive("TLS1-PRF", params, out);
}

TCryptoResult AeadOpen(TTlsAead aead, std::span<const uint8_t> key, std::span<const uint8_t, AeadNonceBytes> nonce,
                       std::span<const uint8_t> aad, std::span<const uint8_t> sealed, std::span<uint8_t> plain)
{
    if (key.size() != AeadKeyBytes(aead) || sealed.size() < AeadTagBytes ||
        plain.size() != sealed.size() - AeadTagBytes || sealed.size() > INT_MAX || aad.size() > INT_MAX)
        return TCryptoResult::BadInput;
    const EVP_CIPHER* cipher = Cipher(aead);
    if (!cipher)
        return TCryptoResult::NotAvailable;
    // Freeing the context cleanses its key schedule.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const TCryptoResult result = ctx ? Open(ctx.get(), cipher, key, nonce, aad, sealed, plain) : TCryptoResult::Failed;
    if (result != TCryptoResult::Ok)
        WipeBytes(plain.data(), plain.size());
    return result;
}

TCryptoResult CbcDecrypt(TTlsBlockCipher cipher, std::span<const uint8_t> key,
                         std::span<const uint8_t, CipherBlockBytes> iv, std::span<const uint8_t> ciphertext,
                         std::span<uint8_t> plain)
{
    if (key.size() != BlockCipherKeyBytes(cipher) || ciphertext.size() % CipherBlockBytes != 0 ||
        plain.size() != ciphertext.size() || ciphertext.size() > INT_MAX)
        return TCryptoResult::BadInput;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const EVP_CIPHER* evp = cipher == TTlsBlockCipher::Aes128Cbc ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    int written = 0;
    // No padding removed here: TLS padding is not PKCS#7, and is checked with the MAC.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), evp, nullptr, key.data(), iv.data()) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    (ciphertext.empty() || EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(),
                                                             static_cast<int>(ciphertext.size())) == 1) &&
                    static_cast<size_t>(written) == ciphertext.size();
    if (!ok)
        WipeBytes(plain.data(), plain.size());
    return ok ? TCryptoResult::Ok : TCryptoResult::Failed;
}

TCryptoResult Hmac(TTlsMac mac, std::span<const uint8_t> key, TCryptoParts parts, std::span<uint8_t> out)
{
    if (out.size() != MacBytes(mac))
        return TCryptoResult::BadInput;
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    if (!hmac)
        return TCryptoResult::NotAvailable;
    // Freeing the context cleanses the key it was given.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac.get()), EVP_MAC_CTX_free);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(MacDigestName(mac)), 0),
        OSSL_PARAM_construct_end(),
    };
    bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
    for (std::span<const uint8_t> part : parts)
        ok = ok && (part.empty() || EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1);
    size_t written = 0;
    ok = ok && EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
    if (!ok)
        WipeBytes(out.data(), out.size());
    return ok ? TCryptoResult::Ok : TCryptoResult::Failed;
}

TCryptoResult Digest(TTlsHash hash, TCryptoParts parts, std::span<uint8_t> out)
{
    if (out.size() != HashBytes(hash))
        return TCryptoResult::BadInput;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), hash == TTlsHash::Sha384 ? EVP_sha384() : EVP_sha256(), nullptr) == 1;
    for (std::span<const uint8_t> part : parts)
        ok = ok && (part.empty() || EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1);
    unsigned int written = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &written) == 1 && written == out.size();
    return ok ? TCryptoResult::Ok : TCryptoResult::Failed;
}
