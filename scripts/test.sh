#!/usr/bin/env bash
# Builds and runs every test: the normal build (warnings as errors), then the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer (clang, which
# also builds the fuzz targets and runs them over their corpora), then the
# concurrency tests under ThreadSanitizer. Real peers (MariaDB, Redis, SMTP)
# are started and stopped by CTest fixtures inside each run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Let ccache share results between clones in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRONTAB_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs"

echo "== ASan + UBSan build (clang)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCRONTAB_SANITIZE=asan -DCRONTAB_FUZZ=ON -DCRONTAB_BENCH=OFF -DCRONTAB_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs"

echo "== TSan build (clang), concurrency tests"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCRONTAB_SANITIZE=tsan -DCRONTAB_BENCH=OFF -DCRONTAB_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target tsan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j"$jobs" -L tsan
