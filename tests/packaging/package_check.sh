#!/usr/bin/env bash
# The Debian package of a built tree: cpack makes it from the tree as built (nothing is rebuilt),
# it is unpacked into a scratch root, and its files, dependencies and scripts are checked; then
# Updater --help and the example host program run from that root.
#   package_check.sh BUILD SOURCE
set -uo pipefail
build=$1
src=$2
work=$(mktemp -d /tmp/corvantis_package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { cat "$work/cpack.log"; echo "FAIL: no package"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb") (cpack took ${SECONDS}s)"
dpkg-deb -x "$deb" "$work/root" || exit 1
dpkg-deb -e "$deb" "$work/control" || exit 1
root=$work/root

# Files: everything under /usr, in the folders of a system installation.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$work/files"
grep -vE '^usr/(bin|lib|include/corvantis|share/(man/man1|bash-completion/completions|doc/corvantis-updater))/' \
  "$work/files" | sed 's/^/unexpected file: /' | while read -r line; do echo "FAIL: $line"; done | tee "$work/stray"
[ -s "$work/stray" ] && failures=$((failures + 1))
required=(
  usr/lib/udev/rules.d/70-corvantis.rules
  usr/share/bash-completion/completions/Updater
  usr/share/doc/corvantis-updater/examples/module_info.cpp
  usr/include/corvantis/Module.h
)
programs=(Updater corvantis-module-sim corvantis-lpc-sim corvantis-sdp-sim corvantis-update-server
  corvantis-demo-catalog)
for program in "${programs[@]}"; do
  required+=("usr/bin/$program" "usr/share/man/man1/$program.1.gz")
done
for file in "${required[@]}"; do
  grep -qxF "$file" "$work/files" || fail "$file not in the package"
done
grep -qE '^usr/lib/([^/]+/)?libcorvantis\.a$' "$work/files" || fail "libcorvantis.a not in the package"
grep -qE '^usr/lib/([^/]+/)?pkgconfig/corvantis\.pc$' "$work/files" || fail "corvantis.pc not in the package"
cmp -s "$root/usr/lib/udev/rules.d/70-corvantis.rules" "$build/packaging/70-corvantis.rules" ||
  fail "the packaged udev rule is not the one the build made"
bash -n "$root/usr/share/bash-completion/completions/Updater" || fail "completion does not parse"
for program in "${programs[@]}"; do
  LC_ALL=C man -l "$root/usr/share/man/man1/$program.1.gz" 2>/dev/null | grep -q '^NAME' ||
    fail "man page of $program does not render"
  readelf -S "$root/usr/bin/$program" | grep -q '\.debug_info' && fail "$program is not stripped"
done

# Control fields. Depends must name the package of every library a program links directly.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvantis-updater ] || fail "package name $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
[ -n "$depends" ] || fail "no Depends"
depended=$(sed -E 's/ *[,|] */\n/g' <<<"$depends" | awk '{ print $1 }')
grep -q -- '-dev' <<<"$depends" && fail "Depends names a development package"
field Suggests | grep -q 'libusb-1.0-0-dev' || fail "Suggests lacks the library's build dependencies"
for program in "${programs[@]}"; do
  ldd "$root/usr/bin/$program" | grep 'not found' | sed "s|^|FAIL: $program: |"
  while read -r name; do
    path=$(ldd "$root/usr/bin/$program" | awk -v n="$name" '$1 == n { print $3 }')
    [ -n "$path" ] && echo "$path"
  done < <(readelf -d "$root/usr/bin/$program" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
done | sort -u >"$work/libs"
while read -r path; do
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null)
  owner=${owner%%:*}
  if [ -z "$owner" ]; then
    fail "no package owns $path"
  elif ! grep -qxF "$owner" <<<"$depended"; then
    fail "Depends lacks $owner (for $path)"
  fi
done <"$work/libs"
[ -s "$work/libs" ] || fail "no linked libraries found"

# Package scripts: reload udev's rules when it runs, nothing when it does not.
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
mkdir "$work/fakebin"
cat >"$work/fakebin/udevadm" <<FAKE
#!/bin/sh
echo "udevadm \$*" >>"$work/udevadm.log"
[ "\$1 \$2" != "control --ping" ] || [ -z "\${UDEV_DOWN:-}" ]
FAKE
chmod +x "$work/fakebin/udevadm"
scripted() {  # scripted [UDEV_DOWN=1] SCRIPT ARG: the udevadm calls it made
  rm -f "$work/udevadm.log"
  env PATH="$work/fakebin:$PATH" "$@" >/dev/null || fail "$* failed"
  cat "$work/udevadm.log" 2>/dev/null
}
calls=$(scripted sh "$work/control/postinst" configure)
grep -q 'control --reload-rules' <<<"$calls" || fail "postinst does not reload the rules: $calls"
grep -q 'trigger .*--attr-match=idVendor=' <<<"$calls" || fail "postinst does not trigger the modules: $calls"
calls=$(scripted env UDEV_DOWN=1 sh "$work/control/postinst" configure)
[ "$calls" = "udevadm control --ping" ] || fail "postinst without udev: $calls"
calls=$(scripted sh "$work/control/postrm" remove)
grep -q 'control --reload-rules' <<<"$calls" || fail "postrm does not reload the rules: $calls"

# Programs from the scratch root.
"$root/usr/bin/Updater" --help >"$work/help.out" 2>"$work/help.err"
status=$?
[ "$status" -eq 0 ] || fail "Updater --help exited with $status"
grep -q '^Application Usage:' "$work/help.err" || fail "Updater --help printed no usage"
bash "$src/tests/packaging/example_check.sh" "$root/usr" \
  "$root/usr/share/doc/corvantis-updater/examples/module_info.cpp" || fail "example host program"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "package: $(wc -l <"$work/files") files, dependencies and scripts checked, programs run"
