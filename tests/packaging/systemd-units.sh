#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what systemd will see there: both units pass
# systemd-analyze verify (their ExecStart and man page included), stay at or below exposure 2.0 and are
# Type=notify with a watchdog, and the sysusers file makes the service user a member of dialout.
# Usage: systemd-units.sh BUILD_DIR. Exit 77 (skipped) only when systemd-analyze cannot run at all.
set -euo pipefail
build=$1
if ! systemd-analyze --version >/dev/null 2>&1; then
  echo "systemd-analyze cannot run here: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
units=$prefix/lib/systemd/system
fail=0
for unit in vexmon-server.service vexmon-server@.service; do
  exec_line=$(grep '^ExecStart=' "$units/$unit")
  case "$exec_line" in
    "ExecStart=$prefix/bin/vexmon-server "*) ;;
    *) echo "$unit: ExecStart does not name the installed program: $exec_line"; fail=1 ;;
  esac
  # The server tells systemd when it is ready and answers a watchdog.
  grep -qx 'Type=notify' "$units/$unit" || { echo "$unit: not Type=notify"; fail=1; }
  grep -Eqx 'WatchdogSec=[1-9][0-9]*s' "$units/$unit" || { echo "$unit: no watchdog"; fail=1; }
  # IPv4 and IPv6 sockets, the notify socket, and netlink, which -m lists the interfaces through.
  families=$(sed -n 's/^RestrictAddressFamilies=//p' "$units/$unit")
  for family in AF_INET AF_INET6 AF_UNIX AF_NETLINK; do
    [[ " $families " == *" $family "* ]] || { echo "$unit: RestrictAddressFamilies lacks $family"; fail=1; }
  done
  # --trace files have a folder of the service user's.
  grep -qx 'LogsDirectory=vexmon' "$units/$unit" || { echo "$unit: no LogsDirectory=vexmon"; fail=1; }
done
# A template is checked as one of its instances; the man pages are looked for where they were installed.
for name in vexmon-server.service vexmon-server@scope1.service; do
  out=$(MANPATH="$prefix/share/man:" systemd-analyze verify "$units/$name" 2>&1) || {
    echo "verify $name failed:"; echo "$out"; fail=1; continue; }
  # verify also succeeds with warnings (an unknown key, a bad value): those count as failures here.
  if [ -n "$out" ]; then echo "verify $name warned:"; echo "$out"; fail=1; fi
  report=$(systemd-analyze security --offline=yes --threshold=20 "$units/$name" 2>&1) || {
    echo "$name: exposure above 2.0:"; echo "$report" | grep -E '✗|Overall'; fail=1; continue; }
  echo "$report" | grep 'Overall exposure'
done
mkdir -p "$tmp/root/etc"
systemd-sysusers --root="$tmp/root" "$prefix/lib/sysusers.d/vexmon-server.conf" >/dev/null 2>&1
grep -q '^vexmon:x:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin$' "$tmp/root/etc/passwd" ||
  { echo "sysusers made no service user vexmon without a login"; cat "$tmp/root/etc/passwd"; fail=1; }
grep -Eq '^dialout:x:[0-9]+:(.*,)?vexmon(,.*)?$' "$tmp/root/etc/group" ||
  { echo "sysusers did not put vexmon in dialout"; cat "$tmp/root/etc/group"; fail=1; }
exit $fail
