#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plainly and once under
# AddressSanitizer and UndefinedBehaviorSanitizer. Any failure or sanitizer report fails it.
# The capture tests on the loopback interface need root (or sudo).
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

jobs=2
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUP_BUILD_APP=ON -DKESTRUP_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 600)
}

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  echo "Note: the live capture tests need root; running ctest through sudo."
  SUDO=(sudo -E)
fi

echo "== Plain build and tests"
"${SUDO[@]}" bash -c "$(declare -f run_suite); jobs=$jobs; run_suite build"

echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"${SUDO[@]}" bash -c "$(declare -f run_suite); jobs=$jobs; run_suite build-asan -DKESTRUP_SANITIZE=ON"

echo "All tests passed, plain and under the sanitizers."
