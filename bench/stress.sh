#!/usr/bin/env bash
# Stress run of the full-speed pattern that once lost a download now and then (not a test;
# CI does not run it). Needs root.
#
#   bench/stress.sh [--cli PATH] [--runs N] [--work DIR] [-- extra kestrup-cli arguments]
#
#   --cli PATH   kestrup-cli to measure (default build-release/cli/kestrup-cli)
#   --runs N     how many runs (default 50)
#   --work DIR   temporary folder (default /tmp/kestrup-bench-stress), removed at the end
#
# python3 -m http.server on 127.0.0.1 (no pacing) serves twenty files of 5 MB; in each run
# kestrup-cli -i lo -o DIR --index FILE captures while curl fetches all twenty at once over
# parallel connections. A download counts as saved when the index has a line for it from
# the server's port without an error and the file's SHA-256 is that of the served file.
# Prints one line per run (saved, lost, named incomplete, kernel drops) and the totals;
# runs with kernel drops are marked, since a drop is a loss the capture cannot repair.
set -euo pipefail
cd "$(dirname "$0")/.."

cli=build-release/cli/kestrup-cli
runs=50
work=/tmp/kestrup-bench-stress
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --cli) cli=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ -x "$cli" ] || { echo "no kestrup-cli at $cli (build it, or give --cli)" >&2; exit 1; }
cli=$(realpath "$cli")
[ "$(id -u)" = 0 ] || { echo "live capture on lo needs root" >&2; exit 1; }
for tool in curl python3; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done

pids=()
cleanup() {
    for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2> /dev/null || true; done
    for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$work" && mkdir -p "$work/served"

names=()
for i in $(seq -w 1 20); do
    head -c 5000000 /dev/urandom > "$work/served/part$i.bin"
    names+=("part$i.bin")
done
(cd "$work/served" && sha256sum part*.bin) > "$work/served.sha256"

python3 -u -m http.server --bind 127.0.0.1 --directory "$work/served" 0 > "$work/server.out" 2>&1 &
pids+=($!)
port=
for _ in $(seq 100); do
    port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/server.out" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "the HTTP server did not start" >&2; exit 1; }
urls=()
for name in "${names[@]}"; do urls+=(-o /dev/null "http://127.0.0.1:$port/$name"); done

# Saved, lost and incomplete counts of one run from its index, checked against the served files.
count_run() { # index file
    python3 - "$1" "$port" "$work/served.sha256" << 'EOF'
import hashlib, json, sys
index, port, sums = sys.argv[1], int(sys.argv[2]), sys.argv[3]
want = {}
for line in open(sums):
    digest, name = line.split()
    want["/" + name] = digest
saved, incomplete = set(), 0
for line in open(index):
    j = json.loads(line)
    if j.get("server_port") != port or j.get("path") not in want:
        continue
    if "error" in j:
        incomplete += 1
        continue
    with open(j["file"], "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() == want[j["path"]]:
            saved.add(j["path"])
print(len(saved), len(want) - len(saved), incomplete)
EOF
}

total_lost=0
total_incomplete=0
drop_runs=0
lossy_runs=0
for run in $(seq 1 "$runs"); do
    out=$work/out$run
    mkdir -p "$out"
    "$cli" -i lo -o "$out" --index "$out.jsonl" ${extra[@]+"${extra[@]}"} 2> "$out.err" &
    cli_pid=$!
    for _ in $(seq 300); do
        grep -q "listening on" "$out.err" 2> /dev/null && break
        sleep 0.1
    done
    curl -s -S -f --no-progress-meter --http1.1 --max-time 120 --parallel --parallel-immediate --parallel-max 20 "${urls[@]}" ||
        echo "run $run: curl failed" >&2
    # The last frames reach the capture within the read timeout; Stop waits for them too.
    sleep 1.5
    kill -INT "$cli_pid"
    wait "$cli_pid" || true
    read -r saved lost incomplete < <(count_run "$out.jsonl")
    drops=$(sed -n 's/^dropped by the kernel *\([0-9]*\)$/\1/p' "$out.err")
    mark=
    if [ "${drops:-0}" != 0 ]; then
        mark=" (kernel drops)"
        drop_runs=$((drop_runs + 1))
    fi
    [ "$lost" != 0 ] && lossy_runs=$((lossy_runs + 1))
    total_lost=$((total_lost + lost))
    total_incomplete=$((total_incomplete + incomplete))
    printf 'run %3d: saved %2d of 20, lost %d, named incomplete %d, kernel drops %s%s\n' \
        "$run" "$saved" "$lost" "$incomplete" "${drops:-unknown}" "$mark"
    rm -rf "$out" "$out.jsonl" "$out.err"
done
echo "runs $runs: downloads lost $total_lost (in $lossy_runs runs), named incomplete $total_incomplete," \
    "runs with kernel drops $drop_runs"
