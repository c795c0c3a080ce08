#pragma once
// What a request's head says about the download it asks for, read once: the method, the
// target as sent, the host and the range.
#include <cstdint>
#include <string>
#include <string_view>

struct TRequestHead {
    enum class TRange {
        None,       // the whole resource
        From,       // bytes from RangeStart on
        Unreadable, // a suffix range or a start that cannot be read
    };

    // As sent; a line that begins with "GET" is a GET, whatever follows.
    std::string Method;
    // The path and query as sent, from the request line.
    std::string Target;
    bool HasHost = false;
    std::string Host;
    TRange Range = TRange::None;
    int64_t RangeStart = 0;

    // Reads the head as sent: no field is decoded, so that no escape in a value can make a
    // line of its own.
    static TRequestHead Read(std::string_view Head);
};
