#include "tls/ByteReader.h"

#include "platform/NetOrder.h"

bool TByteReader::U8(uint8_t& value)
{
    const uint8_t* p = nullptr;
    if (!Bytes(1, p))
        return false;
    value = p[0];
    return true;
}

bool TByteReader::U16(uint16_t& value)
{
    const uint8_t* p = nullptr;
    if (!Bytes(2, p))
        return false;
    value = ReadWordBE(p);
    return true;
}

bool TByteReader::U24(uint32_t& value)
{
    const uint8_t* p = nullptr;
    if (!Bytes(3, p))
        return false;
    value = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    return true;
}

bool TByteReader::U32(uint32_t& value)
{
    const uint8_t* p = nullptr;
    if (!Bytes(4, p))
        return false;
    value = ReadLongBE(p);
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
