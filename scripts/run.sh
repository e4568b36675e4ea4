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

# Build retrieval against the reference update server: a demo catalog, the server on a
# loopback port of the system's choosing, and a throwaway store. The server is stopped and
# the files removed whatever happens.
server_demo() {
  local work server_pid url="" store status=0
  work=$(mktemp -d)
  build/sim/updateserver/corvantis-demo-catalog "$work/catalog" >/dev/null
  mkfifo "$work/url"
  build/sim/updateserver/corvantis-update-server --catalog "$work/catalog" --port 0 \
    >"$work/url" 2>"$work/server.log" &
  server_pid=$!
  exec 3<"$work/url"
  read -r -t 20 -u 3 url || true
  exec 3<&-
  if [ -z "$url" ]; then
    echo "reference update server did not start" >&2
    cat "$work/server.log" >&2
    status=1
  else
    store="$work/home/.quorvan"
    mkdir -p "$work/home"
    echo "== reference update server at $url"
    local run=(env HOME="$work/home" no_proxy='*' "$UPDATER" -u "$url" -i "$store")
    local args
    for args in "-B -d 40F5849A" "-G -d 40F5849A" "-G -d 40F5849A -b 1200" "-L -d 40F5849A" "-J -d 40F5849A"; do
      echo "\$ Updater $args -u $url -i $store"
      # shellcheck disable=SC2086
      "${run[@]}" $args || status=1
    done
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  echo "== update server log"
  cat "$work/server.log"
  rm -rf "$work"
  return "$status"
}
server_demo
