#!/usr/bin/env bash
# Installs the Debian packages Kestrup needs to build, run and test, if any are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpcap-dev libpcap0.8 qt6-base-dev libgl-dev libxcb1-dev
  libgtest-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev libssl-dev
  zlib1g-dev libbrotli-dev libzstd-dev brotli zstd
  python3 curl tcpdump iproute2 libcap2-bin tzdata
  xvfb xauth x11-utils
  openbox trayer dbus-daemon python3-dbus python3-gi
  desktop-file-utils dpkg-dev lintian nginx
  clang-14 libclang-rt-14-dev libhttp-parser-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 flex bison
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq "${missing[@]}"
