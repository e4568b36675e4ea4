#!/usr/bin/env bash
# Builds the example host program against an installed tree alone (its headers, library and
# pkg-config file) and runs it against the installed module simulator.
#   example_check.sh PREFIX EXAMPLE_SOURCE
set -euo pipefail
prefix=$1
example=$2
work=$(mktemp -d /tmp/corvantis_example.XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

libdir=$(dirname "$(find "$prefix" -name libcorvantis.a | head -n 1)")
[ -f "$libdir/pkgconfig/corvantis.pc" ] || { echo "missing corvantis.pc"; exit 1; }
# shellcheck disable=SC2046
PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++17 -o "$work/module-info" "$example" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs corvantis)

"$prefix/bin/corvantis-module-sim" --tcp 0 -s 40F5849A >"$work/sim.out" &
sim_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "module simulator did not start"; exit 1; }
out=$(timeout 30 "$work/module-info" --direct --tcp "127.0.0.1:$port")
echo "$out"
grep -q '^Serial number: 40F5849A$' <<<"$out"
