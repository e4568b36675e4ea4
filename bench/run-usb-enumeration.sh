#!/usr/bin/env bash
# USB enumeration timings on an emulated bus: run-usb-enumeration.sh [build dir] [benchmark options]
# Builds usb_enumeration_bench in the build dir (default: build) and runs it under umockdev-wrapper.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j2 --target usb_enumeration_bench >/dev/null
exec tests/usb/run-umockdev.sh "$dir/bench/usb_enumeration_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true "$@"
