#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds the example host program against
# the installed headers and pkg-config file alone and runs it against the installed module
# simulator.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d /tmp/corvantis_install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in Updater corvantis-module-sim corvantis-lpc-sim corvantis-sdp-sim \
    corvantis-update-server corvantis-demo-catalog; do
  [ -x "$prefix/bin/$program" ] || { echo "missing bin/$program"; exit 1; }
done
bash "$src/tests/packaging/example_check.sh" "$prefix" "$src/examples/module_info.cpp" discovery
