#include "tls/Secret.h"

#include <cstring>
#include <utility>

TSecret::TSecret(const uint8_t* data, size_t size)
{
    if (size > MaxBytes)
        return;
    std::memcpy(FBytes.data(), data, size);
    FSize = static_cast<uint8_t>(size);
}

TSecret::TSecret(TSecret&& other) noexcept
{
    *this = std::move(other);
}

TSecret& TSecret::operator=(TSecret&& other) noexcept
{
    if (this == &other)
        return *this;
    Clear();
    std::memcpy(FBytes.data(), other.FBytes.data(), other.FSize);
    FSize = other.FSize;
    other.Clear();
    return *this;
}

TSecret::~TSecret()
{
    Clear();
}

bool TSecret::Holds(const uint8_t* data, size_t size) const
{
    return size == FSize && std::memcmp(FBytes.data(), data, size) == 0;
}

void TSecret::Clear()
{
    WipeBytes(FBytes.data(), FBytes.size());
    FSize = 0;
}
