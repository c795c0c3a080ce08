#include "http/Sha256Digest.h"

#include "platform/Sha256.h"

struct TSha256Digest::TContext {
    TSha256 Sha;
};

TSha256Digest::TSha256Digest() : FContext(std::make_unique<TContext>())
{
}

TSha256Digest::~TSha256Digest() = default;

void TSha256Digest::Update(const uint8_t* data, uint64_t len)
{
    FContext->Sha.Update(data, len);
}

std::string TSha256Digest::Final()
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : FContext->Sha.Final()) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

std::string Sha256Hex(const uint8_t* data, uint64_t len)
{
    TSha256Digest digest;
    digest.Update(data, len);
    return digest.Final();
}
