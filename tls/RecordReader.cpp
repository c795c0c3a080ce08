#include "tls/RecordReader.h"

#include "platform/NetOrder.h"

namespace {

std::string CheckHeader(const uint8_t* header, uint32_t& bodyLength)
{
    if (header[0] < static_cast<uint8_t>(TContentType::ChangeCipherSpec) ||
        header[0] > static_cast<uint8_t>(TContentType::Heartbeat))
        return "a record of content type " + std::to_string(header[0]);
    if (header[1] != 3)
        return "a record of version " + std::to_string(header[1]) + "." + std::to_string(header[2]);
    bodyLength = ReadWordBE(header + 3);
    return {};
}

} // namespace

void TRecordReader::Take(const uint8_t* data, uint64_t length, const TRecordEvent& onRecord)
{
    FFramer.Take(data, length, CheckHeader, [&](const uint8_t* header, const uint8_t* body, uint32_t size) {
        onRecord(TRecord{header[0], ReadWordBE(header + 1), body, size});
    });
}

bool TRecordReader::LooksLikeRecord(const uint8_t* data, uint64_t length)
{
    if (length < HeaderBytes)
        return false;
    const uint16_t version = ReadWordBE(data + 1);
    return data[0] >= static_cast<uint8_t>(TContentType::ChangeCipherSpec) &&
           data[0] <= static_cast<uint8_t>(TContentType::ApplicationData) && version >= 0x0300 &&
           version <= 0x0304 && ReadWordBE(data + 3) <= MaxRecordBytes;
}
