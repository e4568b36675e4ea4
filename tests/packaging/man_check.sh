#!/usr/bin/env bash
# Renders every man page of the build with man -l and checks that it documents, as an entry of its
# OPTIONS or COMMANDS section, every option its program's usage text names. Updater's page must
# also name every environment variable the program reads and have examples of discovery,
# download, update and recovery.
#   man_check.sh BUILD SOURCE
set -euo pipefail
build=$1
src=$2
here=$(dirname "$0")
work=$(mktemp -d /tmp/corvantis_man.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Rendered page as plain text; groff's warnings count as failures.
render() {
  local page=$1 out=$2
  LC_ALL=C MANWIDTH=100 man --warnings -l "$page" 2>"$work/warnings" | col -bx >"$out"
  [ -s "$work/warnings" ] && fail "$page: $(cat "$work/warnings")"
  grep -q '^NAME' "$out" || fail "$page renders without a NAME section"
}

# Lines of the named sections (headings start in column 0).
section() {
  awk -v want="$2" '/^[A-Z]/ { on = index(" " want " ", " " $0 " ") > 0; next } on' "$1"
}

# Entry lines: the terms of the section's tagged paragraphs, indented by 7 columns.
check_options() {
  local text=$1 kind=$2 program=$3 option
  section "$text" "OPTIONS COMMANDS" | grep -E '^ {7}-' >"$work/terms" || true
  while read -r option; do
    grep -qE -- "(^|[ ,])${option}([ ,=]|\$)" "$work/terms" || fail "$(basename "$text"): no entry for $option"
  done < <(bash "$here/usage_options.sh" "$kind" "$program")
}

pages=(
  "Updater updater $build/Updater"
  "corvantis-module-sim sim $build/sim/module/corvantis-module-sim"
  "corvantis-lpc-sim sim $build/sim/lpc/corvantis-lpc-sim"
  "corvantis-sdp-sim sim $build/sim/sdp/corvantis-sdp-sim"
  "corvantis-update-server sim $build/sim/updateserver/corvantis-update-server"
  "corvantis-demo-catalog sim $build/sim/updateserver/corvantis-demo-catalog"
)
for entry in "${pages[@]}"; do
  read -r name kind program <<<"$entry"
  page=$build/packaging/man/$name.1.gz
  [ -f "$page" ] || { fail "no man page $page"; continue; }
  render "$page" "$work/$name.txt"
  check_options "$work/$name.txt" "$kind" "$program"
done

text=$work/Updater.txt
[ -s "$text" ] || { echo "$failures failures; Updater(1) not rendered"; exit 1; }
for heading in SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$heading" "$text" || fail "Updater(1) has no $heading section"
done
while read -r variable; do
  section "$text" ENVIRONMENT | grep -qw -- "$variable" || fail "Updater(1): $variable not under ENVIRONMENT"
done < <(grep -rhoE '(getenv|EnvNumber)\("[A-Z_]+"' "$src"/{app,base,firmware,server,store,recovery,updater} |
  sed -E 's/.*\("//; s/"$//' | sort -u)
for example in "Updater -D" "Updater -G -d" "Updater -U -d" "Updater -U -t RECOVER -s"; do
  section "$text" EXAMPLES | grep -qF -- "$example" || fail "Updater(1): no example '$example'"
done
section "$text" "EXIT STATUS" | grep -qE '^ {7}0( |$)' || fail "Updater(1): exit code 0 not listed"
section "$text" "EXIT STATUS" | grep -qE '^ {7}1( |$)' || fail "Updater(1): exit code 1 not listed"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "man pages: ${#pages[@]} rendered, every usage option documented"
