#include "platform/Sha256.h"

#include <stdexcept>

#include <openssl/evp.h>

struct TSha256::TState {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool Ok = false;
};

TSha256::TSha256() : FState(std::make_unique<TState>())
{
    FState->Ok = FState->Ctx && EVP_DigestInit_ex(FState->Ctx.get(), EVP_sha256(), nullptr) == 1;
    if (!FState->Ok)
        throw std::runtime_error("SHA-256 is not available from libcrypto");
}

TSha256::~TSha256() = default;

void TSha256::Update(const uint8_t* data, uint64_t len)
{
    // EVP_DigestUpdate takes a size_t; feed large pieces in parts all the same.
    const uint64_t piece = uint64_t(1) << 30;
    for (uint64_t at = 0; FState->Ok && at < len; at += piece)
        FState->Ok = EVP_DigestUpdate(FState->Ctx.get(), data + at,
                                      static_cast<size_t>(len - at < piece ? len - at : piece)) == 1;
}

std::array<uint8_t, 32> TSha256::Final()
{
    std::array<uint8_t, 32> digest {};
    unsigned int digestLen = 0;
    if (!FState->Ok || EVP_DigestFinal_ex(FState->Ctx.get(), digest.data(), &digestLen) != 1 ||
        digestLen != digest.size())
        throw std::runtime_error("SHA-256 is not available from libcrypto");
    FState->Ok = false;
    return digest;
}
