#!/usr/bin/env bash
# Bash completion of Updater: every usage option, transports after -t, serial ports after -s,
# the serial numbers of the store's modules after -d and -r (the store of -i when given), their
# stored builds after -b.
#   completion_check.sh BUILD SOURCE
set -uo pipefail
build=$1
src=$2
here=$(dirname "$0")
work=$(mktemp -d /tmp/corvantis_completion.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# shellcheck source=/dev/null
source "$src/packaging/bash-completion/Updater"
complete -p Updater | grep -q -- '-F _Updater' || fail "Updater has no completion function"

# Completions for the command line "$@", the last word being completed; sorted, one a line.
completions() {
  COMP_WORDS=(Updater "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _Updater
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}
expect() {
  local want=$1 got
  shift
  got=$(completions "$@" | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "Updater $* -> '$got', expected '$want'"
}

# A store as Updater leaves it, under HOME and under a directory given with -i.
export HOME=$work/home
store=$HOME/.quorvan/updater
mkdir -p "$store/40F5849A" "$store/2181F0EE" "$store/notes" "$work/other/updater/DEADBEEF"
touch "$store/40F5849A/1200.bird" "$store/40F5849A/1300.bird" "$store/40F5849A/.settings" \
  "$store/2181F0EE/950.bird" "$work/ttyFAKE0"

offered=$(completions "")
while read -r option; do
  grep -qxF -- "$option" <<<"$offered" || fail "option $option not completed"
done < <(bash "$here/usage_options.sh" updater "$build/Updater")
expect "-OVERRIDE " -O

expect "RECOVER TCPIP USB " -U -t ""
expect "TCPIP " -D -t T
ports=$(completions -N -s "")
grep -qx USB <<<"$ports" || fail "-s does not offer USB (the boot ROM over USB HID)"
for port in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
  [ -e "$port" ] && { grep -qxF "$port" <<<"$ports" || fail "-s does not offer $port"; }
done
expect "$work/ttyFAKE0 " -N -s "$work/tty"

expect "2181F0EE 40F5849A all " -U -d ""
expect "40F5849A " -U -d 4
expect "2181F0EE 40F5849A all " -U -d = ""
expect "2181F0EE 40F5849A " -D -r ""
expect "DEADBEEF all " -i "$work/other" -U -d ""
expect "1200 1300 " -U -d 40F5849A -b ""
expect "950 " -U -d 0x2181f0ee -b ""

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "completion: options, transports, serial ports, stored modules and builds"
