#include "h2/Preface.h"

#include <cstring>

bool BeginsWithH2Preface(const uint8_t* data, uint32_t length)
{
    return length >= H2ClientPreface.size() && std::memcmp(data, H2ClientPreface.data(), H2ClientPreface.size()) == 0;
}
