#!/usr/bin/env bash
# Replays captures through two builds of kestrup-cli and reports every way in which they
# differ: the check that a change to the engine left its behaviour as it was.
#
#   scripts/replay-diff.sh OLD_CLI NEW_CLI [WORKDIR]
#
# Captures: every tests/data/**/*.pcap and *.pcapng of the tree, and those that the bench
# generators write (bench/pcapgen.py at modest sizes, every case of bench/framing_cases.py
# and bench/traffic_cases.py), written into WORKDIR/captures. Each capture is replayed with
# each option set below, by both builds, each into a fresh folder; compared are the files
# saved (names and bytes), the index (without its time stamps), the exit status, stderr (the
# summary included: its counters are the engine's behaviour too) and stdout.
#
# One line per difference, then "replay-diff: N captures x M option sets, K differences".
# Exit status: 0 none, 1 some, 2 bad usage or the check itself could not run.
# Without WORKDIR everything goes into a temporary folder, removed at the end; with it, the
# captures stay in WORKDIR/captures (written anew by each check, in a few seconds) and so do
# both runs of each pair that differs, in WORKDIR/differ/.
# RUN_TIMEOUT (seconds, default 300) bounds one replay: a build that hangs shows as exit
# status 124 instead of stopping the check.
set -Eeuo pipefail

me=$(basename "$0")
usage() {
    echo "usage: $me OLD_CLI NEW_CLI [WORKDIR]" >&2
    exit 2
}
fail() {
    echo "$me: $*" >&2
    exit 2
}
trap 'fail "stopped by a failing command at line $LINENO"' ERR

[[ $# -eq 2 || $# -eq 3 ]] || usage
case "${1-}" in -h | --help) usage ;; esac

# Absolute paths: every replay runs inside its own run folder.
program() {
    local path=$1
    if [[ $path != */* ]]; then
        path=$(command -v -- "$path" 2>/dev/null) || fail "$1: no such program"
    fi
    [[ -e $path ]] || fail "$1: no such file"
    [[ -f $path && -x $path ]] || fail "$1: not an executable file"
    realpath -s -- "$path"
}
old_cli=$(program "$1") || exit 2
new_cli=$(program "$2") || exit 2

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=$root/scripts/replay_diff_tool.py
run_timeout=${RUN_TIMEOUT:-300}
[[ $run_timeout =~ ^[1-9][0-9]*$ ]] || fail "RUN_TIMEOUT: not a number of seconds: $run_timeout"
command -v python3 >/dev/null || fail "python3 is needed"

keep=false
if [[ $# -eq 3 ]]; then
    [[ -n $3 ]] || usage
    mkdir -p -- "$3" || fail "$3: cannot create the work folder"
    work=$(realpath -- "$3")
    keep=true
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/replay-diff.XXXXXX")
    trap 'rm -rf -- "$work"' EXIT
fi
# Written anew: a capture left by an earlier check would be replayed too.
rm -rf -- "$work/runs" "$work/differ" "$work/captures"
mkdir -p "$work/runs" "$work/captures"

# --- captures ---------------------------------------------------------------------------

generate() {
    local log=$work/captures/generate.log
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "cannot write captures: $*"
    fi
}

gen=$work/captures
mkdir -p "$gen/pcapgen"
# Sizes small enough for seconds per case, large enough for each case to do what it is for
# (many segments, many connections, the out-of-order store in use). Two cases also run at
# their default size, which passes a limit of the engine, and at one below it, which saves.
while read -r file name args; do
    # shellcheck disable=SC2086  # args are words
    generate python3 "$root/bench/pcapgen.py" "$name" "$gen/pcapgen/$file.pcap" $args
done <<EOF
download download --size 4194304
announce announce --connections 300 --send 20000
syn-flood syn-flood --count 2000
spread spread --connections 20 --segments 64
onebyte onebyte --count 5000
spoof spoof --size 2097152
deep-path deep-path
deep-path-20000 deep-path --components 20000
continues continues
continues-20 continues --count 20
log-name log-name
EOF
generate python3 "$tool" framing "$gen/framing"
generate python3 "$tool" traffic "$gen/traffic"

captures=()
labels=()
while IFS= read -r -d '' f; do
    captures+=("$root/$f")
    labels+=("$f")
done < <(cd "$root" && find tests/data -type f \( -name '*.pcap' -o -name '*.pcapng' \) -print0 | sort -z)
while IFS= read -r -d '' f; do
    captures+=("$gen/$f")
    labels+=("$f")
done < <(cd "$gen" && find pcapgen framing traffic -type f \( -name '*.pcap' -o -name '*.pcapng' \) -print0 | sort -z)
[[ ${#captures[@]} -gt 0 ]] || fail "no captures found"

# --- option sets ------------------------------------------------------------------------

# The index is written beside the output folder, not in it, and named the same in both runs,
# as is the output folder: paths in the index and in messages then match word for word.
option_sets=(
    ""
    "--index index.jsonl"
    "--keep-incomplete"
    "--methods all"
    "--no-decode"
    "--overwrite"
    "--index index.jsonl --keep-incomplete --methods all --no-decode --overwrite --subfolders"
)

# replay CLI RUN_DIR CAPTURE OPTION...: the run folder gets out/, stdout, stderr, status.
replay() {
    local cli=$1 dir=$2 capture=$3 status=0
    shift 3
    rm -rf -- "$dir"
    mkdir -p -- "$dir"
    # The shell's own note of a crash goes to shell.log: the exit status reports it.
    { (cd "$dir" && exec timeout --foreground -k 10 "$run_timeout" "$cli" -r "$capture" -o out "$@" \
        >stdout 2>stderr </dev/null); } 2>"$dir/shell.log" || status=$?
    echo "$status" >"$dir/status"
}

# --- replays ----------------------------------------------------------------------------

differences=0
pairs_differing=0
for i in "${!captures[@]}"; do
    for option_set in "${option_sets[@]}"; do
        read -r -a options <<<"$option_set"
        label="${labels[$i]} [${option_set:-plain}]"
        replay "$old_cli" "$work/runs/old" "${captures[$i]}" ${options[@]+"${options[@]}"}
        replay "$new_cli" "$work/runs/new" "${captures[$i]}" ${options[@]+"${options[@]}"}
        found=$(python3 "$tool" compare "$label" "$work/runs/old" "$work/runs/new") ||
            fail "cannot compare the runs of $label"
        if [[ -n $found ]]; then
            printf '%s\n' "$found"
            differences=$((differences + $(printf '%s\n' "$found" | wc -l)))
            pairs_differing=$((pairs_differing + 1))
            if $keep; then
                kept=$work/differ/$(printf '%03d' "$pairs_differing")
                mkdir -p "$kept"
                mv "$work/runs/old" "$work/runs/new" "$kept/"
                printf '%s\n' "$label" >"$kept/what"
            fi
        fi
    done
done
rm -rf -- "$work/runs"
if $keep && [[ $pairs_differing -gt 0 ]]; then
    echo "replay-diff: the runs that differ are kept in $work/differ (each folder's file 'what' names its replay)" >&2
fi

echo "replay-diff: ${#captures[@]} captures x ${#option_sets[@]} option sets, $differences differences"
if [[ $differences -ne 0 ]]; then
    exit 1
fi
