#!/usr/bin/env bash
# Installs what building and running need, builds the desktop program and kestrup-cli, lets
# both capture without root, and starts the window as the invoking user, in the folder the
# script was started from: its default output folder ./data and its logs land there, never
# in the checkout.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")" && pwd)"
build_dir="$source_dir/build-release"

"$source_dir/scripts/install-deps.sh"

# Without the tests, GoogleTest and the test tools are not needed. The whole tree is built,
# so that `cmake --install build-release` finds the icons and the manual page too.
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKESTRUP_BUILD_TESTS=OFF \
  -DKESTRUP_BUILD_BENCH=OFF -DKESTRUP_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build_dir" -j2

window="$build_dir/app/kestrup"
cli="$build_dir/cli/kestrup-cli"
SUDO=()
[ "$(id -u)" -ne 0 ] && SUDO=(sudo)
# Capture rights for the two program files only, instead of running them as root.
for program in "$window" "$cli"; do
  "${SUDO[@]}" setcap cap_net_raw,cap_net_admin+eip "$program"
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are empty): Kestrup is a desktop program."
  echo "Start it from a desktop session, or capture without a window: $cli --help"
  exit 1
fi

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then
  exec sudo -u "$SUDO_USER" --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR "$window"
fi
exec "$window"
