#!/usr/bin/env bash
# Network discovery timings inside two namespaces of their own (needs root): the bench runs in
# "host" (10.200.7.1), the module simulator answers in "module" (10.200.7.2).
# Usage: bench/network_discovery.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/netns_pair.sh
build=${1:-build}
benchArgs=("${@:2}")
bench=$build/bench/network_discovery_bench
sim=$build/sim/module/corvantis-module-sim
[ -x "$bench" ] && [ -x "$sim" ] || { echo "build $bench and $sim first" >&2; exit 1; }

host=cvnd-bh-$$
module=cvnd-bm-$$
simpid=
out=$(mktemp)
cleanup() {
  [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null || true
  netns_pair_remove "$host" "$module"
  rm -f "$out"
}
trap cleanup EXIT

netns_pair "$host" "$module" 10.200.7.1/24 10.200.7.2/24

ip netns exec "$module" "$sim" --tcp 0 --bind 10.200.7.2 --discovery --discovery-if 10.200.7.2 >"$out" &
simpid=$!
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
[ -s "$out" ] || { echo "module simulator did not start" >&2; exit 1; }

ip netns exec "$host" "$bench" "${benchArgs[@]}"
