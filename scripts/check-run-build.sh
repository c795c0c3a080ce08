#!/bin/sh
# Configures the tree as run.sh builds it, with the packages that only test.sh installs
# (GoogleTest, Google Benchmark, Python) made impossible to find: the build run.sh makes must
# need none of them.
#   check-run-build.sh SOURCE_DIR
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! cmake -S "$1" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DKESTRUP_BUILD_TESTS=OFF \
    -DKESTRUP_BUILD_BENCH=OFF -DKESTRUP_BUILD_FUZZ=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log" >&2
    echo "FAIL: the build of run.sh needs a package that only test.sh installs" >&2
    exit 1
fi
