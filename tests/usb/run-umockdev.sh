#!/bin/sh
# Runs a test binary under umockdev-wrapper. umockdev's preloaded library comes before the
# AddressSanitizer runtime, so ASan's link-order check is switched off; under ThreadSanitizer,
# reports from inside umockdev and GLib (not instrumented) are suppressed.
here=$(cd "$(dirname "$0")" && pwd)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/tsan.supp"
export ASAN_OPTIONS TSAN_OPTIONS
exec umockdev-wrapper "$@"
