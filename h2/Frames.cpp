#include "h2/Frames.h"

#include <cstdio>

std::string H2ErrorName(uint32_t code)
{
    static const char* const names[] = {
        "NO_ERROR",       "PROTOCOL_ERROR",      "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR",
        "SETTINGS_TIMEOUT", "STREAM_CLOSED",     "FRAME_SIZE_ERROR",   "REFUSED_STREAM",
        "CANCEL",         "COMPRESSION_ERROR",   "CONNECT_ERROR",      "ENHANCE_YOUR_CALM",
        "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
    };
    if (code < sizeof(names) / sizeof(names[0]))
        return names[code];
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", code);
    return text;
}
