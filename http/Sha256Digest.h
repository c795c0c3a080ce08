#pragma once
// The SHA-256 of each body as it is written, for the front ends' index and list.
#include <cstdint>
#include <memory>
#include <string>

#include "http/HttpEvents.h"

// SHA-256 taken piece by piece as a body is written; Final gives lower-case hex.
class TSha256Digest : public TBodyDigest {
public:
    // Raises std::runtime_error when the system offers no SHA-256.
    TSha256Digest();
    ~TSha256Digest() override;
    void Update(const uint8_t* data, uint64_t len) override;
    std::string Final() override;

private:
    struct TContext;
    std::unique_ptr<TContext> FContext;
};

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const uint8_t* data, uint64_t len);
