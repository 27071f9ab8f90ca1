#!/usr/bin/env bash
# The installed bash completion offers each program's working options, read from its usage text, and
# none that the server refuses.
# Usage: bash-completion.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export PATH="$tmp/prefix/bin:$PATH"
fail=0
# complete(1) of one command line: the words offered for its last word.
offered() {
  local line=$1
  # shellcheck disable=SC1091
  source "$tmp/prefix/share/bash-completion/completions/${line%% *}"
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vexmon "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "${COMPREPLY[*]}"
}
check() {
  local line=$1 want=$2 got
  got=$(offered "$line")
  [ "$got" = "$want" ] || { echo "\"$line\" offers \"$got\", not \"$want\""; fail=1; }
}
check "vexmon-server --po" "--port"
check "vexmon-server --c" ""
check "vexmon-server --" "--allow --bind --dns-sd --exclusive --help --http --keep-latency --multicast --observe --observers --pace --port --rfc2217 --tcp --trace --verbose --version --wait"
check "vexmon-server --dns-sd " ""
check "vexmon-server --dns-sd --e" "--exclusive"
check "vexmon-query --b" "--browse"
check "vexmon-server --http " "127.0.0.1:16386"
check "vexmon-server --rfc" "--rfc2217"
check "vexmon-server --tcp " ""
check "vexmon-server -v " "2"
check "vexmon-server -p " ""
check "vexmon-query --w" "--wait"
check "vexmon-query NI" "NIL:"
check "vexmon-ptysim --v" "--version"
exit $fail
