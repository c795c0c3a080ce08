#!/usr/bin/env bash
# Memory benchmark of kestrup-cli -r (not a test; CI does not run it).
#
#   bench/memory.sh [options] [-- extra kestrup-cli arguments]
#
#   --cli PATH          kestrup-cli to measure (default build-release/cli/kestrup-cli)
#   --work DIR          captures and outputs (default /tmp/kestrup-bench-memory); captures are
#                       kept there for the next run, outputs are removed after each case
#   --size-gib N        size of the single download of case "download" (default 2)
#   --connections N     connections of case "announce" (default 5000)
#   --compare-mb N      size of the large-file capture of bench/compare.sh (default 1000)
#   --compare-dir DIR   where bench/compare.sh keeps that capture (default /tmp/kestrup-bench);
#                       an existing capture there is reused, otherwise compare.sh records one
#   --cases "LIST"      any of: download announce compare (default all three)
#   --timeout S         limit per run, reported as "timeout" (default 600)
#   --clean             remove the work folder at the end, captures included
#
# Cases, each replayed with /usr/bin/time -v:
#   download   one 2 GiB HTTP download in 64 KiB segments; the saved file is checked against
#              the hash of the content pattern the capture was made from
#   announce   5000 connections, each announcing a 256 MiB body and sending 1 MB of it
#              (nothing is saved: the bodies end incomplete)
#   compare    the large-file capture of bench/compare.sh, checked against its served files
# Prints a markdown table: exit status, wall and CPU time, peak RSS, files byte-exact.
# Needs python3, /usr/bin/time (package "time") and, to record the compare capture, what
# bench/compare.sh needs. Disk: about 2.2 GB + 5.2 GB of captures plus 2 GB of output.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench

cli=build-release/cli/kestrup-cli
work=/tmp/kestrup-bench-memory
size_gib=2
connections=5000
compare_mb=1000
compare_dir=/tmp/kestrup-bench
cases="download announce compare"
limit=600
clean=0
extra=()
while [ $# -gt 0 ]; do
    case $1 in
    --cli) cli=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --size-gib) size_gib=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --compare-mb) compare_mb=$2; shift 2 ;;
    --compare-dir) compare_dir=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --clean) clean=1; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ -x "$cli" ] || { echo "no kestrup-cli at $cli (build it, or give --cli)" >&2; exit 1; }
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

measure() { # label, capture, description, served dir or "", then kestrup-cli arguments
    local label=$1 capture=$2 meta=$3 served=$4
    shift 4
    local out=$work/out/$label
    rm -rf "$out" && mkdir -p "$out"
    cat "$capture" > /dev/null # into the page cache, as far as it fits
    sync
    local check=()
    if [ -n "$meta" ]; then check=(--meta "$meta"); fi
    if [ -n "$served" ]; then check=(--served "$served"); fi
    python3 "$bench/benchrun.py" run --label "$label" --results "$results" --out "$out" --timeout "$limit" \
        ${check[@]+"${check[@]}"} -- "$cli" -r "$capture" -o "$out" "$@" ${extra[@]+"${extra[@]}"}
    rm -rf "$out"
}

for c in $cases; do
    case $c in
    download)
        capture=$work/captures/download-${size_gib}g.pcap
        python3 "$bench/pcapgen.py" download "$capture" --size $((size_gib << 30))
        measure "download-${size_gib}GiB" "$capture" "$capture.json" ""
        ;;
    announce)
        capture=$work/captures/announce-$connections.pcap
        python3 "$bench/pcapgen.py" announce "$capture" --connections "$connections"
        measure "announce-$connections" "$capture" "" ""
        ;;
    compare)
        if [ ! -s "$compare_dir/workload.pcap" ] || [ ! -d "$compare_dir/served" ]; then
            echo "== recording the large-file capture with bench/compare.sh" >&2
            TOOLS=cp KESTRUP_CLI=$cli bench/compare.sh "$compare_mb" "$compare_dir" >&2
        fi
        measure compare-capture "$compare_dir/workload.pcap" "" "$compare_dir/served" --subfolders
        ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
    esac
done

echo
echo "kestrup-cli: $cli ${extra[*]+${extra[*]}}"
echo
python3 "$bench/benchrun.py" table "$results" label status wall cpu rss exact saved lost notes
