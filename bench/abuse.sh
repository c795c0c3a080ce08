#!/usr/bin/env bash
# Hostile-input benchmark of kestrup-cli -r (not a test; CI does not run it).
#
#   bench/abuse.sh [options] [-- extra kestrup-cli arguments]
#
#   --cli PATH      kestrup-cli to measure (default build-release/cli/kestrup-cli)
#   --asan BIN      run the same captures through BIN (a sanitizer build of kestrup-cli) and
#                   report only whether it crashed (sanitizer report or fatal signal)
#   --work DIR      captures and outputs (default /tmp/kestrup-bench-abuse); captures are kept
#                   for the next run, every output folder is removed after its case
#   --cases "LIST"  a subset of the cases below (default all)
#   --timeout S     limit per run, reported as "timeout" (default 300)
#   --clean         remove the work folder at the end, captures included
#
# Cases (captures made by bench/pcapgen.py with a fixed seed):
#   syn-flood   100,000 bare SYNs on distinct address/port pairs
#   spread      500 connections, each sending 511 one-byte segments 4 KiB apart, ahead of
#               the expected sequence number
#   onebyte     a 100,000-byte download sent as one-byte segments, shuffled so that all but
#               the first wait in the out-of-order store (the download is checked)
#   spoof       a 20 MiB download with ordinary reordering and one forged segment 1 GiB ahead
#               on the same connection (the download is checked)
#   deep-path   a GET whose path has 65,000 components over two segments, run with
#               --subfolders (its 1000-byte body is checked)
#   continues   2,600 "HTTP/1.1 100 Continue" blocks in one segment, then the response (checked)
#   log-name    a download with Host "Kestrup1.log", run with --log: the raw log must stay a
#               raw log, and the normal download beside it is checked
# Prints a markdown table: exit status, wall time, peak RSS, real downloads byte-exact.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench

cli=build-release/cli/kestrup-cli
asan=
work=/tmp/kestrup-bench-abuse
all_cases="syn-flood spread onebyte spoof deep-path continues log-name"
cases=$all_cases
limit=300
clean=0
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --cli) cli=$2; shift 2 ;;
    --asan) asan=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --clean) clean=1; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
if [ -n "$asan" ]; then cli=$asan; fi
[ -x "$cli" ] || { echo "no kestrup-cli at $cli (build it, or give --cli / --asan)" >&2; exit 1; }
cli=$(realpath "$cli")
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }

mkdir -p "$work/captures"
results=$work/results.jsonl
: > "$results"
cleanup() {
    rm -rf "$work/out"
    if [ "$clean" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

for c in $cases; do
    case " $all_cases " in *" $c "*) ;; *) echo "unknown case: $c" >&2; exit 2 ;; esac
    capture=$work/captures/$c.pcap
    python3 "$bench/pcapgen.py" "$c" "$capture"
    out=$work/out/$c
    rm -rf "$out" && mkdir -p "$out"
    args=()
    check=()
    case $c in
    deep-path) args=(--subfolders) ;;
    log-name) args=(--log); check=(--raw-log) ;;
    esac
    if [ -n "$asan" ]; then check+=(--asan); fi
    python3 "$bench/benchrun.py" run --label "$c" --results "$results" --out "$out" --timeout "$limit" \
        --meta "$capture.json" ${check[@]+"${check[@]}"} -- \
        "$cli" -r "$capture" -o "$out" ${args[@]+"${args[@]}"} ${extra[@]+"${extra[@]}"}
    rm -rf "$out"
done

echo
echo "kestrup-cli: $cli ${extra[*]+${extra[*]}}"
echo
if [ -n "$asan" ]; then
    python3 "$bench/benchrun.py" table "$results" label status wall asan exact
else
    python3 "$bench/benchrun.py" table "$results" label status wall rss exact saved lost notes
fi
