#!/usr/bin/env bash
# Sets up the machine, builds and runs every test, in three trees:
#   build        plain (gcc, optimised): the program, simulators, examples and benchmarks, and
#                the checks only an uninstrumented tree can run (installed tree, package);
#   build-asan   clang, AddressSanitizer + UndefinedBehaviorSanitizer: every test program, and
#                the fuzz targets (coverage on the project's libraries), each fuzzed for a while;
#   build-tsan   ThreadSanitizer: the test programs labelled "threaded".
# Each stage prints the time since the start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export CTEST_OUTPUT_ON_FAILURE=1
stage() { echo "== $1 (at ${SECONDS}s)"; }

stage "plain build"
bash scripts/build.sh build -DBUILD_TEST_PROGRAMS=OFF
stage "plain checks"
ctest --test-dir build -L plain -j"$JOBS" --timeout 300

stage "AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with fuzz targets)"
CC=clang CXX=clang++ bash scripts/build.sh build-asan -DSANITIZE=address -DFUZZ=ON -DBUILD_BENCH=OFF \
  -DBUILD_TEST_PROGRAMS=ON
stage "AddressSanitizer + UndefinedBehaviorSanitizer tests"
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$JOBS" --timeout 600

stage "fuzzing (${FUZZ_SECONDS}s per target)"
# Two targets at a time; each one's tail is shown, and any crash fails the run.
fuzz_one() {
  local bin=$1 name work status=0
  name=$(basename "$bin" _fuzz)
  work=build-asan/corpus-$name
  rm -rf "$work"; mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" >"build-asan/$name.log" 2>&1 || status=$?
  echo "-- $name (exit $status)"
  tail -n 3 "build-asan/$name.log"
  if [ "$status" -ne 0 ]; then tail -n 40 "build-asan/$name.log"; fi
  return "$status"
}
export -f fuzz_one
export FUZZ_SECONDS
find build-asan/fuzz -maxdepth 1 -name '*_fuzz' -type f -perm -u+x | sort |
  xargs -r -n1 -P"$JOBS" bash -c 'fuzz_one "$0"'

stage "ThreadSanitizer build (threaded tests)"
cmake -S . -B build-tsan -DSANITIZE=thread -DBUILD_BENCH=OFF -DBUILD_TEST_PROGRAMS=ON >/dev/null
cmake --build build-tsan -j"$JOBS" --target threaded_tests
stage "ThreadSanitizer tests"
# TSan needs a narrower address-space layout than some kernels give by default.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan -L threaded -j"$JOBS" --timeout 600
stage "all tests passed"
