#!/usr/bin/env bash
# Boots a real systemd as PID 1 in namespaces of its own, installs the Debian package there and checks
# the units as an administrator sees them, through systemctl and journalctl.
#
# The system: new pid, mount, net, uts, ipc and cgroup namespaces; an overlay of / with a tmpfs upper
# layer, so nothing it writes reaches this machine's files; a fresh /proc, a read-only sysfs, its own
# cgroup2 (a child group of this machine's unified hierarchy); tmpfs on /run, /tmp and /dev with a new
# devpts instance; every unit this machine would start masked, and every generator: what boots is
# journald, tmpfiles and the package under test. systemd-sysctl, systemd-modules-load, systemd-binfmt
# and the like are masked in particular: the kernel is this machine's, and they would change it.
#
# Usage: systemd-boot.sh SOURCE_DIR VERSION [DEB]. Without DEB the package is built from a copy of
# SOURCE_DIR. Exit 77 (skipped) where the machine refuses the namespaces or the tools are missing.
# Every wait is bounded; the whole run ends within VEX_BOOT_DEADLINE seconds (default 420), and every
# process of the booted system ends with it (killing its PID 1 ends its pid namespace).
set -euo pipefail
source_dir=$(cd "$1" && pwd)
version=$2
deb=${3:-}
deadline=${VEX_BOOT_DEADLINE:-420}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "booting systemd in namespaces needs root"
[ -x /lib/systemd/systemd ] || skip "no /lib/systemd/systemd (scripts/setup test)"
for tool in unshare nsenter pivot_root mount; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
unshare --pid --mount --net --uts --ipc --cgroup --fork true 2>/dev/null ||
  skip "this machine refuses new pid, mount, net, uts, ipc or cgroup namespaces"
cgroup_base=
for dir in /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [ "$(stat -f -c %T "$dir" 2>/dev/null)" = cgroup2fs ]; then cgroup_base=$dir; break; fi
done
[ -n "$cgroup_base" ] || skip "no cgroup2 hierarchy mounted at /sys/fs/cgroup or /sys/fs/cgroup/unified"

