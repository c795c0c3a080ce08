#pragma once
// Key material from the key log, held where it can be wiped. The bytes of a TSecret live in
// the object itself (never on the heap, where a growing buffer would leave copies behind),
// are wiped when it is destroyed or moved from, and there is no way to print or compare
// them as text: only the decryption to come reads them, through Data.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/Wipe.h"

class TSecret {
public:
    // Long enough for the secrets of SHA-384 suites and the TLS 1.2 master secret.
    static constexpr size_t MaxBytes = 48;

    TSecret() = default;
    // size above MaxBytes keeps nothing (an empty secret).
    TSecret(const uint8_t* data, size_t size);
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;
    // A move leaves the source empty and wiped.
    TSecret(TSecret&& other) noexcept;
    TSecret& operator=(TSecret&& other) noexcept;
    ~TSecret();

    size_t Size() const { return FSize; }
    bool Empty() const { return FSize == 0; }
    const uint8_t* Data() const { return FBytes.data(); }
    // Holds exactly these size bytes (for the tests and for keys put side by side; the time
    // it takes does depend on where they differ).
    bool Holds(const uint8_t* data, size_t size) const;
    // Wipes the bytes and leaves the secret empty.
    void Clear();

private:
    std::array<uint8_t, MaxBytes> FBytes{};
    uint8_t FSize = 0;
};
