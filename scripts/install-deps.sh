#!/usr/bin/env bash
# Installs the Debian packages Kestrup needs, if any are missing.
#   install-deps.sh           what building and running the window and kestrup-cli need (run.sh)
#   install-deps.sh --tests   that, and everything the whole test suite uses (test.sh)
set -euo pipefail

# Building both programs (the libraries they link, the decoders of compressed bodies),
# libpcap, which they load at run time, and setcap, which grants them the capture rights.
run_packages=(
  build-essential cmake pkg-config
  qt6-base-dev libxcb1-dev
  libpcap-dev libpcap0.8 libcap2-bin
  nlohmann-json3-dev libcli11-dev libssl-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  libnghttp2-dev
)

# The tests and what they drive (servers, clients and a real browser, an X server, window
# managers and trays, the package checks), the fuzz targets' compiler, the benchmarks'
# library, and the Windows cross build run under Wine.
test_packages=(
  libgtest-dev libbenchmark-dev
  python3 curl tcpdump iproute2 tzdata brotli zstd
  xvfb xauth x11-utils
  openbox trayer dbus-daemon python3-dbus python3-gi
  desktop-file-utils dpkg-dev lintian nginx chromium
  clang-14 libclang-rt-14-dev libhttp-parser-dev
  nghttp2-client nghttp2-server
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 flex bison
)

packages=("${run_packages[@]}")
# Building and running need none of the packages Debian recommends beside these (a GTK
# theme for Qt among them, hundreds of megabytes); the test tools are installed as Debian
# means them to be, recommendations included.
apt_options=(--no-install-recommends)
case "${1:-}" in
  "") ;;
  --tests)
    packages+=("${test_packages[@]}")
    apt_options=()
    ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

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
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq "${apt_options[@]}" "${missing[@]}"
