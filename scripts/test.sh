#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the plain suite, the suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# and a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export CTEST_OUTPUT_ON_FAILURE=1

echo "== plain build (at ${SECONDS}s)"
bash scripts/build.sh build
ctest --test-dir build -j"$JOBS" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (at ${SECONDS}s)"
bash scripts/build.sh build-asan -DSANITIZE=address -DBUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$JOBS" --timeout 600

echo "== ThreadSanitizer (threaded tests) (at ${SECONDS}s)"
mapfile -t threaded < <(grep -v '^\s*#' tests/threaded.txt | grep -v '^\s*$' || true)
if [ ${#threaded[@]} -gt 0 ]; then
  cmake -S . -B build-tsan -DSANITIZE=thread -DBUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j"$JOBS" --target "${threaded[@]}"
  # TSan needs a narrower address-space layout than some kernels give by default.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan -L threaded -j"$JOBS" --timeout 600
fi

echo "== fuzzing (${FUZZ_SECONDS}s per target) (at ${SECONDS}s)"
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DFUZZ=ON -DWERROR=OFF -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF
# Two targets at a time; each one's tail is shown, and any crash fails the run.
fuzz_one() {
  local bin=$1 name work status=0
  name=$(basename "$bin" _fuzz)
  work=build-fuzz/corpus-$name
  rm -rf "$work"; mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" >"build-fuzz/$name.log" 2>&1 || status=$?
  echo "-- $name (exit $status)"
  tail -n 3 "build-fuzz/$name.log"
  if [ "$status" -ne 0 ]; then tail -n 40 "build-fuzz/$name.log"; fi
  return "$status"
}
export -f fuzz_one
export FUZZ_SECONDS
find build-fuzz/fuzz -maxdepth 1 -name '*_fuzz' -type f -perm -u+x | sort |
  xargs -r -n1 -P"$JOBS" bash -c 'fuzz_one "$0"'
echo "== all tests passed (at ${SECONDS}s)"
