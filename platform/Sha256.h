#pragma once
// SHA-256 from the system's own cryptography: libcrypto on Linux, BCrypt on Windows.
#include <array>
#include <cstdint>
#include <memory>

class TSha256 {
public:
    // Raises std::runtime_error when the system offers no SHA-256.
    TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;
    ~TSha256();

    void Update(const uint8_t* data, uint64_t len);
    // The digest; the object takes no more data after it. Raises std::runtime_error when an
    // update or the digest failed.
    std::array<uint8_t, 32> Final();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
