#include "platform/DynLib.h"

#include "platform/windows/WinSystem.h"

TLibHandle LoadDynLib(const std::string& name)
{
    const std::wstring wide = WideOf(name);
    // A full path finds the libraries beside it first (Npcap's wpcap.dll needs its
    // Packet.dll); a bare name never comes from the current folder, where anybody may have
    // put a file of that name.
    const bool isPath = name.find_first_of("\\/") != std::string::npos;
    const DWORD flags = isPath ? LOAD_WITH_ALTERED_SEARCH_PATH : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    return reinterpret_cast<TLibHandle>(::LoadLibraryExW(wide.c_str(), nullptr, flags));
}

void* GetDynLibSymbol(TLibHandle lib, const char* name)
{
    return lib ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name)) : nullptr;
}

void FreeDynLib(TLibHandle lib)
{
    if (lib)
        ::FreeLibrary(static_cast<HMODULE>(lib));
}

std::string SystemLibraryPath(const std::string& relativeName)
{
    wchar_t folder[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    return Utf8Of(folder, n) + "\\" + relativeName;
}
