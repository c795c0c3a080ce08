#pragma once
// Wiping key material before its memory is let go, for the layers that hold secrets
// (tls/Secret) and for platform code that handles them (platform/TlsCrypto).
#include <cstddef>

// Zeroes size bytes through a volatile pointer, so that the compiler cannot drop the stores
// as dead even when the memory is freed right after. The portable stand-in for
// OPENSSL_cleanse, which the Windows build does not have.
void WipeBytes(void* data, size_t size);
