#!/usr/bin/env bash
# A long run of fuzz_framing, the engine's framing against libhttp-parser's (not a test; CI
# runs the target for seconds through scripts/fuzz.sh).
#
#   bench/fuzz_framing.sh [seconds]   how long to fuzz (default 3600)
#
# Environment: FUZZ_BUILD (build folder, default build-fuzz), KESTRUP_FRAMING_AVOID (generator
# features left out, see fuzz/fuzz_framing.cpp).
#
# One fuzzing process at a time that goes on after a disagreement (libFuzzer's -fork=1
# -ignore_crashes=1), so an hour finds every fault it can reach instead of stopping at the
# first. The corpus is the one scripts/fuzz.sh grows; findings go to
# FUZZ_BUILD/bench-framing/findings-<time>/. At the end it prints the executions, the corpus
# size, and the findings grouped by what differed, with one input of each group.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3600}
build=${FUZZ_BUILD:-build-fuzz}
target=fuzz_framing
FUZZ_TARGETS=$target FUZZ_BUILD_ONLY=1 FUZZ_BUILD="$build" scripts/fuzz.sh
fuzzer="$build/fuzz/$target"
corpus="$build/corpus/$target"
findings="$build/bench-framing/findings-$(date +%Y%m%d-%H%M%S)"
log="$findings/fuzz.log"
mkdir -p "$corpus" "$findings"

# Stacks are not symbolized while fuzzing: a disagreement's message says what it is, and
# each finding is run again below.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1:symbolize=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "== $target for ${seconds}s${KESTRUP_FRAMING_AVOID:+, leaving out $KESTRUP_FRAMING_AVOID}; log in $log"
started=$(date +%s)
"$fuzzer" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" \
  -max_len=65536 -timeout=60 -rss_limit_mb=2048 -artifact_prefix="$findings/" \
  "$corpus" "$build/seeds/$target" >"$log" 2>&1 || true
ended=$(date +%s)

last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
echo "ran $((ended - started)) s, ${execs:-0} executions, $(ls "$corpus" | wc -l) inputs in the corpus"
echo "last status: ${last:-none}"

shopt -s nullglob
found=("$findings"/crash-* "$findings"/timeout-* "$findings"/oom-* "$findings"/leak-*)
echo "findings: ${#found[@]}"
[ ${#found[@]} -eq 0 ] && exit 0
# Grouped by the first line that says what went wrong, numbers left out.
for input in "${found[@]}"; do
  what=$(ASAN_OPTIONS=symbolize=1 "$fuzzer" -timeout=60 "$input" 2>&1 |
    grep -m1 -E '==== framing|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY' || true)
  printf '%s\t%s\n' "$(sed -E 's/[0-9]+/N/g; s/kestrup-fuzz-framing-[A-Za-z0-9]+/.../g' <<<"${what:-no longer fails}")" "$input"
done | sort | awk -F'\t' '{ n[$1]++; if (!($1 in ex)) ex[$1] = $2 } END { for (k in n) printf "%5d  %s  (e.g. %s)\n", n[k], k, ex[k] }' |
  sort -rn
exit 1
