#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds the example host program against
# the installed headers and pkg-config file alone and runs it against the installed module
# simulator.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d /tmp/corvantis_install.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in Updater corvantis-module-sim corvantis-lpc-sim corvantis-sdp-sim \
    corvantis-update-server corvantis-demo-catalog; do
  [ -x "$prefix/bin/$program" ] || { echo "missing bin/$program"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name libcorvantis.a | head -n 1)")
[ -f "$libdir/pkgconfig/corvantis.pc" ] || { echo "missing corvantis.pc"; exit 1; }

# Only the installed tree: no include path or library of the build.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
c++ -std=c++17 -o "$prefix/module-info" "$src/examples/module_info.cpp" \
  $(pkg-config --cflags --libs corvantis)

"$prefix/bin/corvantis-module-sim" --tcp 0 -s 40F5849A >"$prefix/sim.out" &
sim_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(head -n 1 "$prefix/sim.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "module simulator did not start"; exit 1; }
out=$(timeout 30 "$prefix/module-info" --direct --tcp "127.0.0.1:$port")
echo "$out"
grep -q '^Serial number: 40F5849A$' <<<"$out"
