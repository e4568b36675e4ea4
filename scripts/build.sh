#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <dir> [cmake options...]
# BUILD_TARGET=<target> builds that target only.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
# A new tree builds with Ninja where it is installed; an existing one keeps its generator.
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
