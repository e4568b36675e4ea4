#!/usr/bin/env bash
# Sets up the machine, builds Updater and the simulators, and runs the program's main job
# against the bundled simulators.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
UPDATER=build/Updater
echo "\$ Updater --help"
"$UPDATER" --help
