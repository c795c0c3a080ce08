#include "platform/DynLib.h"

#include <dlfcn.h>

TLibHandle LoadDynLib(const std::string& name)
{
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetDynLibSymbol(TLibHandle lib, const char* name)
{
    return lib ? dlsym(lib, name) : nullptr;
}

void FreeDynLib(TLibHandle lib)
{
    if (lib)
        dlclose(lib);
}

std::string SystemLibraryPath(const std::string&)
{
    // Libraries are found by their names through the loader's own search.
    return {};
}
