#!/bin/sh
# Runs a test binary under umockdev-wrapper. umockdev's preloaded library comes before the
# AddressSanitizer runtime, so ASan's link-order check is switched off.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
