#!/usr/bin/env bash
# The host programs against an installed tree alone: the C++ example built once through the
# pkg-config file and once through the CMake package, and the Python example on the installed
# Python module, each run against the installed module simulator (identity, a stream reading, a
# store slot written by one and read by the others). Every installed header must build on its
# own, and the library's internal headers must not. With "discovery" (root only), the programs
# also list a simulated module found by network discovery inside two network namespaces made
# here, and connect to it there.
#   example_check.sh PREFIX EXAMPLE_SOURCE [discovery]
set -euo pipefail
prefix=$1
example=$(realpath "$2")
discovery=${3:-}
work=$(mktemp -d /tmp/corvantis_example.XXXXXX)
pids=()
netns=()
cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for ns in "${netns[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# start_sim OUTFILE COMMAND...: starts a module simulator, sets port to the port it prints.
start_sim() {
  local out=$1
  shift
  "$@" >"$out" &
  pids+=($!)
  port=
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "module simulator did not start"
  exit 1
}

# expect OUTPUT LINE...: every line must be in the output.
expect() {
  local out=$1 line
  shift
  for line in "$@"; do
    grep -qxF "$line" <<<"$out" || { echo "missing line: $line"; exit 1; }
  done
}

libdir=$(dirname "$(find "$prefix" -name libcorvantis.a | head -n 1)")
[ -f "$libdir/pkgconfig/corvantis.pc" ] || { echo "missing corvantis.pc"; exit 1; }
read -r -a cflags <<<"$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags corvantis)"
includedir=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=includedir corvantis)

# Every installed header builds on its own; the library's internal headers are not there.
count=0
while read -r header; do
  printf '#include "%s"\n' "${header#"$includedir"/}" >"$work/one.cpp"
  c++ -std=c++17 -fsyntax-only "${cflags[@]}" "$work/one.cpp" || { echo "$header does not build alone"; exit 1; }
  count=$((count + 1))
done < <(find "$includedir/corvantis" -name '*.h' | sort)
[ "$count" -gt 0 ] || { echo "no headers under $includedir/corvantis"; exit 1; }
for internal in device/engine/qLinkEngine.h qLinkEngine.h corvantis/qLinkEngine.h device/engine/qLinkTable.h \
    device/engine/qLinkInternal.h corvantis/qLinkInternal.h device/engine/packetfifo.h device/api/LinkImpl.h \
    device/api/LocklessQueue.h device/server/qServer.h device/common/qTime.h; do
  printf '#include "%s"\nint main() { return 0; }\n' "$internal" >"$work/internal.cpp"
  if c++ -std=c++17 -fsyntax-only "${cflags[@]}" "$work/internal.cpp" 2>/dev/null; then
    echo "internal header $internal builds against the installed tree"; exit 1
  fi
done
# Host programs of the former layout include the API by its old paths.
printf '#include "device/api/Module.h"\n#include "device/common/qLink.h"\n' >"$work/former.cpp"
c++ -std=c++17 -fsyntax-only "${cflags[@]}" "$work/former.cpp" || { echo "the former header paths do not build"; exit 1; }
echo "headers: $count build alone, internal ones refused"

# shellcheck disable=SC2046
PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++17 -o "$work/module-info" "$example" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs corvantis)

mkdir -p "$work/cmake"
cat >"$work/cmake/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.18)
project(host CXX)
find_package(corvantis 1.0 CONFIG REQUIRED)
add_executable(module-info "$example")
target_compile_features(module-info PRIVATE cxx_std_17)
target_link_libraries(module-info PRIVATE corvantis::corvantis)
EOF
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; echo "find_package(corvantis) failed"; exit 1; }
cmake --build "$work/cmake/build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
module=$(find "$prefix" -name 'corvantis*.so' | head -n 1)
[ -n "$module" ] || { echo "no Python module installed"; exit 1; }
pyexample=${example%.cpp}.py
[ -f "$pyexample" ] || { echo "missing $pyexample"; exit 1; }
cpp_pc=("$work/module-info")
cpp_cmake=("$work/cmake/build/module-info")
py=(env PYTHONPATH="$(dirname "$module")" "$python" "$pyexample")

start_sim "$work/sim.out" "$prefix/bin/corvantis-module-sim" --tcp 0 -s 40F5849A
identity=("Serial number: 40F5849A" "Model: 12" "Firmware: 3.2.1")
slot="Store slot 0.1: 16 bytes: 69 6e 73 74 61 6c 6c 65 64 20 6c 69 62 72 61 72"
out=$(timeout 30 "${cpp_pc[@]}" --direct --tcp "127.0.0.1:$port" --stream 61.1.0 --slot 0.1 --write "installed librar")
echo "$out"
expect "$out" "${identity[@]}" "Stream 61.1.0: 17" "$slot"
out=$(timeout 30 "${cpp_cmake[@]}" --direct --tcp "127.0.0.1:$port" --stream 61.2.0 --slot 0.1)
echo "$out"
expect "$out" "${identity[@]}" "Stream 61.2.0: 8738" "$slot"
out=$(timeout 30 "${py[@]}" --direct --tcp "127.0.0.1:$port" --stream 61.3.0 --slot 0.1)
echo "$out"
expect "$out" "${identity[@]}" "Stream 61.3.0: 858993459" "$slot"

[ "$discovery" = discovery ] || exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "discovery skipped: network namespaces need root and iproute2"
  exit 0
fi
# shellcheck source=../../scripts/netns_pair.sh
source "$(dirname "$0")/../../scripts/netns_pair.sh"
host=cvinst-h-$$
mod=cvinst-m-$$
netns=("$host" "$mod")
netns_pair "$host" "$mod" 10.200.12.1/24 10.200.12.2/24 || { echo "cannot make network namespaces"; exit 1; }
start_sim "$work/netsim.out" ip netns exec "$mod" "$prefix/bin/corvantis-module-sim" -s 2181F0EE -m 6 \
  --tcp 0 --bind 10.200.12.2 --discovery --discovery-if 10.200.12.2
found="Module 2181F0EE: model 6 ($("${py[@]:0:3}" -c 'import corvantis; print(corvantis.modelName(6))')) at 10.200.12.2:$port"
for program in cpp_cmake py; do
  declare -n run=$program
  out=$(timeout 30 ip netns exec "$host" "${run[@]}" --list tcpip)
  echo "$out"
  expect "$out" "$found"
  out=$(timeout 30 ip netns exec "$host" "${run[@]}" --direct --tcp "10.200.12.2:$port")
  expect "$out" "Serial number: 2181F0EE" "Model: 6"
  unset -n run
done
echo "discovery: found and connected inside network namespaces"
