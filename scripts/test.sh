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

echo "== plain build"
bash scripts/build.sh build
ctest --test-dir build -j"$JOBS" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DSANITIZE=address -DBUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$JOBS" --timeout 600

echo "== ThreadSanitizer (threaded tests)"
mapfile -t threaded < <(grep -v '^\s*#' tests/threaded.txt | grep -v '^\s*$' || true)
if [ ${#threaded[@]} -gt 0 ]; then
  cmake -S . -B build-tsan -DSANITIZE=thread -DBUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j"$JOBS" --target "${threaded[@]}"
  # TSan needs a narrower address-space layout than some kernels give by default.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan -L threaded -j"$JOBS" --timeout 600
fi

echo "== fuzzing (${FUZZ_SECONDS}s per target)"
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DFUZZ=ON -DWERROR=OFF -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF
for bin in build-fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  work=build-fuzz/corpus-$name
  rm -rf "$work"; mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "-- $name"
  "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -n 3
  test "${PIPESTATUS[0]}" -eq 0
done
echo "== all tests passed"
