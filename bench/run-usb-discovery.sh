#!/usr/bin/env bash
# Updater -D over an emulated USB bus with 8 modules: run-usb-discovery.sh [build dir] [benchmark options]
# Builds usb_discovery_command_bench, its floor probe and the Updater in the build dir (default:
# build) and runs the benchmark under umockdev-wrapper; the Updater and the probe run as its
# children on the same emulated bus.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j2 --target usb_discovery_command_bench usb_floor_probe Updater >/dev/null
CORVANTIS_BUILD_DIR=$dir exec tests/usb/run-umockdev.sh "$dir/bench/usb_discovery_command_bench" "$@"
