#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plainly and once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a short time, then
# the Windows build under Wine. Any failure, sanitizer report or fuzz finding fails it.
# Building and most tests run as the invoking user; only the tests labelled "root" in CMake
# (live capture on lo, switching to another user) run through sudo. As root, all run as root.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh --tests

jobs=2
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "test.sh: the tests that capture on lo need root: install sudo, or run test.sh as root" >&2
    exit 1
  fi
  echo "Note: the tests that capture on lo need root; only those run through sudo."
  SUDO=(sudo -E)
  sudo -v # ask for the password now, not after the first build
fi
owner="$(id -u):$(id -g)"

# Files that root made in a build folder (an earlier run of this script under sudo, or the
# logs CTest writes during the root-only tests) are handed back to the invoking user.
reclaim() {
  [ -d "$1" ] && sudo chown -R --from=0 "$owner" "$1"
  return 0
}

run_suite() {
  local dir=$1; shift
  [ ${#SUDO[@]} -gt 0 ] && reclaim "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUP_BUILD_APP=ON -DKESTRUP_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local ctest=(ctest --test-dir "$dir" --output-on-failure --timeout 600)
  if [ ${#SUDO[@]} -eq 0 ]; then
    "${ctest[@]}"
    return
  fi
  local status=0
  "${ctest[@]}" -LE root || status=1
  echo "-- Tests that need root, through sudo"
  "${SUDO[@]}" "${ctest[@]}" -L root || status=1
  reclaim "$dir"
  return $status
}

echo "== Plain build and tests"
run_suite build

echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build-asan -DKESTRUP_SANITIZE=ON

echo "== Fuzz targets, a short run each"
# A fixed number of inputs from a fixed seed: the same run on every machine.
FUZZ_RUNS=20000 scripts/fuzz.sh

echo "== Windows build: engine tests and a replay under Wine, compared with Linux"
[ ${#SUDO[@]} -gt 0 ] && reclaim build-win && reclaim build-win-deps
scripts/test-windows.sh build "$jobs"

echo "All tests passed, plain, under the sanitizers, in the fuzz targets and under Wine."
