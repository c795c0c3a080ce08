#pragma once
// The packed local time stamp: a date and time in the MS-DOS file-date layout, held in a
// signed 32-bit value (bits 0-4 seconds/2, 5-10 minutes, 11-15 hours, 16-20 day, 21-24 month,
// 25-31 years since 1980). Connection time-outs compare these values as raw numbers.
#include <cstdint>
#include <ctime>

// 0 for years outside 1980..2107.
int32_t PackDateTime(const std::tm& localTime);
// The packed form of a moment, read in the local time zone.
int32_t PackedTimeOf(std::time_t moment);
int32_t PackedLocalTime();
// A moment broken down in UTC, for time stamps written for other programs.
std::tm UtcTimeOf(std::time_t moment);
