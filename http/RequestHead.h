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

    // Fields is the block the method, Host and Range are read from; Raw holds the request
    // line as sent, which the target is taken from, so that its bytes stay as they came.
    static TRequestHead Read(std::string_view Fields, std::string_view Raw);
};
