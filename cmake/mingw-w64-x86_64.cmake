# Building the engine, kestrup-cli and the engine tests for 64-bit Windows with Debian's
# MinGW-w64 (g++-mingw-w64-x86-64-posix: its threads are the ones std::thread needs).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKESTRUP_WINDOWS_DEPS=<folder with include/, lib/ and share/cmake/ of the libraries>
# scripts/build-windows.sh makes that folder from Debian's packages and builds everything.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the MinGW tree and the deps folder only, never from the
# build machine's own /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(KESTRUP_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KESTRUP_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when CTest runs them.
find_program(KESTRUP_WINE wine)
if(KESTRUP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUP_WINE})
endif()
