#!/usr/bin/env bash
# Takes a picture of the program's window on a virtual X server (Xvfb) into docs/screenshot.png:
# the downloads list shown, sorted by size, filled by a real capture on lo of a small local
# site (pictures, a page, a style sheet, a script), one row chosen and its details beside. Capturing needs root; without it the list stays empty.
# Builds the program first if needed. Needs xvfb-run, xwininfo, xdotool and ImageMagick's
# import; installs the missing ones with apt-get when run as root.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$root/docs/screenshot.png}"

need=()
command -v xvfb-run >/dev/null || need+=(xvfb xauth)
command -v xwininfo >/dev/null || need+=(x11-utils)
command -v xdotool >/dev/null || need+=(xdotool)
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

stage="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$stage"' EXIT

# The site: a few pictures drawn here, a page, a style sheet and a script.
mkdir -p "$stage/site/img" "$stage/data"
python3 - "$stage/site" <<'PY'
import math, struct, sys, zlib, os
site = sys.argv[1]
def png(name, w, h, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(os.path.join(site, name), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
def sunset(x, y):
    sun = math.hypot(x - 100, y - 70) < 28
    return (255, 200, 60) if sun else (250 - y, 120 + y // 3, 90 + y) if y < 110 else (30, 70 + (y - 110), 110)
def tiles(x, y):
    return (40, 110, 200) if (x // 20 + y // 20) % 2 else (240, 240, 250)
def rings(x, y):
    r = int(math.hypot(x - 80, y - 80)) // 12
    return [(200, 40, 60), (250, 160, 40), (60, 160, 90), (50, 90, 190)][r % 4]
png("img/sunset.png", 200, 150, sunset)
png("img/tiles.png", 160, 160, tiles)
png("img/rings.png", 160, 160, rings)
with open(os.path.join(site, "index.html"), "w") as f:
    f.write("<html><head><link rel=stylesheet href=style.css><script src=app.js></script></head><body>"
            + "".join(f"<img src=img/{n}.png>" for n in ("sunset", "tiles", "rings")) + "</body></html>\n")
with open(os.path.join(site, "style.css"), "w") as f:
    f.write("body { background: #fafafa; }\n" * 40)
with open(os.path.join(site, "app.js"), "w") as f:
    f.write("console.log('hello');\n" * 300)
PY

port=0
if [ "$(id -u)" -eq 0 ]; then
    python3 -u -m http.server --bind 127.0.0.1 --directory "$stage/site" 0 >"$stage/server.log" 2>&1 &
    server=$!
    for _ in $(seq 1 50); do
        port="$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$stage/server.log" | head -1)"
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "the local site did not start" >&2; exit 1; }
else
    echo "not root: the picture shows the list empty (capturing on lo needs root)" >&2
fi

# A copy beside its own settings file: interface lo, the list shown sorted by size (largest
# first), a capture filter for the site.
cp "$build/app/kestrup" "$stage/kestrup"
printf '[Folder]\nDirectory=./data\nSubfolder=1\n[Interface]\nName=lo\nLog=0\nFilter=tcp port %s\n[Window]\nDownloads=1\nPictures=0\nSortColumn=size\nSortDescending=1\n' \
    "$port" >"$stage/Kestrup.ini"
mkdir -p "$(dirname "$out")"

# The second row of the list, below the form, the summary line, the filter bar and the header.
export STAGE="$stage" OUT="$out" IMPORT="$import_cmd" PORT="$port" ROW_Y="${ROW_Y:-296}"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    cd "$STAGE" # the files go to ./data there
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
    if [ "$PORT" != 0 ]; then
        # Start, as a click on the button, then a visit of the site.
        xdotool mousemove --window "$id" 253 28 click 1
        sleep 1
        for path in "" style.css app.js img/sunset.png img/tiles.png img/rings.png; do
            curl -s --http1.1 -o /dev/null "http://127.0.0.1:$PORT/$path"
        done
        sleep 2
        xdotool mousemove --window "$id" 253 60 click 1 # Stop
        sleep 1
        xdotool mousemove --window "$id" 120 "$ROW_Y" click 1 # the second row, for its details
        xdotool mousemove --window "$id" 5 5
        sleep 1
    fi
    "$IMPORT" -window "$id" "png:$OUT"
    kill $pid
    wait $pid || true
'
echo "wrote $out"
