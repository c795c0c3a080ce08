#include "tls/UnitFramer.h"

#include <algorithm>
#include <cstring>

TUnitFramer::TUnitFramer(uint32_t headerBytes, uint32_t maxBodyBytes)
    : FHeaderBytes(headerBytes), FMaxBodyBytes(maxBodyBytes), FHeader(headerBytes)
{
}

void TUnitFramer::Take(const uint8_t* data, uint64_t length, const THeaderCheck& check, const TUnitEvent& onUnit)
{
    while (length > 0 && !Broken()) {
        uint64_t used = 0;
        if (Held() > 0 || length < FHeaderBytes) {
            used = Gather(data, length, check, onUnit);
        } else if (!ReadHeader(data, check)) {
            return;
        } else if (length - FHeaderBytes >= FBodyLength) {
            // The whole unit lies in the piece: handed out where it is.
            onUnit(data, data + FHeaderBytes, FBodyLength);
            used = FHeaderBytes + uint64_t{FBodyLength};
        } else {
            used = Gather(data, length, check, onUnit);
        }
        data += used;
        length -= used;
    }
}

uint64_t TUnitFramer::Gather(const uint8_t* data, uint64_t length, const THeaderCheck& check,
                             const TUnitEvent& onUnit)
{
    uint64_t used = 0;
    if (FHeaderHave < FHeaderBytes) {
        used = std::min<uint64_t>(FHeaderBytes - FHeaderHave, length);
        std::memcpy(FHeader.data() + FHeaderHave, data, used);
        FHeaderHave += static_cast<uint32_t>(used);
        if (FHeaderHave < FHeaderBytes || !ReadHeader(FHeader.data(), check))
            return used;
        FBody.reserve(FBodyLength);
    }
    const uint64_t part = std::min<uint64_t>(FBodyLength - FBody.size(), length - used);
    FBody.insert(FBody.end(), data + used, data + used + part);
    used += part;
    if (FBody.size() == FBodyLength) {
        onUnit(FHeader.data(), FBody.data(), FBodyLength);
        Forget();
    }
    return used;
}

bool TUnitFramer::ReadHeader(const uint8_t* header, const THeaderCheck& check)
{
    uint32_t bodyLength = 0;
    std::string error = check(header, bodyLength);
    if (error.empty() && bodyLength > FMaxBodyBytes)
        error = "a length of " + std::to_string(bodyLength) + " bytes, more than the " +
                std::to_string(FMaxBodyBytes) + " allowed";
    if (!error.empty()) {
        FError = std::move(error);
        Forget();
        return false;
    }
    FBodyLength = bodyLength;
    return true;
}

void TUnitFramer::Forget()
{
    FHeaderHave = 0;
    FBodyLength = 0;
    FBody.clear();
}
