#include "platform/Sha256.h"

#include <stdexcept>

#include "platform/windows/WinSystem.h"
#include <bcrypt.h>

struct TSha256::TState {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_HASH_HANDLE Hash = nullptr;
    bool Ok = false;

    ~TState()
    {
        if (Hash)
            ::BCryptDestroyHash(Hash);
        if (Algorithm)
            ::BCryptCloseAlgorithmProvider(Algorithm, 0);
    }
};

TSha256::TSha256() : FState(std::make_unique<TState>())
{
    FState->Ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&FState->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                 BCRYPT_SUCCESS(::BCryptCreateHash(FState->Algorithm, &FState->Hash, nullptr, 0, nullptr, 0, 0));
    if (!FState->Ok)
        throw std::runtime_error("SHA-256 is not available from BCrypt");
}

TSha256::~TSha256() = default;

void TSha256::Update(const uint8_t* data, uint64_t len)
{
    // BCryptHashData takes a ULONG; large pieces go in parts.
    const uint64_t piece = uint64_t(1) << 30;
    for (uint64_t at = 0; FState->Ok && at < len; at += piece)
        FState->Ok = BCRYPT_SUCCESS(::BCryptHashData(FState->Hash, const_cast<PUCHAR>(data + at),
                                                     static_cast<ULONG>(len - at < piece ? len - at : piece), 0));
}

std::array<uint8_t, 32> TSha256::Final()
{
    std::array<uint8_t, 32> digest {};
    if (!FState->Ok || !BCRYPT_SUCCESS(::BCryptFinishHash(FState->Hash, digest.data(), digest.size(), 0)))
        throw std::runtime_error("SHA-256 is not available from BCrypt");
    FState->Ok = false;
    return digest;
}
