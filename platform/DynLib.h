#pragma once
// Loading a shared library at run time and looking up its entry points.
#include <string>

using TLibHandle = void*;

// Returns nullptr when the library cannot be loaded.
TLibHandle LoadDynLib(const std::string& name);
// Returns nullptr when the library has no such entry point.
void* GetDynLibSymbol(TLibHandle lib, const char* name);
void FreeDynLib(TLibHandle lib);

// The full name of a library below the system's own library folder (System32 on Windows),
// e.g. "Npcap\\wpcap.dll"; empty where the system keeps no such folder.
std::string SystemLibraryPath(const std::string& relativeName);
