#include "http/HttpRun.h"

bool TPendingHeadBudget::Take(uint64_t Length)
{
    if (FUsed + Length + EntryCost > Limit)
        return false;
    FUsed += Length + EntryCost;
    return true;
}

void TPendingHeadBudget::Give(uint64_t Length)
{
    FUsed -= Length + EntryCost;
}
