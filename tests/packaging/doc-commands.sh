#!/usr/bin/env bash
# Runs the command blocks of the README and the man pages that can run on this machine, as they are
# written there: each block is taken from the document by a line it holds (so an edited command is run
# as edited, and a block that went away fails here), the programs' path build/release/ is the build
# under test. Everything runs in network and pid namespaces of its own: the default port 16385 and
# pidof see only this test's servers, the multicast group and the firewall rule stay inside, and every
# process ends with the namespace. Its /tmp is a tmpfs of its own (a README command writes a trace file
# there as root), so nothing it leaves is seen by, or clashes with, anyone else on the machine.
# What needs hardware (a USB adapter), sudo or a systemd is left to the package checks.
# Usage: doc-commands.sh SOURCE_DIR BUILD_DIR. Exit 77 (skipped) without root or namespaces.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ -z "${VEX_DOC_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "the documents' commands run in namespaces of their own, which need root: skipped"; exit 77; }
  unshare --net --pid --fork --mount-proc true 2>/dev/null ||
    { echo "this machine refuses network and pid namespaces: skipped"; exit 77; }
  exec unshare --net --pid --fork --mount-proc env VEX_DOC_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up
# --mount-proc gave a mount namespace; private, so the tmpfs stays in it.
mount --make-rprivate /
mount -t tmpfs tmpfs /tmp
tmp=$(mktemp -d /tmp/vexmon-doc-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cd "$source_dir"
# The user's folders are the test's; an installed /etc/vexmon is hidden.
export HOME=$tmp/home VEXMON_ETC=$tmp/etc
unset XDG_CONFIG_HOME
mkdir -p "$HOME"
export PATH=$build/bin:$PATH
readme=$source_dir/README.md

# The ```sh block of the README that holds a line with TEXT, the build's path put in.
md_block() {
  awk -v text="$1" '
    /^ *```sh/ { inside = 1; block = ""; next }
    /^ *```/ { if (inside && found) { printf "%s", block; exit } inside = 0; found = 0; next }
    inside { sub(/^  /, ""); block = block $0 "\n"; if (index($0, text)) found = 1 }' "$readme" |
    sed "s|build/release/|$build/|g"
}
# The block (of any kind) right after the ```sh block that holds TEXT: the output the README shows.
md_output_after() {
  awk -v text="$1" '
    /^```sh/ { inside = 1; next }
    /^```/ && inside { inside = 0; if (found) after = 1; next }
    inside && index($0, text) { found = 1 }
    after && /^```/ { if (started) exit; started = 1; next }
    after && started { print }' "$readme"
}
# The .EX block of a man page (as built) that holds TEXT, as a reader types it.
man_block() {
  awk -v text="$2" '
    /^\.EX/ { inside = 1; block = ""; found = 0; next }
    /^\.EE/ { if (found) { printf "%s", block; exit } inside = 0; next }
    inside { line = $0; gsub(/\\-/, "-", line); gsub(/\\\(aq/, "\047", line); gsub(/\\\(dq/, "\"", line)
             block = block line "\n"; if (index(line, text)) found = 1 }' "$build/man/$1"
}
need_block() { [ -n "$2" ] || { echo "no block with \"$1\" in the document any more"; return 1; }; }

# A server started by one line of a block, in the background, until it listens; SERVER_PID is its PID.
SERVER_PID=
start_server() {
  local line=$1 log=$2 i
  bash -c "exec env $line" </dev/null >"$log" 2>&1 &
  SERVER_PID=$! SERVER_LINE=$line
  for i in $(seq 200); do
    grep -q 'listening for connections' "$log" && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "the server of \"$line\" did not start:"; cat "$log"
  return 1
}
# Waits up to 10 s for PID (signalled already) to end and returns its exit status; one that hangs is
# killed and named by WHAT, status 124.
wait_ended() {
  local pid=$1 what=$2 i status=0
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "\"$what\" did not end within 10 s of its signal: killed"
    return 124
  fi
  wait "$pid" || status=$?
  return "$status"
}
SERVER_LINE=
stop_server() { # stops SERVER_PID with SIGTERM and wants exit status 0
  local status=0
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait_ended "$SERVER_PID" "$SERVER_LINE" || status=$?
  [ "$status" -eq 0 ] || { echo "the server ended with $status"; return 1; }
}
asks() { timeout 10 vexmon-query "UDP:127.0.0.1:$(printf %04x "$1")" '?'; }

# --- The checks ----------------------------------------------------------------------------------
check_started_by_hand() {
  local block line port n=0
  block=$(md_block 'vexmon-server -v            # port 16385')
  need_block "vexmon-server -v ... # port 16385" "$block" || return 1
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    n=$((n + 1))
    start_server "$line" "$tmp/hand$n.log" || return 1
    port=16385
    [[ $line == *"-p 17000"* ]] && port=17000
    if [[ $line == *" -w "* || $line == *" -w" ]]; then
      # No instrument: it serves its port and waits.
      grep -q '^Server: no device yet' "$tmp/hand$n.log" || { echo "\"$line\": no 'no device yet' line"; return 1; }
    else
      asks "$port" | grep -q QM309203 || { echo "\"$line\": no answer on port $port"; return 1; }
    fi
    stop_server || return 1
  done <<<"$block"
  [ "$n" -eq 3 ] || { echo "the block has $n commands, the README names 3"; return 1; }
}

check_python_client() {
  local block shown got
  block=$(md_block 'import socket')
  need_block "import socket" "$block" || return 1
  shown=$(md_output_after 'import socket')
  start_server "XDG_CONFIG_HOME=$source_dir/config vexmon-server -v" "$tmp/python.log" || return 1
  got=$(bash -c "$block")
  stop_server || return 1
  [ "$got" = "$shown" ] || { echo "the README shows $shown; the command printed $got"; return 1; }
}

check_queries() {
  local block line out
  block=$(md_block "vexmon-query UDP:127.0.0.1 '?'")
  need_block "vexmon-query UDP:127.0.0.1 '?'" "$block" || return 1
  # The last line asks a server started with -m: lo takes multicast in this namespace.
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  start_server "XDG_CONFIG_HOME=$source_dir/config vexmon-server -v -m" "$tmp/query.log" || return 1
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    out=$(timeout 10 bash -c "$line") || { echo "\"$line\" failed"; stop_server; return 1; }
    grep -q '^QM309203$' <<<"$out" || { echo "\"$line\" printed: $out"; stop_server; return 1; }
  done <<<"$block"
  stop_server
}

SIM_PID=
stop_sim() { # the simulator ends at the end of its input, or on SIGTERM
  exec 8>&-
  [ -z "$SIM_PID" ] || { kill -TERM "$SIM_PID" 2>/dev/null || true; wait_ended "$SIM_PID" vexmon-ptysim 2>/dev/null || true; }
  SIM_PID=
}

check_pty_simulator() {
  # The README's and the server page's: the simulator prints its path ("say, /dev/pts/3"), which the
  # reader then types.
  local block page pty line sim_log=$tmp/sim.log
  for page in README vexmon-server.1; do
    if [ $page = README ]; then block=$(md_block 'vexmon-ptysim QM309203     # prints'); else
      block=$(man_block vexmon-server.1 'vexmon-ptysim QM309203'); fi
    need_block "vexmon-ptysim QM309203 in $page" "$block" || return 1
    rm -rf "$HOME/.vexmon"
    local first
    first=$(head -n 1 <<<"$block" | sed 's/#.*//')
    # "leave it running": its input a pipe that this test holds open, as the page says it needs one
    # without a terminal.
    rm -f "$tmp/sim.in"
    mkfifo "$tmp/sim.in"
    bash -c "exec env $first" <"$tmp/sim.in" >"$sim_log" 2>&1 &
    SIM_PID=$!
    exec 8>"$tmp/sim.in"
    local i
    for i in $(seq 100); do grep -q '^/dev/' "$sim_log" && break; sleep 0.05; done
    pty=$(head -n 1 "$sim_log")
    [[ $pty == /dev/* ]] || { echo "$page: the simulator printed no path"; stop_sim; return 1; }
    while IFS= read -r line; do
      line=${line//\/dev\/pts\/3/$pty}
      case "$line" in
        *vexmon-ptysim*) ;;
        *"vexmon-server -v"*) start_server "$line" "$tmp/ptyserver.log" || { stop_sim; return 1; } ;;
        *vexmon-query*) bash -c "$line" | grep -q QM309203 || { echo "$page: \"$line\" got no answer"; stop_sim; return 1; } ;;
        *) bash -c "$line" ;;
      esac
    done <<<"$block"
    # The README's block ends with the server; ask it as its next section says.
    asks 16385 | grep -q QM309203 || { echo "$page: the server on the pty does not answer"; stop_sim; return 1; }
    grep -q "^Server: probe file $HOME/.vexmon/config/vexserve.prb\$" "$tmp/ptyserver.log" ||
      { echo "$page: -v does not name the probe file it read"; cat "$tmp/ptyserver.log"; stop_sim; return 1; }
    stop_server || { stop_sim; return 1; }
    stop_sim
  done
}

check_ptysim_page() {
  local block
  block=$(man_block vexmon-ptysim.1 'ptysim.path')
  need_block "ptysim.path" "$block" || return 1
  (cd "$tmp" && timeout 20 bash -c "$block") | grep -qx QM563200 ||
    { echo "vexmon-ptysim(1)'s example did not print QM563200"; return 1; }
}

check_statistics_signal() {
  local block
  block=$(md_block 'kill -USR1 $(pidof vexmon-server)')
  need_block 'kill -USR1 $(pidof vexmon-server)' "$block" || return 1
  start_server "XDG_CONFIG_HOME=$source_dir/config vexmon-server -v -x 30" "$tmp/usr1.log" || return 1
  bash -c "$block"
  local i
  for i in $(seq 100); do grep -q '^Server: statistics ' "$tmp/usr1.log" && break; sleep 0.05; done
  stop_server || return 1
  # Every field the README lists is in the line.
  local line field
  line=$(grep '^Server: statistics ' "$tmp/usr1.log") || { echo "no statistics line"; return 1; }
  for field in $(md_output_after 'kill -USR1 $(pidof vexmon-server)' | grep -o '[a-z_]*=' ); do
    [[ $line == *" $field"* ]] || { echo "the line has no $field: $line"; return 1; }
  done
  # And every counter of the line is named in the README's list (the state fields are told in words).
  for field in $(sed 's/^Server: statistics //' <<<"$line" | tr ' ' '\n' | grep -E '^[a-z_]+=[0-9]+$' |
    cut -d= -f1 | grep -vx uptime_s); do
    grep -q "\`$field\`" "$readme" || { echo "the README does not describe the counter $field"; return 1; }
  done
}

check_firewall() {
  local block
  block=$(md_block 'nft add rule inet filter input')
  need_block "nft add rule inet filter input" "$block" || return 1
  command -v nft >/dev/null || { echo "nft is not installed (scripts/setup test)"; return 1; }
  # A fresh ruleset, this namespace's own, and fresh again afterwards whatever happened: the rule drops
  # 127.0.0.1 on port 16385, which the later checks use.
  nft flush ruleset
  local status=0
  if ! bash -c "$block"; then
    echo "the nft commands failed on a fresh ruleset"; status=1
  elif ! nft list chain inet filter input | grep -q 'udp dport 16385 ip saddr != 192.0.2.0/24 drop'; then
    echo "the rule is not in place:"; nft list ruleset; status=1
  elif ! bash -c "$block"; then
    # Given again, where the table and chain are there: nothing fails.
    echo "the nft commands failed the second time"; status=1
  fi
  nft flush ruleset
  return $status
}

dissector_installed() {
  local dir
  dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
  [ -n "$dir" ] && [ -f "$dir/vexmon.lua" ]
}

check_trace_and_tshark() {
  command -v tshark >/dev/null || { echo "tshark is not installed (scripts/setup test)"; return 1; }
  local block line server want out
  block=$(md_block 'tshark -r /tmp/vexmon.pcapng')
  need_block "tshark -r /tmp/vexmon.pcapng" "$block" || return 1
  server=$(grep -- '--trace /tmp/vexmon.pcapng' <<<"$block")
  start_server "$server" "$tmp/trace.log" || return 1
  asks 16385 >/dev/null
  # Ctrl-C, as the comment says.
  kill -INT "$SERVER_PID"
  wait_ended "$SERVER_PID" "$server" || { echo "the traced server did not stop in order"; return 1; }
  # The line for this machine: with the package's dissector installed, or the repository's copy.
  if dissector_installed; then want='with the package'; else want='without it'; fi
  line=$(grep '^tshark -r' <<<"$block" | grep -F "$want")
  out=$(HOME=$HOME timeout 30 bash -c "$line" 2>&1) || { echo "\"$line\" failed: $out"; return 1; }
  grep -q 'VEXMON .*Request tag 0x01 "?"' <<<"$out" && grep -q 'VEXDEV' <<<"$out" ||
    { echo "\"$line\" did not decode the trace: $out"; return 1; }
  rm -f /tmp/vexmon.pcapng
}

check_live_capture() {
  # "tshark ... -i lo" captures until stopped: here for 3 s while a server on 17000 answers.
  local block line want out
  block=$(md_block 'tshark -d udp.port==17000,vexmon -i lo')
  need_block "tshark -d udp.port==17000,vexmon -i lo" "$block" || return 1
  if dissector_installed; then want='with the package'; else want='without it'; fi
  line=$(grep -F "$want" <<<"$block" | sed 's/ *#.*//')
  start_server "XDG_CONFIG_HOME=$source_dir/config vexmon-server -v -p 17000" "$tmp/live.log" || return 1
  timeout -s INT 4 bash -c "exec env $line" >"$tmp/live.out" 2>"$tmp/live.err" &
  local capture=$! i
  for i in $(seq 100); do grep -q 'Capturing on' "$tmp/live.err" && break; sleep 0.05; done
  asks 17000 >/dev/null
  wait "$capture" || true
  stop_server || return 1
  grep -q 'VEXMON .*Request tag 0x01 "?"' "$tmp/live.out" ||
    { echo "\"$line\" showed no request:"; cat "$tmp/live.out" "$tmp/live.err"; return 1; }
}

check_query_page() {
  local block line out
  block=$(man_block vexmon-query.1 'vexmon-query NIL:')
  need_block "vexmon-query NIL:" "$block" || return 1
  start_server "XDG_CONFIG_HOME=$source_dir/config vexmon-server -v -p 16385" "$tmp/qpage.log" || return 1
  while IFS= read -r line; do
    out=$(timeout 10 bash -c "$line") && grep -qx QM309203 <<<"$out" ||
      { echo "vexmon-query(1): \"$line\" printed $out"; stop_server; return 1; }
  done <<<"$block"
  stop_server || return 1
  block=$(man_block vexmon-query.1 'UDP:127.0.0.1:4002')
  need_block "UDP:127.0.0.1:4002" "$block" || return 1
  start_server "XDG_CONFIG_HOME=$source_dir/config vexmon-server -v -p 16386" "$tmp/qpage2.log" || return 1
  out=$(timeout 10 bash -c "$block") && grep -qx QM309203 <<<"$out" ||
    { echo "vexmon-query(1): \"$block\" printed $out"; stop_server; return 1; }
  stop_server
}

checks=(started_by_hand python_client queries pty_simulator ptysim_page statistics_signal firewall
  trace_and_tshark live_capture query_page)
# VEX_DOC_CHECKS="a b" runs only those, while a document is being mended.
[ -z "${VEX_DOC_CHECKS:-}" ] || read -ra checks <<<"$VEX_DOC_CHECKS"
passed=0 failed=0
for name in "${checks[@]}"; do
  if "check_$name"; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"
  fi
done
echo "documents' commands: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
