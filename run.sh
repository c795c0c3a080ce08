#!/usr/bin/env bash
# Installs what is missing, builds the desktop program, lets it capture without root, and
# starts it as the invoking user.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKESTRUP_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j2 --target kestrup kestrup-cli

program=build-release/app/kestrup
SUDO=()
[ "$(id -u)" -ne 0 ] && SUDO=(sudo)
# Capture rights for the program file only, instead of running the window as root.
"${SUDO[@]}" setcap cap_net_raw,cap_net_admin+eip "$program"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are empty): Kestrup is a desktop program."
  echo "Start it from a desktop session, or capture without a window: build-release/cli/kestrup-cli -h"
  exit 1
fi

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then
  exec sudo -u "$SUDO_USER" --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR "$program"
fi
exec "$program"
