#include "platform/PackedTime.h"

int32_t PackDateTime(const std::tm& t)
{
    int year = t.tm_year + 1900;
    if (year < 1980 || year > 2107)
        return 0;
    uint32_t packed = static_cast<uint32_t>(t.tm_sec / 2) | static_cast<uint32_t>(t.tm_min) << 5 |
                      static_cast<uint32_t>(t.tm_hour) << 11 | static_cast<uint32_t>(t.tm_mday) << 16 |
                      static_cast<uint32_t>(t.tm_mon + 1) << 21 | static_cast<uint32_t>(year - 1980) << 25;
    return static_cast<int32_t>(packed);
}

int32_t PackedTimeOf(std::time_t moment)
{
    std::tm local {};
#ifdef _WIN32
    if (localtime_s(&local, &moment) != 0)
        return 0;
#else
    if (!localtime_r(&moment, &local))
        return 0;
#endif
    return PackDateTime(local);
}

int32_t PackedLocalTime()
{
    return PackedTimeOf(std::time(nullptr));
}

std::tm UtcTimeOf(std::time_t moment)
{
    std::tm utc {};
#ifdef _WIN32
    gmtime_s(&utc, &moment);
#else
    gmtime_r(&moment, &utc);
#endif
    return utc;
}
