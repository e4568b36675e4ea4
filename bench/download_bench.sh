#!/usr/bin/env bash
# Whole-process download of a 4 MiB build with `Updater -G` against the curl tool fetching the
# same URL into `base64 -d`, both from the reference update server on loopback, in one run.
# Usage: bench/download_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${2:-7}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/sim/updateserver/corvantis-demo-catalog" --image-size $((4 << 20)) "$work/catalog" >/dev/null
mkfifo "$work/url"
"$BUILD/sim/updateserver/corvantis-update-server" --catalog "$work/catalog" --port 0 \
  >"$work/url" 2>"$work/server.log" &
server_pid=$!
url=""
read -r -t 20 url <"$work/url" || true
[ -n "$url" ] || { echo "update server did not start" >&2; exit 1; }
mkdir -p "$work/home"
export HOME="$work/home" no_proxy='*'

now() { date +%s.%N; }
# Median of the numbers on standard input.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

: >"$work/updater.times"
for i in $(seq "$RUNS"); do
  rm -rf "$work/store"
  t0=$(now)
  "$BUILD/Updater" -G -d 40F5849A -u "$url" -i "$work/store" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}' >>"$work/updater.times"
done
stored=$(find "$work/store" -name '*.bird' -size +4000k | head -n 1)
[ -n "$stored" ] || { echo "no 4 MiB build was stored" >&2; exit 1; }

# The download request exactly as the program sent it.
target=$(grep -o 'GET [^ ]*op=bird[^ ]*' "$work/server.log" | tail -n 1 | cut -d' ' -f2)
base=${url%%/cgi/*}
: >"$work/curl.times"
for i in $(seq "$RUNS"); do
  t0=$(now)
  curl -sS --fail "$base$target" | sed 1d | base64 -d >"$work/curl.bird"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}' >>"$work/curl.times"
done
cmp -s "$stored" "$work/curl.bird" || echo "note: stored file differs from the curl download (serial patching)" >&2

u=$(median <"$work/updater.times")
c=$(median <"$work/curl.times")
printf 'image: %d bytes, runs: %d\n' "$(stat -c %s "$stored")" "$RUNS"
printf 'Updater -G (median): %.3f s\n' "$u"
printf 'curl | base64 -d (median): %.3f s\n' "$c"
printf 'ratio: %.2f\n' "$(awk -v u="$u" -v c="$c" 'BEGIN {print u / c}')"
