#!/usr/bin/env bash
# Sets up the machine, builds and runs every test, in three trees:
#   build        plain (gcc, optimised, no debug information): the program, simulators, examples
#                and benchmarks, and the checks only an uninstrumented tree can run (installed
#                tree, package);
#   build-asan   clang, AddressSanitizer + UndefinedBehaviorSanitizer: every test program, and
#                the fuzz targets (coverage on the project's libraries), each fuzzed for a while;
#   build-tsan   clang, ThreadSanitizer: the test programs labelled "threaded".
# The tests spend most of their time waiting for their peers, so the plain checks and the
# ThreadSanitizer build run beside the AddressSanitizer tests, and the fuzzers beside the
# ThreadSanitizer tests; builds and fuzzers at a lower priority than the tests. Each stage prints the time since the start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export CTEST_OUTPUT_ON_FAILURE=1
export ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage() { echo "== $1 (at ${SECONDS}s)"; }
failed=()

# Runs "$@" (a function or a command) in the background at low priority, output in log $1;
# sets bg_pid.
background() {
  local log=$1; shift
  ( renice -n 10 -p "$BASHPID" >/dev/null; "$@" ) >"$log" 2>&1 &
  bg_pid=$!
}
# Waits for a background job; shows its log's tail and records the failure.
finish() {
  local pid=$1 log=$2 what=$3 status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    failed+=("$what")
  fi
  echo "-- $what: exit $status (at ${SECONDS}s)"
}

fuzz_one() {
  local bin=$1 name work status=0
  name=$(basename "$bin" _fuzz)
  work=build-asan/corpus-$name
  rm -rf "$work"; mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  "$bin" -max_total_time="$FUZZ_SECONDS" -artifact_prefix=build-asan/"$name"- -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" >"build-asan/$name.log" 2>&1 || status=$?
  echo "-- $name (exit $status)"
  tail -n 3 "build-asan/$name.log"
  if [ "$status" -ne 0 ]; then tail -n 40 "build-asan/$name.log"; fi
  return "$status"
}
# Every fuzz target for FUZZ_SECONDS, two at a time; any crash fails.
fuzz_all() {
  export -f fuzz_one
  export FUZZ_SECONDS
  find build-asan/fuzz -maxdepth 1 -name '*_fuzz' -type f -perm -u+x | sort |
    xargs -r -n1 -P"$JOBS" bash -c 'fuzz_one "$0"'
}
tsan_build() {
  CC=clang CXX=clang++ BUILD_TARGET=threaded_tests bash scripts/build.sh build-tsan -DSANITIZE=thread \
    -DBUILD_BENCH=OFF -DBUILD_TEST_PROGRAMS=ON
}

stage "plain build"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DBUILD_TEST_PROGRAMS=OFF

stage "AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the fuzz targets)"
CC=clang CXX=clang++ bash scripts/build.sh build-asan -DSANITIZE=address -DFUZZ=ON -DBUILD_BENCH=OFF \
  -DBUILD_TEST_PROGRAMS=ON

stage "AddressSanitizer + UndefinedBehaviorSanitizer tests and plain checks; ThreadSanitizer build beside them"
mkdir -p build-tsan
background build-tsan/build.log tsan_build
tsan_pid=$bg_pid
ctest --test-dir build -L plain -j"$JOBS" --timeout 300 >build/plain-checks.log 2>&1 &
plain_pid=$!
ctest --test-dir build-asan -j"$TEST_JOBS" --timeout 600 || failed+=("AddressSanitizer tests")
finish "$plain_pid" build/plain-checks.log "plain checks"
cat build/plain-checks.log
finish "$tsan_pid" build-tsan/build.log "ThreadSanitizer build"

stage "ThreadSanitizer tests; fuzzing (${FUZZ_SECONDS}s per target) beside them"
background build-asan/fuzz.log fuzz_all
fuzz_pid=$bg_pid
if [ -d build-tsan/tests ]; then
  # TSan needs a narrower address-space layout than some kernels give by default.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan -L threaded -j"$TEST_JOBS" --timeout 600 ||
    failed+=("ThreadSanitizer tests")
fi
finish "$fuzz_pid" build-asan/fuzz.log "fuzzing"
cat build-asan/fuzz.log

if [ ${#failed[@]} -gt 0 ]; then
  stage "FAILED: ${failed[*]}"
  exit 1
fi
stage "all tests passed"
