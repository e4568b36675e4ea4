#!/usr/bin/env bash
# Sets up the machine, builds Updater and the simulators, and runs the program's main job
# against the bundled simulators.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/netns_pair.sh
bash scripts/setup.sh
bash scripts/build.sh build
UPDATER=build/Updater
echo "\$ Updater --help"
"$UPDATER" --help

# Simulators started below are stopped, and their scratch directories removed, whatever happens.
CLEANUP_PIDS=()
CLEANUP_DIRS=()
CLEANUP_NETNS=()

# SIGTERM, up to 5 s to end, then SIGKILL; the process is no longer cleaned up afterwards.
stop_process() {
  local pid=$1 i kept=()
  if kill -TERM "$pid" 2>/dev/null; then
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  for i in "${CLEANUP_PIDS[@]}"; do [ "$i" = "$pid" ] || kept+=("$i"); done
  CLEANUP_PIDS=("${kept[@]}")
}

cleanup() {
  local pid dir ns
  for pid in "${CLEANUP_PIDS[@]}"; do stop_process "$pid"; done
  for dir in "${CLEANUP_DIRS[@]}"; do rm -rf "$dir"; done
  CLEANUP_DIRS=()
  for ns in "${CLEANUP_NETNS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  CLEANUP_NETNS=()
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# Reads the first lines a program prints on standard output through a FIFO, waiting at most
# 20 s in all: start_with_lines DIR COUNT program args... sets STARTED_PID and STARTED_LINES.
start_with_lines() {
  local dir=$1 count=$2 line i
  shift 2
  mkfifo "$dir/stdout"
  "$@" >"$dir/stdout" 2>"$dir/stderr" &
  STARTED_PID=$!
  CLEANUP_PIDS+=("$STARTED_PID")
  STARTED_LINES=()
  exec 3<"$dir/stdout"
  for ((i = 0; i < count; i++)); do
    line=""
    read -r -t 20 -u 3 line || true
    STARTED_LINES+=("$line")
  done
  exec 3<&-
}

# The module simulator on a loopback TCP port and a serial pseudo-terminal. Each transport is
# shown to answer by one UEI get of the system entity's serial number (request 02 03 03 49 20;
# reply 02 07 03 09 00 and the serial number), raw on TCP and as a CRC-8 + COBS frame on the
# pty.
module_demo() {
  local work port pty reply status=0
  work=$(mktemp -d)
  CLEANUP_DIRS+=("$work")
  start_with_lines "$work" 2 build/sim/module/corvantis-module-sim -s 40F5849A --tcp 0 --pty -v
  port=${STARTED_LINES[0]}
  pty=${STARTED_LINES[1]}
  if [ -z "$port" ] || [ -z "$pty" ]; then
    echo "module simulator did not start" >&2
    cat "$work/stderr" >&2
    status=1
  else
    echo "== module simulator 40F5849A on 127.0.0.1:$port and $pty"
    reply=$(exec 4<>"/dev/tcp/127.0.0.1/$port" && printf '\x02\x03\x03\x49\x20' >&4 &&
      timeout 5 head -c 9 <&4 | od -An -tx1 | tr -s ' ' | sed 's/^ //') || true
    echo "TCP: serial number get 02 03 03 49 20 -> ${reply:-(no answer)}"
    [ "$reply" = "02 07 03 09 00 40 f5 84 9a" ] || status=1
    reply=$(stty -F "$pty" raw -echo min 0 time 20 && exec 4<>"$pty" &&
      printf '\x07\x02\x03\x03\x49\x20\xe5\x00' >&4 &&
      timeout 5 head -c 12 <&4 | od -An -tx1 | tr -s ' ' | sed 's/^ //') || true
    echo "pty: the same get, framed 07 02 03 03 49 20 e5 00 -> ${reply:-(no answer)}"
    [ "$reply" = "05 02 07 03 09 06 40 f5 84 9a 73 00" ] || status=1
  fi
  stop_process "$STARTED_PID"
  echo "== module simulator log"
  cat "$work/stderr"
  return "$status"
}

# Build retrieval against the reference update server: a demo catalog, the server on a
# loopback port of the system's choosing, and a throwaway store.
server_demo() {
  local work url store status=0
  work=$(mktemp -d)
  CLEANUP_DIRS+=("$work")
  build/sim/updateserver/corvantis-demo-catalog "$work/catalog" >/dev/null
  start_with_lines "$work" 1 build/sim/updateserver/corvantis-update-server --catalog "$work/catalog" --port 0
  url=${STARTED_LINES[0]}
  if [ -z "$url" ]; then
    echo "reference update server did not start" >&2
    cat "$work/stderr" >&2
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
  stop_process "$STARTED_PID"
  echo "== update server log"
  cat "$work/stderr"
  return "$status"
}

# The LPC boot-ROM simulator on a pseudo-terminal: the chip's fingerprint through its ROM.
lpc_demo() {
  local work pty status=0
  work=$(mktemp -d)
  CLEANUP_DIRS+=("$work")
  start_with_lines "$work" 1 build/sim/lpc/corvantis-lpc-sim -v
  pty=${STARTED_LINES[0]}
  if [ -z "$pty" ]; then
    echo "LPC simulator did not start" >&2
    status=1
  else
    echo "== LPC boot-ROM simulator on $pty"
    echo "\$ Updater -N -s $pty"
    env HOME="$work" "$UPDATER" -N -s "$pty" -i "$work/.quorvan" || status=1
  fi
  stop_process "$STARTED_PID"
  echo "== LPC simulator log"
  cat "$work/stderr"
  return "$status"
}

# The main job: a module on its own network and the update server, in two network namespaces
# made here ("host" 10.200.9.1, "module" 10.200.9.2, joined by a veth pair), so that module
# discovery never leaves them. Discover the module, list and download builds, update the module
# to the newest build, and discover it again with its new version and build.
main_job() {
  local work url store status=0 host=cvrun-h-$$ module=cvrun-m-$$ port
  work=$(mktemp -d)
  CLEANUP_DIRS+=("$work")
  if ! netns_pair "$host" "$module" 10.200.9.1/24 10.200.9.2/24 2>/dev/null; then
    echo "main job needs network namespaces (root and iproute2)" >&2
    return 1
  fi
  CLEANUP_NETNS+=("$host" "$module")

  build/sim/updateserver/corvantis-demo-catalog "$work/catalog" >/dev/null
  mkdir "$work/module" "$work/server"
  start_with_lines "$work/module" 1 ip netns exec "$module" build/sim/module/corvantis-module-sim \
    -s 40F5849A -m 6 -f 2.10.3 -b 1200 -n "Bench relay" --tcp 0 --bind 10.200.9.2 \
    --discovery --discovery-if 10.200.9.2 -v
  local simpid=$STARTED_PID
  port=${STARTED_LINES[0]}
  start_with_lines "$work/server" 1 ip netns exec "$host" \
    build/sim/updateserver/corvantis-update-server --catalog "$work/catalog" --port 0
  local serverpid=$STARTED_PID
  url=${STARTED_LINES[0]}
  if [ -z "$port" ] || [ -z "$url" ]; then
    echo "module simulator or update server did not start" >&2
    cat "$work/module/stderr" "$work/server/stderr" >&2
    status=1
  else
    echo "== main job: module 40F5849A at 10.200.9.2:$port, update server at $url"
    store="$work/home/.quorvan"
    mkdir -p "$work/home"
    local run=(ip netns exec "$host" env HOME="$work/home" no_proxy='*' "$UPDATER" -u "$url" -i "$store")
    local args
    for args in "-D -t TCPIP" "-B -d 40F5849A" "-G -d 40F5849A" "-U -d 40F5849A" "-D -t TCPIP"; do
      echo "\$ Updater $args -u $url -i $store"
      # shellcheck disable=SC2086
      "${run[@]}" $args || status=1
    done
    echo "\$ cat $store/updater/40F5849A/.settings"
    cat "$store/updater/40F5849A/.settings"
  fi
  stop_process "$serverpid"
  stop_process "$simpid"
  echo "== module simulator log (last lines)"
  tail -n 5 "$work/module/stderr"
  return "$status"
}

status=0
module_demo || status=1
server_demo || status=1
main_job || status=1
lpc_demo || status=1
exit "$status"
