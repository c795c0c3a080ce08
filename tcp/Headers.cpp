#include "tcp/Headers.h"

bool SeqBefore(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}

bool SeqAtOrBefore(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) <= 0;
}

uint32_t PayloadSeq(const TTCPHeader& TCP)
{
    return TCP.SeqNr() + ((TCP.Flags() & TCP_SYN) ? 1u : 0u);
}
