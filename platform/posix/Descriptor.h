#pragma once
// For the POSIX side of platform/ only: a system handle there is a file descriptor.
#include "platform/FileStream.h"

inline int Fd(TOsHandle handle)
{
    return static_cast<int>(handle);
}
