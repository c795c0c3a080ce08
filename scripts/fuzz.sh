#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each of them.
#
#   scripts/fuzz.sh [seconds]   seconds per target (default 60)
#
# Environment: FUZZ_RUNS and FUZZ_SEED (below), FUZZ_TARGETS (a subset, blank-separated), FUZZ_JOBS (build jobs, default 2),
# FUZZ_BUILD (build folder, default build-fuzz), FUZZ_BUILD_ONLY=1 (build and make the seeds,
# run nothing: for scripts that run a target their own way). The corpora grow in
# build-fuzz/corpus/<target> from seeds made of the test fixtures; a crash leaves its input in
# build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
# FUZZ_RUNS: that many inputs per target from a fixed seed (FUZZ_SEED, default 1) instead of a
# time: the same inputs on every machine, so a run that passes here passes in CI, and one
# that fails fails again.
budget=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && budget=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}")
build=${FUZZ_BUILD:-build-fuzz}
targets=${FUZZ_TARGETS:-fuzz_dispatch fuzz_response fuzz_headertext fuzz_savepath fuzz_framing fuzz_tls_records fuzz_h2_frames fuzz_h2_differential}
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)

cmake -S . -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUP_BUILD_FUZZ=ON -DKESTRUP_BUILD_APP=OFF -DKESTRUP_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
if ! cmake --build "$build" -j"${FUZZ_JOBS:-2}" --target $targets >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log" >&2
  exit 1
fi

python3 fuzz/make_seeds.py tests/data "$build/seeds"
[ "${FUZZ_BUILD_ONLY:-}" = 1 ] && exit 0
mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for target in $targets; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  if [ -n "${FUZZ_RUNS:-}" ]; then echo "== $target for $FUZZ_RUNS inputs"; else echo "== $target for ${seconds}s"; fi
  log="$build/logs/$target.log"
  # Inputs that failed before are tried first: those that no longer fail are dropped.
  for old in "$build/findings/$target-"{crash,leak,timeout,oom}-*; do
    [ -e "$old" ] || continue
    if "$build/fuzz/$target" "$old" >/dev/null 2>&1; then rm -f "$old"; fi
  done
  # fuzz_framing reads generator choices, not HTTP text: the HTTP words would only be noise.
  dict=(-dict=fuzz/http.dict)
  [ "$target" = fuzz_framing ] && dict=()
  # The HTTP/2 targets read frames and HPACK, in which the HTTP/1 words are only noise.
  case "$target" in fuzz_h2_*) dict=() ;; esac
  # The framing target can leave out generator features (KESTRUP_FRAMING_AVOID, a comma
  # list) whose faults are known and not fixed yet; none is left out now. Set the variable to
  # look past one while it is being fixed.
  export KESTRUP_FRAMING_AVOID="${KESTRUP_FRAMING_AVOID-}"
  "$build/fuzz/$target" "${budget[@]}" -max_len=65536 -timeout=60 -rss_limit_mb=2048 \
    "${dict[@]}" -artifact_prefix="$build/findings/$target-" -print_final_stats=1 \
    "$corpus" "$build/seeds/$target" >"$log" 2>&1 || true
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$log" || true
  # Slow inputs are noted by libFuzzer but are not failures.
  rm -f "$build/findings/$target-slow-unit-"*
  # Any one kind of finding fails the run (ls of the four patterns together fails whenever
  # one of them matches nothing, which hid every finding).
  found=0
  for f in "$build/findings/$target-"{crash,leak,timeout,oom}-*; do
    [ -e "$f" ] && found=1
  done
  if [ "$found" = 1 ]; then
    tail -n 40 "$log" >&2
    echo "$target: findings in $build/findings/, whole output in $log" >&2
    status=1
  fi
done
exit $status
