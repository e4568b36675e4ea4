#!/usr/bin/env bash
# Updater -D -t TCPIP with one module, inside two network namespaces of its own (needs root):
# the program in "host" (10.200.8.1), the module simulator in "module" (10.200.8.2). Reports the
# mean wall time of the command over RUNS runs, the same run's baseline of the program doing
# nothing (--help), and the time against the 2 s listening window of module discovery.
# Usage: bench/discovery_commands.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/netns_pair.sh
build=${1:-build}
runs=${2:-5}
updater=$build/Updater
sim=$build/sim/module/corvantis-module-sim
[ -x "$updater" ] && [ -x "$sim" ] || { echo "build $updater and $sim first" >&2; exit 1; }

host=cvdc-h-$$
module=cvdc-m-$$
simpid=
work=$(mktemp -d)
cleanup() {
  [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null || true
  netns_pair_remove "$host" "$module"
  rm -rf "$work"
}
trap cleanup EXIT

netns_pair "$host" "$module" 10.200.8.1/24 10.200.8.2/24

ip netns exec "$module" "$sim" -s 40F5849A --tcp 0 --bind 10.200.8.2 --discovery --discovery-if 10.200.8.2 \
  >"$work/port" &
simpid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "module simulator did not start" >&2; exit 1; }

# Mean wall seconds of a command run in the host namespace.
mean() {
  local start end total=0 i
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    ip netns exec "$host" env HOME="$work" "$@" >"$work/out" 2>&1
    end=$(date +%s.%N)
    total=$(awk -v t="$total" -v a="$start" -v b="$end" 'BEGIN { print t + b - a }')
  done
  awk -v t="$total" -v n="$runs" 'BEGIN { print t / n }'
}

base=$(mean "$updater" --help)
disc=$(mean "$updater" -i "$work/store" -D -t TCPIP)
grep -q 40F5849A "$work/out" || { echo "the module was not listed:" >&2; cat "$work/out" >&2; exit 1; }
printf 'Updater --help (baseline)      %.3f s\n' "$base"
printf 'Updater -D -t TCPIP            %.3f s   (goal 2.100 s)\n' "$disc"
printf 'ratio to the 2 s window        %.3f\n' "$(awk -v d="$disc" 'BEGIN { print d / 2 }')"
printf 'above the baseline             %.3f s\n' "$(awk -v d="$disc" -v b="$base" 'BEGIN { print d - b }')"
