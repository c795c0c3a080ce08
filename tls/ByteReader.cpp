#include "tls/ByteReader.h"

#include "platform/NetOrder.h"

bool TByteReader::U8(uint8_t& value)
{
    uint32_t number = 0;
    if (!Number(1, number))
        return false;
    value = static_cast<uint8_t>(number);
    return true;
}

bool TByteReader::U16(uint16_t& value)
{
    uint32_t number = 0;
    if (!Number(2, number))
        return false;
    value = static_cast<uint16_t>(number);
    return true;
}

bool TByteReader::U24(uint32_t& value)
{
    return Number(3, value);
}

bool TByteReader::U32(uint32_t& value)
{
    return Number(4, value);
}

bool TByteReader::Number(size_t size, uint32_t& value)
{
    const uint8_t* p = nullptr;
    if (!Bytes(size, p))
        return false;
    value = 0;
    for (size_t i = 0; i < size; ++i)
        value = value << 8 | p[i];
    return true;
}

bool TByteReader::Bytes(size_t size, const uint8_t*& bytes)
{
    if (size > FLeft)
        return false;
    bytes = FData;
    FData += size;
    FLeft -= size;
    return true;
}

bool TByteReader::Vector8(TByteReader& contents)
{
    if (FLeft < 1 || FData[0] > FLeft - 1)
        return false;
    const size_t length = FData[0];
    ++FData;
    --FLeft;
    return Vector(length, contents);
}

bool TByteReader::Vector16(TByteReader& contents)
{
    if (FLeft < 2 || ReadWordBE(FData) > FLeft - 2)
        return false;
    const size_t length = ReadWordBE(FData);
    FData += 2;
    FLeft -= 2;
    return Vector(length, contents);
}

bool TByteReader::Vector(size_t length, TByteReader& contents)
{
    const uint8_t* bytes = nullptr;
    if (!Bytes(length, bytes))
        return false;
    contents = TByteReader(bytes, length);
    return true;
}