tmp=$(mktemp -d /tmp/vexmon-boot-XXXXXX)
cgroup=$cgroup_base/vexmon-boot-$$
ns_pid=
unshare_pid=
cleanup() {
  trap - EXIT INT TERM
  # PID 1 of the namespace takes every process of it along.
  if [ -n "$ns_pid" ]; then kill -KILL "$ns_pid" 2>/dev/null || true; fi
  if [ -n "$unshare_pid" ]; then wait "$unshare_pid" 2>/dev/null || true; fi
  # The booted system's own groups, deepest first, once their processes are gone.
  if [ -d "$cgroup" ]; then
    local i
    for i in $(seq 50); do
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$cgroup" ] || break
      sleep 0.1
    done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "stopped by a signal"; exit 1' INT TERM
# The whole run is bounded: a hang anywhere ends here.
main_pid=$$
(
  sleep "$deadline" &
  sleeper=$!
  trap 'kill "$sleeper"; exit 0' TERM
  wait "$sleeper"
  echo "systemd-boot.sh: deadline of $deadline s passed"
  kill -TERM "$main_pid"
) &
guard=$!
trap 'kill "$guard" 2>/dev/null || true; cleanup' EXIT

start=$SECONDS
if [ -z "$deb" ]; then
  bash "$source_dir/tests/packaging/build-deb.sh" "$source_dir" "$tmp/deb" >"$tmp/deb.log" 2>&1 ||
    { echo "building the package failed:"; tail -40 "$tmp/deb.log"; exit 1; }
  deb=$tmp/deb/vexmon-server_${version}_$(dpkg --print-architecture).deb
  echo "built $(basename "$deb") in $((SECONDS - start)) s"
fi
[ -f "$deb" ] || { echo "no package $deb"; exit 1; }
# The upgrade: the same files under a later version, as the next release would come.
mkdir "$tmp/upgrade"
dpkg-deb -R "$deb" "$tmp/upgrade/tree"
sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$tmp/upgrade/tree/DEBIAN/control"
dpkg-deb -b "$tmp/upgrade/tree" "$tmp/upgrade/next.deb" >/dev/null

# --- The system -----------------------------------------------------------------------------------
# Runs as PID 1 of the new namespaces: lays out the root and becomes systemd.
cat >"$tmp/inner.sh" <<'INNER'
set -euo pipefail
tmp=$1
mount --make-rprivate /
root=$tmp/root
mkdir -p "$root"
mount -t tmpfs -o mode=0755 vexboot "$root"
mkdir "$root/upper" "$root/work" "$root/merged"
m=$root/merged
mount -t overlay overlay -o "lowerdir=/,upperdir=$root/upper,workdir=$root/work" "$m"
mount -t proc -o nosuid,nodev,noexec proc "$m/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$m/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$m/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$m/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$m/tmp"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$m/dev"
for node in null zero full random urandom tty; do
  touch "$m/dev/$node"
  mount --bind "/dev/$node" "$m/dev/$node"
done
touch "$m/dev/console"
mount --bind /dev/null "$m/dev/console"
mkdir "$m/dev/pts" "$m/dev/shm" "$m/dev/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$m/dev/pts"
ln -s pts/ptmx "$m/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$m/dev/shm"
ln -s /proc/self/fd "$m/dev/fd"
ln -s /proc/self/fd/0 "$m/dev/stdin"
ln -s /proc/self/fd/1 "$m/dev/stdout"
ln -s /proc/self/fd/2 "$m/dev/stderr"

# Only what the checks need boots: the wants of every target are masked but journald's and tmpfiles',
# this machine's enabled units are dropped, and no generator runs (fstab, sysv scripts, getty).
etc=$m/etc/systemd/system
rm -rf "$etc"/*.wants "$etc"/*.requires
keep=" systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket \
systemd-tmpfiles-setup.service systemd-tmpfiles-setup-dev.service systemd-journal-flush.service "
for want in /lib/systemd/system/*.wants/* /lib/systemd/system/*.requires/*; do
  [ -e "$want" ] || [ -L "$want" ] || continue
  name=$(basename "$want")
  case "$keep" in *" $name "*) continue ;; esac
  ln -sf /dev/null "$etc/$name"
done
# Named too, in case a later systemd stops pulling them through a wants folder: each would change the
# shared kernel or the clock.
for name in systemd-sysctl.service systemd-modules-load.service systemd-binfmt.service \
  proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount systemd-timesyncd.service \
  systemd-udevd.service systemd-udev-trigger.service systemd-random-seed.service swap.target \
  systemd-journald-audit.socket systemd-pstore.service systemd-hwdb-update.service \
  sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount \
  dev-hugepages.mount systemd-firstboot.service systemd-repart.service getty.target \
  systemd-logind.service dbus.service dbus.socket; do
  ln -sf /dev/null "$etc/$name"
done
mkdir -p "$m/etc/systemd/system-generators"
for gen in /lib/systemd/system-generators/* /usr/lib/systemd/system-generators/*; do
  [ -e "$gen" ] && ln -sf /dev/null "$m/etc/systemd/system-generators/$(basename "$gen")"
done
cat >"$etc/vexmon-boot.target" <<'TARGET'
[Unit]
Description=The checks' system: journald and tmpfiles only
Requires=sysinit.target sockets.target
After=sysinit.target sockets.target
AllowIsolate=yes
TARGET
: >"$m/etc/fstab"
echo vexmon-boot >"$m/etc/hostname"
hostname vexmon-boot
# The journal in memory: nothing is left behind, and it is there at once.
mkdir -p "$m/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\nRateLimitBurst=0\n' >"$m/etc/systemd/journald.conf.d/vexmon-boot.conf"
# A machine image built for containers may forbid maintainer scripts to touch services (a policy-rc.d
# that answers 101); an administrator's machine does not, and the package is checked as there.
rm -f "$m/usr/sbin/policy-rc.d"
# A package that this machine has installed is not the one under test.
rm -rf "$m/etc/vexmon" "$m/var/log/vexmon"
mkdir -p "$m/var/tmp/vexmon-boot"
cp "$tmp/package.deb" "$tmp/next.deb" "$m/var/tmp/vexmon-boot/"

cd "$m"
mkdir -p oldroot
pivot_root . oldroot
cd /
umount -l /oldroot
rmdir /oldroot
exec env -i container=other PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd --system \
  --unit=vexmon-boot.target --show-status=no
INNER
cp "$deb" "$tmp/package.deb"
cp "$tmp/upgrade/next.deb" "$tmp/next.deb"

boot_start=$SECONDS
mkdir "$cgroup"
# The booted system gets a group of its own, which its cgroup namespace then shows as the root.
bash -c 'echo $$ >"$1/cgroup.procs" && exec unshare --pid --mount --net --uts --ipc --cgroup --fork \
  --kill-child bash "$2/inner.sh" "$2"' _ "$cgroup" "$tmp" >"$tmp/systemd.log" 2>&1 </dev/null &
unshare_pid=$!
for _ in $(seq 100); do
  ns_pid=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null | awk '{print $1}')
  [ -n "$ns_pid" ] && break
  sleep 0.05
done
[ -n "$ns_pid" ] || { echo "the namespaces did not start:"; cat "$tmp/systemd.log"; exit 1; }

# A command inside the booted system, with its root, namespaces and a plain environment.
inside() {
  nsenter -t "$ns_pid" -m -u -i -n -p -C -r -w \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# Waits up to SECONDS for a shell condition inside.
wait_inside() {
  local seconds=$1 condition=$2 i
  for i in $(seq $((seconds * 20))); do
    inside sh -c "$condition" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

booted=
for _ in $(seq 600); do
  if ! kill -0 "$ns_pid" 2>/dev/null; then break; fi
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) booted=$state; break ;; esac
  sleep 0.05
done
if [ -z "$booted" ]; then
  # A refusal that shows only now (a mount or pivot_root denied) is the machine's, not the package's.
  if ! kill -0 "$ns_pid" 2>/dev/null && grep -qiE 'permission denied|operation not permitted' "$tmp/systemd.log"; then
    cat "$tmp/systemd.log"; skip "this machine refused to lay out the namespaces' root"
  fi
  echo "systemd did not boot within 30 s (state: ${state:-none}):"; cat "$tmp/systemd.log"
  inside systemctl --failed --no-pager 2>&1 || true
  exit 1
fi
echo "systemd booted as PID 1 ($booted) in $((SECONDS - boot_start)) s"
[ "$booted" = running ] || inside systemctl --failed --no-pager --plain || true

# --- Helpers for the checks ----------------------------------------------------------------------
show() { inside systemctl show -P "$2" "$1"; }
journal() { inside journalctl --no-pager -o cat -u "$1" "${@:2}"; }
# Fails the check with a message and the unit's recent journal.
fail_with() {
  local unit=$1
  shift
  echo "  $*"
  [ -n "$unit" ] || return 1
  echo "  --- systemctl status $unit"
  inside systemctl status --no-pager -n 0 "$unit" 2>&1 | sed 's/^/  /' || true
  echo "  --- journal of $unit"
  journal "$unit" -n 30 2>&1 | sed 's/^/  /' || true
  return 1
}
# One request answered: the model identifier through vexmon-query, on PORT.
asks() { inside timeout 10 vexmon-query "UDP:127.0.0.1:$(printf %04x "$1")" '?'; }
settings() { # settings UNIT_DIR PORT OPTIONS: server.env
  inside mkdir -p "$1"
  printf 'VEXMON_PORT=%s\nVEXMON_OPTIONS=%s\n' "$2" "$3" | inside sh -c "cat >$1/server.env"
}
probe() { # probe DIR TEXT: the probe file vexserve.prb in DIR
  inside mkdir -p "$1"
  printf '%s\n' "$2" | inside sh -c "cat >$1/vexserve.prb"
}
has_http() { inside vexmon-server --help 2>/dev/null | grep -q -- '--http'; }

# --- The checks: each a function, run in this order; a new one is a function and a name below ----
check_install() {
  if inside dpkg-query -W -f='${Status}' vexmon-server 2>/dev/null | grep -q 'install ok'; then
    inside dpkg --purge vexmon-server >/dev/null
  fi
  inside dpkg -i /var/tmp/vexmon-boot/package.deb >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log"; fail_with "" "dpkg -i failed"; return 1; }
  inside id vexmon >/dev/null || fail_with "" "the package made no user vexmon"
}

check_readme() {
  # The README's systemd block as an administrator types it (sudo, where the machine has none, is a
  # shim that runs the command: the checks are root already).
  local block
  block=$(awk '/^```sh/ { inside = 1; block = ""; next }
               /^```/ { if (inside && found) { printf "%s", block; exit } inside = 0; found = 0; next }
               inside { block = block $0 "\n"; if (index($0, "systemctl enable --now vexmon-server")) found = 1 }' \
    "$source_dir/README.md")
  [ -n "$block" ] || { fail_with "" "the README has no block with systemctl enable --now vexmon-server"; return 1; }
  if ! inside sh -c 'command -v sudo' >/dev/null; then
    printf '#!/bin/sh\nexec "$@"\n' | inside sh -c 'cat >/usr/local/bin/sudo && chmod 755 /usr/local/bin/sudo'
  fi
  inside bash -e -c "$block" >"$tmp/readme.log" 2>&1 || { cat "$tmp/readme.log"; fail_with vexmon-server "the README's block failed"; return 1; }
  [ "$(inside systemctl is-enabled vexmon-server)" = enabled ] && [ "$(show vexmon-server ActiveState)" = active ] ||
    { fail_with vexmon-server "not enabled and active after the README's block"; return 1; }
  # No adapter here: -w waits for the one the block names.
  [ "$(show vexmon-server StatusText)" = "looking for the device" ] ||
    { fail_with vexmon-server "status after the README's block: $(show vexmon-server StatusText)"; return 1; }
  inside systemctl disable --now vexmon-server 2>/dev/null
}

check_ready() {
  probe /etc/vexmon NIL:
  settings /etc/vexmon 16385 -v
  # Type=notify: systemctl start returns once the server said READY.
  inside systemctl start vexmon-server || { fail_with vexmon-server "systemctl start failed"; return 1; }
  [ "$(show vexmon-server ActiveState)" = active ] || { fail_with vexmon-server "not active after start"; return 1; }
  local answer
  answer=$(asks 16385) || { fail_with vexmon-server "no answer on port 16385"; return 1; }
  [[ $answer == *QM309203* ]] || fail_with vexmon-server "answer without the model identifier: $answer"
}

check_status() {
  local status
  status=$(show vexmon-server StatusText)
  [[ $status == "serving QM309203 on NIL:"* ]] || { fail_with vexmon-server "status text: \"$status\""; return 1; }
  inside systemctl status --no-pager vexmon-server | grep -qF "Status: \"serving QM309203" ||
    fail_with vexmon-server "systemctl status does not show the status text"
}

check_usr1() {
  inside systemctl kill -s USR1 vexmon-server
  wait_inside 5 "journalctl -o cat -u vexmon-server | grep -q '^Server: statistics datagrams_in='" ||
    fail_with vexmon-server "no statistics line in the journal after SIGUSR1"
}

check_http() {
  # Only once the server has the option: the metrics are scraped inside, through the unit.
  has_http || { echo "  (the server has no --http: not scraped)"; return 0; }
  settings /etc/vexmon 16385 "-v --http 127.0.0.1:9185"
  inside systemctl restart vexmon-server || { fail_with vexmon-server "restart with --http failed"; return 1; }
  asks 16385 >/dev/null || true
  local metrics
  metrics=$(inside timeout 10 python3 -c 'import urllib.request as u; print(u.urlopen("http://127.0.0.1:9185/metrics", timeout=5).read().decode())') ||
    { fail_with vexmon-server "no /metrics on 127.0.0.1:9185"; return 1; }
  grep -q '^vexmon_build_info{' <<<"$metrics" || fail_with vexmon-server "/metrics has no vexmon_build_info"
}

check_trace() {
  # The README's recipe as written: the trace in /var/log/vexmon, the service user's, with no drop-in.
  settings /etc/vexmon 16385 "-v --trace /var/log/vexmon/trace.pcapng"
  inside systemctl restart vexmon-server || { fail_with vexmon-server "restart with --trace failed"; return 1; }
  asks 16385 >/dev/null || { fail_with vexmon-server "no answer with --trace"; return 1; }
  local owner
  owner=$(inside stat -c %U /var/log/vexmon/trace.pcapng 2>/dev/null) ||
    { fail_with vexmon-server "no /var/log/vexmon/trace.pcapng"; return 1; }
  [ "$owner" = vexmon ] || { fail_with vexmon-server "the trace belongs to $owner"; return 1; }
  settings /etc/vexmon 16385 -v
}

check_stop_lock() {
  # A serial device this time, so that the server takes lock files: a simulator on a pty, owned by
  # the service user, and a drop-in that lets the unit open ptys.
  inside systemd-run --unit=vexmon-ptysim -p User=vexmon -p Group=vexmon \
    -p StandardOutput=file:/run/vexmon-ptysim.path \
    sh -c "sleep infinity | vexmon-ptysim QM309203" >/dev/null
  wait_inside 5 'grep -q "^/dev/pts/" /run/vexmon-ptysim.path' || { fail_with vexmon-ptysim "no pty"; return 1; }
  local pty lock
  pty=$(inside cat /run/vexmon-ptysim.path)
  lock=/run/lock/LCK..${pty#/dev/}
  lock=${lock//pts\//pts_}
  inside mkdir -p /etc/systemd/system/vexmon-server.service.d
  printf '[Service]\nDeviceAllow=char-pts rw\n' |
    inside sh -c 'cat >/etc/systemd/system/vexmon-server.service.d/pty.conf'
  probe /etc/vexmon "USB:$pty"
  settings /etc/vexmon 16385 -v
  inside systemctl daemon-reload
  inside systemctl restart vexmon-server || { fail_with vexmon-server "restart on the pty failed"; return 1; }
  [[ $(show vexmon-server StatusText) == "serving QM309203 on USB:$pty"* ]] ||
    { fail_with vexmon-server "not serving the pty: $(show vexmon-server StatusText)"; return 1; }
  inside test -f "$lock" || { fail_with vexmon-server "no lock file $lock while serving"; return 1; }
  local t0 t1 ms
  t0=$(date +%s%N)
  inside systemctl stop vexmon-server
  t1=$(date +%s%N)
  ms=$(((t1 - t0) / 1000000))
  echo "  systemctl stop took $ms ms"
  [ "$ms" -lt 1000 ] || { fail_with vexmon-server "the stop took $ms ms"; return 1; }
  [ "$(show vexmon-server Result)" = success ] || { fail_with vexmon-server "stop result $(show vexmon-server Result)"; return 1; }
  local left
  left=$(inside sh -c 'ls /run/lock/ | grep "^LCK\." || true')
  [ -z "$left" ] || { fail_with vexmon-server "lock files left: $left"; return 1; }
  inside rm -rf /etc/systemd/system/vexmon-server.service.d
  inside systemctl stop vexmon-ptysim
  inside systemctl daemon-reload
}

check_wait() {
  # -w: no device is no failure; the unit is ready, says so, and is not restarted.
  probe /etc/vexmon USB:/dev/ttyUSB7
  inside systemctl start vexmon-server || { fail_with vexmon-server "start without a device failed"; return 1; }
  local pid status
  pid=$(show vexmon-server MainPID)
  status=$(show vexmon-server StatusText)
  [ "$status" = "looking for the device" ] || { fail_with vexmon-server "status without a device: \"$status\""; return 1; }
  # Longer than RestartSec: a loop would have restarted it by now.
  sleep 6
  [ "$(show vexmon-server ActiveState)" = active ] && [ "$(show vexmon-server MainPID)" = "$pid" ] &&
    [ "$(show vexmon-server NRestarts)" = 0 ] ||
    { fail_with vexmon-server "restarted while waiting for its device"; return 1; }
  # This server's own lines (journald may take a moment with a stream's lines on a loaded machine).
  wait_inside 10 "journalctl -o cat _PID=$pid | grep -q '^Server: no device yet'" ||
    { fail_with vexmon-server "no 'no device yet' line"; return 1; }
  # HOME is unset under a unit: nothing to say about it.
  ! inside journalctl -o cat _PID="$pid" | grep -q 'skips' ||
    { fail_with vexmon-server "a probe search 'skips' line"; return 1; }
  inside systemctl stop vexmon-server
  probe /etc/vexmon NIL:
}

check_template() {
  settings /etc/vexmon/scope1 16386 -v
  probe /etc/vexmon/scope1/vexmon NIL:QM563200
  inside systemctl start vexmon-server vexmon-server@scope1 ||
    { fail_with vexmon-server@scope1 "start failed"; return 1; }
  local a b
  a=$(asks 16385) && b=$(asks 16386) || { fail_with vexmon-server@scope1 "an instance did not answer"; return 1; }
  [[ $a == *QM309203* && $b == *QM563200* ]] ||
    { fail_with vexmon-server@scope1 "answers: $a / $b (each its own probe file?)"; return 1; }
  # Without its settings file an instance fails once, says why, and is not restarted.
  inside systemctl start vexmon-server@scope2 2>/dev/null && { fail_with vexmon-server@scope2 "started without its settings"; return 1; }
  # Longer than RestartSec: nothing may try it again.
  sleep 6
  local state restarts started
  state=$(show vexmon-server@scope2 ActiveState)
  restarts=$(show vexmon-server@scope2 NRestarts)
  started=$(inside journalctl --no-pager -o cat -u vexmon-server@scope2 | grep -c 'asserts failed' || true)
  [ "$state" != active ] && [ "$state" != activating ] && [ "$restarts" = 0 ] && [ "$started" = 1 ] ||
    { fail_with vexmon-server@scope2 "not failed once: $state, $restarts restarts, $started failed starts"; return 1; }
  inside journalctl --no-pager -o cat -u vexmon-server@scope2 |
    grep -q '^Assertion failed for vexmon-server@scope2.service .*/etc/vexmon/scope2/server.env' ||
    fail_with vexmon-server@scope2 "no journal line that names the missing /etc/vexmon/scope2/server.env"
}

