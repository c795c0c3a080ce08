#include "platform/Wipe.h"

#include <cstdint>

void WipeBytes(void* data, size_t size)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (size-- > 0)
        *p++ = 0;
}
