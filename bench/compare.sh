#!/usr/bin/env bash
# Side-by-side extraction benchmark (not a test; CI does not run it).
#
#   bench/compare.sh [SIZE_MB] [WORK_DIR]      defaults: 1000 /tmp/kestrup-bench
#
# Builds a capture of about SIZE_MB on lo from a local HTTP workload: 2000 small files
# (200 B - 30 KB) fetched over keep-alive connections, 100 files per connection, plus a
# few files of about 90 MB, half in chunked coding, half with Content-Length. tcpdump
# records it (buffer 256 MB, so that nothing drops). Then, each with /usr/bin/time -v on
# the same capture (already in the page cache):
#   kestrup-cli -r FILE -o DIR --subfolders -q
#   tshark -r FILE -q --export-objects http,DIR
#   tcpflow -r FILE -e http -Z -o DIR
#   cp FILE DIR                                   (the floor: reading and writing the bytes)
# and prints throughput (capture MB per second of wall time), peak RSS and the number of
# served files found byte for byte (by SHA-256) among each tool's output files.
# Needs root (tcpdump on lo), curl, tcpdump, tshark, tcpflow (apt-get install tshark tcpflow)
# and a built kestrup-cli (KESTRUP_CLI, default build/cli/kestrup-cli).
# REUSE=1 measures again on the capture of an earlier run in WORK_DIR; TOOLS="kestrup cp"
# picks the contenders (default: all four).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-1000}
work=${2:-/tmp/kestrup-bench}
cli=${KESTRUP_CLI:-build/cli/kestrup-cli}
[ -x "$cli" ] || { echo "build kestrup-cli first ($cli)" >&2; exit 1; }
for tool in tcpdump tshark tcpflow curl /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done

served=$work/served
capture=$work/workload.pcap
tools=${TOOLS:-kestrup tshark tcpflow cp}
if [ "${REUSE:-0}" = 1 ] && [ -s "$capture" ]; then
    echo "== reusing $capture"
else
rm -rf "$work" && mkdir -p "$work/served" "$work/out"

echo "== workload: about $size_mb MB"
python3 - "$served" "$size_mb" <<'PY'
import os, random, sys
d, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(4711)
small_total = 0
for i in range(2000):
    n = rng.randint(200, 30000)
    small_total += n
    with open(os.path.join(d, "s%04d.bin" % i), "wb") as f:
        f.write(rng.randbytes(n))
big = max(2, round((size_mb * 1e6 - small_total) / 90e6))
for i in range(big):
    n = 90_000_000 + rng.randint(0, 5_000_000)
    with open(os.path.join(d, "big%02d.bin" % i), "wb") as f:
        f.write(rng.randbytes(n))
PY

python3 bench/workload_server.py "$served" --rate 300e6 > "$work/port" &
server=$!
dump=
trap 'kill $server $dump 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
url=http://127.0.0.1:$port

tcpdump -i lo -s 0 -B 262144 -w "$capture" "tcp port $port" 2> "$work/tcpdump.err" &
dump=$!
# Allocating the large buffer takes a while: start the workload only once tcpdump listens,
# or the first connection's SYN is missed.
for _ in $(seq 300); do grep -q "listening on" "$work/tcpdump.err" 2>/dev/null && break; sleep 0.1; done
sleep 1
# Small files: 20 keep-alive connections of 100 requests each.
for batch in $(seq 0 19); do
    cfg=$work/batch.cfg
    : > "$cfg"
    for i in $(seq $((batch * 100)) $((batch * 100 + 99))); do
        printf 'url = "%s/s%04d.bin"\noutput = "/dev/null"\n' "$url" "$i" >> "$cfg"
    done
    curl -s --http1.1 -K "$cfg"
done
# Large files, alternately chunked and with Content-Length.
i=0
for f in "$served"/big*.bin; do
    name=$(basename "$f")
    if [ $((i % 2)) -eq 0 ]; then path=/chunked/$name; else path=/$name; fi
    curl -s --http1.1 -o /dev/null "$url$path"
    i=$((i + 1))
done
sleep 2
kill -INT $dump; wait $dump 2>/dev/null || true
dump=
kill $server 2>/dev/null || true
grep -E "captured|dropped" "$work/tcpdump.err" || true
fi
capture_bytes=$(stat -c %s "$capture")
files=$(ls "$served" | wc -l)
echo "capture: $capture_bytes bytes, $files files served"
cat "$capture" > /dev/null # into the page cache for every contender alike

run() { # name, command...
    local name=$1; shift
    rm -rf "$work/out/$name" && mkdir -p "$work/out/$name"
    sync
    /usr/bin/time -v -o "$work/$name.time" "$@" > "$work/$name.log" 2>&1 || echo "$name exited with $?" >&2
}
for tool in $tools; do
    case $tool in
    kestrup) run kestrup "$cli" -r "$capture" -o "$work/out/kestrup" --subfolders -q ;;
    tshark) run tshark tshark -r "$capture" -q --export-objects "http,$work/out/tshark" ;;
    tcpflow) run tcpflow tcpflow -r "$capture" -e http -Z -o "$work/out/tcpflow" ;;
    cp) run cp cp "$capture" "$work/out/cp/" ;;
    esac
done

python3 - "$work" "$capture_bytes" $tools <<'PY'
import hashlib, os, re, sys
work, capture_bytes, tools = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

served = {sha(os.path.join(work, "served", n)) for n in os.listdir(os.path.join(work, "served"))}
print()
print("| tool | wall s | MB/s | peak RSS MB | files byte-exact |")
print("|---|---:|---:|---:|---:|")
for name in tools:
    text = open(os.path.join(work, name + ".time")).read()
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024
    found = set()
    if name != "cp":
        for root, _, names in os.walk(os.path.join(work, "out", name)):
            for n in names:
                found.add(sha(os.path.join(root, n)))
        exact = "%d / %d" % (len(served & found), len(served))
    else:
        exact = "-"
    rate = capture_bytes / 1e6 / seconds if seconds else float("inf")
    print("| %s | %.2f | %.1f | %.0f | %s |" % (name, seconds, rate, rss, exact))
PY
