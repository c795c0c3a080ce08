#include "tcp/ServerEnds.h"

#include <cstring>
#include <functional>

size_t TServerEnds::TEndHash::operator()(const TEnd& end) const
{
    uint64_t high = 0, low = 0;
    std::memcpy(&high, end.Address.Bytes, 8);
    std::memcpy(&low, end.Address.Bytes + 8, 8);
    return std::hash<uint64_t>()((low ^ end.Port) * 0x9E3779B97F4A7C15ull ^ high);
}

void TServerEnds::Add(const TIPAddress& address, uint16_t port)
{
    const TEnd end{address, port};
    if (!FEnds.insert(end).second)
        return;
    FOrder.push_back(end);
    if (FOrder.size() > MaxEnds) {
        FEnds.erase(FOrder.front());
        FOrder.pop_front();
    }
}

bool TServerEnds::Contains(const TIPAddress& address, uint16_t port) const
{
    return FEnds.count(TEnd{address, port}) > 0;
}