check_multicast() {
  # The booted system's network is its own: lo takes multicast there, with a route for the group.
  inside ip link set lo multicast on
  inside ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
  settings /etc/vexmon 16385 "-v -m"
  inside systemctl restart vexmon-server || { fail_with vexmon-server "restart with -m failed"; return 1; }
  wait_inside 5 "journalctl -o cat -u vexmon-server | grep -q '^Server: answering multicast group 230.10.10.10 port 16385 on'" ||
    { fail_with vexmon-server "no 'answering multicast group' line"; return 1; }
  local answer
  answer=$(inside timeout 10 vexmon-query -w 1000 UDP:MULTICAST '?') ||
    { fail_with vexmon-server "no answer through the multicast group"; return 1; }
  [[ $answer == *QM309203* ]] || { fail_with vexmon-server "multicast answer: $answer"; return 1; }
  settings /etc/vexmon 16385 -v
}

check_upgrade() {
  inside systemctl restart vexmon-server vexmon-server@scope1
  local before after
  before="$(show vexmon-server MainPID) $(show vexmon-server@scope1 MainPID)"
  inside dpkg -i /var/tmp/vexmon-boot/next.deb >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log"; fail_with "" "dpkg -i of the upgrade failed"; return 1; }
  after="$(show vexmon-server MainPID) $(show vexmon-server@scope1 MainPID)"
  local unit
  for unit in vexmon-server vexmon-server@scope1; do
    [ "$(show $unit ActiveState)" = active ] || { fail_with $unit "not active after the upgrade"; return 1; }
  done
  set -- $before $after
  [ "$1" != "$3" ] && [ "$2" != "$4" ] && [ "$3" != 0 ] && [ "$4" != 0 ] ||
    { fail_with vexmon-server "not restarted by the upgrade: main PIDs $before, then $after"; return 1; }
  asks 16385 >/dev/null && asks 16386 >/dev/null || fail_with vexmon-server "no answer after the upgrade"
}

check_remove() {
  inside dpkg -r vexmon-server >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail_with "" "dpkg -r failed"; return 1; }
  local unit
  for unit in vexmon-server vexmon-server@scope1; do
    [ "$(show $unit ActiveState)" != active ] || { fail_with $unit "still active after dpkg -r"; return 1; }
  done
  local left
  left=$(inside sh -c 'pgrep -a vexmon-server || true')
  [ -z "$left" ] || fail_with "" "servers left running after dpkg -r: $left"
}

checks=(install readme ready status usr1 http trace stop_lock wait template multicast upgrade remove)
passed=0 failed=0
for name in "${checks[@]}"; do
  t0=$SECONDS
  if "check_$name"; then
    passed=$((passed + 1)); echo "ok   $name ($((SECONDS - t0)) s)"
  else
    failed=$((failed + 1)); echo "FAIL $name ($((SECONDS - t0)) s)"
    # Later checks build on the earlier ones: a failed install or start ends the run.
    case $name in install | ready) break ;; esac
  fi
done
echo "systemd stage: $passed passed, $failed failed, in $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
