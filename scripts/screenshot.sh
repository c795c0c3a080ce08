#!/usr/bin/env bash
# Takes a picture of the program's window on a virtual X server (Xvfb) into docs/screenshot.png.
# Builds the program first if needed. Needs xvfb-run, xwininfo and ImageMagick's import;
# installs the missing ones with apt-get when run as root.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$root/docs/screenshot.png}"

need=()
command -v xvfb-run >/dev/null || need+=(xvfb xauth)
command -v xwininfo >/dev/null || need+=(x11-utils)
[ -x /usr/bin/import ] || command -v import >/dev/null || need+=(imagemagick)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
    else
        echo "missing packages: ${need[*]} (sudo apt-get install ${need[*]})" >&2
        exit 1
    fi
fi
import_cmd=import
[ -x /usr/bin/import ] && import_cmd=/usr/bin/import

if [ ! -x "$build/app/kestrup" ]; then
    cmake -S "$root" -B "$build" -DKESTRUP_BUILD_BENCH=OFF
    cmake --build "$build" --target kestrup -j2
fi

# A copy beside its own settings file, so the picture shows a chosen interface.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cp "$build/app/kestrup" "$stage/kestrup"
printf '[Folder]\nDirectory=./data\nSubfolder=1\n[Interface]\nName=lo\nLog=0\n' >"$stage/Kestrup.ini"
mkdir -p "$(dirname "$out")"

export STAGE="$stage" OUT="$out" IMPORT="$import_cmd"
xvfb-run -a -s "-screen 0 640x480x24" bash -c '
    set -euo pipefail
    QT_QPA_PLATFORM=xcb "$STAGE/kestrup" &
    pid=$!
    id=""
    for _ in $(seq 1 100); do
        id="$(xwininfo -name "Kestrup Version 1.1" 2>/dev/null | sed -n "s/.*Window id: \(0x[0-9a-f]*\).*/\1/p")" || true
        [ -n "$id" ] && break
        sleep 0.1
    done
    [ -n "$id" ] || { echo "the window did not appear" >&2; kill $pid; exit 1; }
    sleep 1
    "$IMPORT" -window "$id" "png:$OUT"
    kill $pid
    wait $pid || true
'
echo "wrote $out"
