#!/usr/bin/env bash
# Builds the Debian package from a copy of the source tree (dpkg-buildpackage -us -uc -b, without the
# test suite), lists it with dpkg-deb -c and checks that every file a user needs is where Debian's tools
# look for it, that the postinst creates the service user, and that lintian finds no error.
# Usage: debian-package.sh SOURCE_DIR VERSION. Exit 77 (skipped) when the packaging tools are missing.
set -euo pipefail
source_dir=$1
version=$2
for tool in dpkg-buildpackage dh dpkg-deb lintian fakeroot; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup test): skipped"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The package is built beside its source, so the source is a copy: the tree under test stays clean.
mkdir "$tmp/src"
tar -C "$source_dir" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$tmp/src" -xf -
(cd "$tmp/src" && DEB_BUILD_OPTIONS="nocheck parallel=4" dpkg-buildpackage -us -uc -b >"$tmp/build.log" 2>&1) || {
  echo "dpkg-buildpackage failed:"; tail -40 "$tmp/build.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb=$tmp/vexmon-server_${version}_${arch}.deb
[ -f "$deb" ] || { echo "no $(basename "$deb"); built:"; ls "$tmp"; exit 1; }
listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /usr/lib/systemd/system)
completions=$(pkg-config --variable=completionsdir bash-completion 2>/dev/null ||
  echo /usr/share/bash-completion/completions)
# Where tshark loads global Lua plugins from, when it is here to ask.
lua_dir=/usr/lib/$multiarch/wireshark/plugins
if command -v tshark >/dev/null; then
  lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
fi
doc=/usr/share/doc/vexmon-server
expected=(
  /usr/bin/vexmon-server /usr/bin/vexmon-query /usr/bin/vexmon-ptysim
  "$unit_dir/vexmon-server.service" "$unit_dir/vexmon-server@.service"
  /usr/lib/sysusers.d/vexmon-server.conf
  /usr/share/man/man1/vexmon-server.1.gz /usr/share/man/man1/vexmon-query.1.gz
  /usr/share/man/man1/vexmon-ptysim.1.gz /usr/share/man/man5/vexserve.prb.5.gz
  "$doc/README.md.gz" "$doc/CHANGELOG.md.gz" "$doc/copyright" "$doc/changelog.gz"
  "$doc/examples/vexserve.prb" "$doc/examples/server.env"
  "$lua_dir/vexmon.lua"
  "$completions/vexmon-server" "$completions/vexmon-query" "$completions/vexmon-ptysim"
)
fail=0
for path in "${expected[@]}"; do
  grep -qxF "$path" <<<"$listing" || { echo "not in the package: $path"; fail=1; }
done
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
grep -q '^ *systemd-sysusers .*vexmon-server\.conf' "$tmp/control/postinst" ||
  { echo "the postinst does not run systemd-sysusers vexmon-server.conf"; fail=1; }
# The libraries the program links come in through debhelper's shlibs, libmicrohttpd (--http) among them.
grep -q '^Depends:.*libmicrohttpd' "$tmp/control/control" ||
  { echo "the package does not depend on libmicrohttpd: $(grep '^Depends:' "$tmp/control/control")"; fail=1; }
# Removal stops every server and an upgrade restarts the running ones, the template's instances too (the
# booted systemd stage checks that they do); nothing stops them before an upgrade.
grep -q "stop vexmon-server.service 'vexmon-server@\*.service'" "$tmp/control/prerm" 2>/dev/null ||
  { echo "the prerm does not stop vexmon-server.service and its instances"; fail=1; }
grep -q "try-restart vexmon-server.service 'vexmon-server@\*.service'" "$tmp/control/postinst" ||
  { echo "the postinst does not restart vexmon-server.service and its instances on upgrade"; fail=1; }
if grep -qs 'stop' "$tmp/control/preinst"; then echo "the preinst stops the servers before an upgrade"; fail=1; fi
# The units name the packaged program.
mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
grep -q '^ExecStart=/usr/bin/vexmon-server ' "$tmp/root$unit_dir/vexmon-server.service" ||
  { echo "ExecStart does not name /usr/bin/vexmon-server"; fail=1; }
"$tmp/root/usr/bin/vexmon-server" --version | grep -qx "vexmon-server $version .*" ||
  { echo "the packaged program does not print version $version"; fail=1; }
report=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -n "$report" ] && echo "$report"
if grep -q '^E:' <<<"$report"; then echo "lintian reports errors"; fail=1; fi
[ $fail -eq 0 ] && echo "$(basename "$deb"): $(wc -l <<<"$listing") entries, all expected files present"
exit $fail
