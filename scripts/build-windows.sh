#!/usr/bin/env bash
# Builds the engine, kestrup-cli and the engine tests for 64-bit Windows with Debian's
# MinGW-w64, in build-win/ (the programs in build-win/bin). The libraries come from Debian's
# packages, built once into build-win-deps/:
#   - libpcap from Debian's source package, with no capture back end: kestrup-cli.exe reads
#     capture files with it under Wine (live capture on Windows comes from Npcap);
#   - nghttp2's library (HPACK for h2/) from Debian's source package, static, as Debian has no
#     MinGW build of it;
#   - GoogleTest from libgtest-dev's sources;
#   - the header-only nlohmann-json and CLI11, used as they are.
# Usage: scripts/build-windows.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
root=$PWD
deps=$root/build-win-deps
toolchain=$root/cmake/mingw-w64-x86_64.cmake

mkdir -p "$deps/include" "$deps/share/cmake" "$deps/src"
ln -sfn /usr/include/nlohmann "$deps/include/nlohmann"
ln -sfn /usr/include/CLI "$deps/include/CLI"
cp -r /usr/share/cmake/nlohmann_json "$deps/share/cmake/"

# A Debian source package into the folder given, from the archive the machine's own Debian
# packages come from, through apt with lists of its own: the machine's apt configuration is
# left as it is.
fetch_source() { # PACKAGE FOLDER
  local src=$2
  rm -rf "$src" && mkdir -p "$src/lists/partial" "$src/cache/archives/partial"
  archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
            awk '$3 == "main" && $2 !~ /-/ { print $1, $2; exit }')
  [ -n "$archive" ] || { echo "build-windows.sh: no Debian archive with main in apt's sources" >&2; exit 1; }
  echo "deb-src $archive main" >"$src/sources.list"
  apt_src=(-o Dir::Etc::SourceList="$src/sources.list" -o Dir::Etc::SourceParts=/nonexistent
           -o Dir::State::Lists="$src/lists" -o Dir::Cache="$src/cache" -o Debug::NoLocking=1)
  apt-get "${apt_src[@]}" update -qq
  (cd "$src" && apt-get "${apt_src[@]}" source -qq "$1" >/dev/null)
}

if [ ! -f "$deps/bin/wpcap.dll" ]; then
  echo "-- libpcap for Windows, capture files only"
  src=$deps/src/libpcap
  fetch_source libpcap "$src"
  pcap_dir=$(find "$src" -maxdepth 1 -type d -name 'libpcap-*' | head -n1)
  # Its configure step writes a stray file called "NUL:" (a Windows name for nothing) into
  # the folder it runs in: that is its own.
  (cd "$src" && cmake -S "$pcap_dir" -B build -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DPCAP_TYPE=null -DENABLE_REMOTE=OFF -DDISABLE_DPDK=ON -DDISABLE_RDMA=ON -DDISABLE_DBUS=ON \
    -DDISABLE_BLUETOOTH=ON -DDISABLE_USB=ON -DDISABLE_NETMAP=ON -DBUILD_WITH_LIBNL=OFF \
    -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null &&
   cmake --build build -j"$jobs" --target pcap >/dev/null)
  cmake -E copy_directory "$pcap_dir/pcap" "$deps/include/pcap"
  cmake -E copy "$pcap_dir/pcap.h" "$deps/include/pcap.h"
  mkdir -p "$deps/bin"
  cmake -E copy "$src/build/run/pcap.dll" "$deps/bin/wpcap.dll"
fi

if [ ! -f "$deps/lib/libnghttp2.a" ]; then
  echo "-- nghttp2 for Windows, the library only, static"
  src=$deps/src/nghttp2
  fetch_source nghttp2 "$src"
  nghttp2_dir=$(find "$src" -maxdepth 1 -type d -name 'nghttp2-*' | head -n1)
  (cd "$src" && cmake -S "$nghttp2_dir" -B build -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null &&
   cmake --build build -j"$jobs" >/dev/null && cmake --install build >/dev/null)
fi

if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "-- GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$deps/src/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$deps/src/gtest-build" -j"$jobs" >/dev/null
  cmake --install "$deps/src/gtest-build" >/dev/null
fi

echo "-- Kestrup for Windows"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTRUP_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUP_BUILD_APP=OFF -DKESTRUP_BUILD_BENCH=OFF \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$root/build-win/bin" >/dev/null
cmake --build build-win -j"$jobs"
