#!/usr/bin/env bash
# Builds the example host program against an installed tree alone, once through its pkg-config
# file and once through its CMake package, and runs both against the installed module simulator.
# Every installed header must build on its own, and the library's internal headers must not.
#   example_check.sh PREFIX EXAMPLE_SOURCE
set -euo pipefail
prefix=$1
example=$(realpath "$2")
work=$(mktemp -d /tmp/corvantis_example.XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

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
done < <(find "$includedir" -name '*.h' | sort)
[ "$count" -gt 0 ] || { echo "no headers under $includedir"; exit 1; }
for internal in device/common/qLinkEngine.h qLinkEngine.h device/common/qLinkTable.h device/api/LinkImpl.h \
    device/api/LocklessQueue.h device/api/packetfifo.h; do
  printf '#include "%s"\nint main() { return 0; }\n' "$internal" >"$work/internal.cpp"
  if c++ -std=c++17 -fsyntax-only "${cflags[@]}" "$work/internal.cpp" 2>/dev/null; then
    echo "internal header $internal builds against the installed tree"; exit 1
  fi
done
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

"$prefix/bin/corvantis-module-sim" --tcp 0 -s 40F5849A >"$work/sim.out" &
sim_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "module simulator did not start"; exit 1; }
for program in "$work/module-info" "$work/cmake/build/module-info"; do
  out=$(timeout 30 "$program" --direct --tcp "127.0.0.1:$port")
  echo "$out"
  grep -q '^Serial number: 40F5849A$' <<<"$out" || { echo "$program: no serial number"; exit 1; }
done
