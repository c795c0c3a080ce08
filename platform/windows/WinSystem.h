#pragma once
// For the Windows side of platform/ only: the one place windows.h is included, names turned
// between the engine's UTF-8 bytes and the system's UTF-16, and the system's errors turned
// into the errno values the engine's callers test.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/FileStream.h"

// UTF-16 from UTF-8 bytes. Bytes that are no UTF-8 become U+FFFD: such a name is still one
// the system takes, and it still names one place below the folder.
std::wstring WideOf(const std::string& text);
std::string Utf8Of(const std::wstring& text);
std::string Utf8Of(const wchar_t* text, size_t length);

// The errno value closest to a Windows error code.
int ErrnoOf(DWORD error);
// The system's words for an error, without the line end.
std::string ErrorText(DWORD error);

// Raises EFileError naming path, with what, the system's words and the errno value.
[[noreturn]] void FailWith(const std::string& path, const std::string& what, DWORD error);

inline HANDLE AsHandle(TOsHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

inline TOsHandle AsOsHandle(HANDLE handle)
{
    return reinterpret_cast<TOsHandle>(handle);
}
