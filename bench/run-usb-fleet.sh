#!/usr/bin/env bash
# -U of 8 modules on an emulated USB bus against one:
# run-usb-fleet.sh [build dir] [MODULES] [RUNS] [IMAGE_KIB]
# Builds fleet_usb_update_bench and the Updater in the build dir (default: build) and runs the
# benchmark under umockdev-wrapper; the Updater runs as its child on the same emulated bus.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j2 --target fleet_usb_update_bench Updater >/dev/null
exec tests/usb/run-umockdev.sh "$dir/bench/fleet_usb_update_bench" "$dir/Updater" "$@"
