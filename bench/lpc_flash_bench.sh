#!/usr/bin/env bash
# LPC flash of a 256 KiB image at 115200 baud through the LPC simulator with line pacing on:
# `Updater -U -t RECOVER` (whole process: fingerprint, erase, transfer, start) against the
# line-rate bound (UU-encoded lines plus checksum exchanges at 10 bits per byte) and against
# lpc21isp writing the same image to the same simulator, in one run. Erase and copy take no
# time in the simulator here, so only the line is measured. About a minute.
# Usage: bench/lpc_flash_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BAUD=115200
SIZE=$((256 << 10))
FINGERPRINT=(0BADC0DE 12345678 9ABCDEF0 0F1E2D3C)
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The image (raw for lpc21isp, scrambled with the fingerprint in a BIRD file for the Updater)
# and the line-rate bound of writing it through the RAM buffer in 4096-byte chunks.
bound=$(python3 - "$work" "$SIZE" "$BAUD" "${FINGERPRINT[@]}" <<'PY'
import random, struct, sys, zlib
work, size, baud = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
key = b"".join(bytes.fromhex(w) for w in sys.argv[4:8])
rng = random.Random(14)
plain = bytearray(rng.getrandbits(8) for _ in range(size))
words = struct.unpack("<7I", plain[:28])
plain[28:32] = struct.pack("<I", (-sum(words)) & 0xFFFFFFFF)  # valid vector checksum
open(work + "/image.bin", "wb").write(plain)
scrambled, previous = bytearray(), 0
for i, b in enumerate(plain):
    scrambled.append(b ^ key[i % 16] ^ previous)
    previous = b
def block(kind, payload):
    return bytes([kind]) + struct.pack(">I", len(payload)) + payload
blocks = block(1, struct.pack(">I", 0) + scrambled) + block(1, struct.pack(">II", 0x7FFF8, 0))
body = struct.pack(">I", 2) + blocks
body += struct.pack(">I", sum(body) & 0xFFFFFFFF)
open(work + "/image.bird", "wb").write(b"bird\x01\x01" + zlib.compress(body, 9))
line_bytes = 0
for chunk in range(0, size, 4096):
    data = plain[chunk:chunk + 4096]
    for group in range(0, len(data), 900):
        part = data[group:group + 900]
        for line in range(0, len(part), 45):
            n = len(part[line:line + 45])
            line_bytes += 1 + 4 * ((n + 2) // 3) + 2
        line_bytes += len(str(sum(part))) + 2 + len("OK\r\n")
print(line_bytes * 10 / baud)
PY
)

mkfifo "$work/pty"
"$BUILD/sim/lpc/corvantis-lpc-sim" --pace "$BAUD" --erase-ms 0 --copy-ms 0 \
  --serial "$(IFS=,; echo "${FINGERPRINT[*]}")" --flash-out "$work/flash.bin" >"$work/pty" 2>"$work/sim.log" &
sim_pid=$!
pty=""
read -r -t 20 pty <"$work/pty" || true
[ -n "$pty" ] || { echo "LPC simulator did not start" >&2; exit 1; }

now() { date +%s.%N; }
t0=$(now)
"$BUILD/Updater" -U -t RECOVER -s "$pty" -o "$BAUD" -f "$work/image.bird" -i "$work/store" >"$work/updater.out"
t1=$(now)
kill -USR1 "$sim_pid"
sleep 0.5
cmp -n "$SIZE" "$work/flash.bin" "$work/image.bin" || { echo "the Updater did not write the image" >&2; exit 1; }

kill -HUP "$sim_pid"  # reset into ISP mode for the next client
sleep 0.2
t2=$(now)
lpc21isp -bin "$work/image.bin" "$pty" "$BAUD" 14746 >"$work/lpc21isp.out" 2>&1 ||
  { cat "$work/lpc21isp.out" >&2; exit 1; }
t3=$(now)

awk -v u="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    -v l="$(awk -v a="$t2" -v b="$t3" 'BEGIN {print b - a}')" -v bound="$bound" -v size="$SIZE" -v baud="$BAUD" 'BEGIN {
  printf "LPC flash of %d bytes at %d baud (paced simulator)\n", size, baud
  printf "  line-rate bound      %8.2f s\n", bound
  printf "  Updater -U RECOVER   %8.2f s   %.3fx the bound\n", u, u / bound
  printf "  lpc21isp             %8.2f s   %.3fx the bound\n", l, l / bound
  printf "  Updater / lpc21isp   %8.3f\n", u / l
}'
