#!/usr/bin/env bash
# Installs the build into a temporary prefix and renders each installed man page: man must not warn,
# the pages in the build folder pass mandoc's lint,
# every section a reader looks for must be there, and every long option that the program's own usage
# text names must be described.
# Usage: man-pages.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
fail=0
for program in vexmon-server vexmon-query vexmon-ptysim; do
  page=$tmp/prefix/share/man/man1/$program.1
  if [ ! -f "$page" ]; then echo "$program: no man page installed"; fail=1; continue; fi
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then echo "$program: man warns:"; echo "$warnings"; fail=1; fi
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES SIGNALS EXAMPLES; do
    grep -q "^$section\$" <<<"$text" || { echo "$program: no section $section"; fail=1; }
  done
  # The usage text goes to standard output or, for a tool without -h, to standard error.
  usage=$("$tmp/prefix/bin/$program" -h </dev/null 2>&1 || true)
  for option in $(grep -o -- '--[a-z][a-z0-9-]*' <<<"$usage" | sort -u); do
    grep -q -- "$option" <<<"$text" || { echo "$program: $option of the usage text is not in the man page"; fail=1; }
  done
done
# The probe file's page: clean, and every method and every place the file is looked for is described.
page=$tmp/prefix/share/man/man5/vexserve.prb.5
if [ -f "$page" ]; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then echo "vexserve.prb(5): man warns:"; echo "$warnings"; fail=1; fi
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "SEARCH ORDER" METHODS LIMITS "WHAT IS SKIPPED AND REPORTED" EXAMPLES; do
    grep -q "^$section\$" <<<"$text" || { echo "vexserve.prb(5): no section $section"; fail=1; }
  done
  for word in USB: TTY: UDP: NIL: MULTICAST '$HOME/.vexmon/config' /etc/vexmon 65536 4096; do
    grep -qF -- "$word" <<<"$text" || { echo "vexserve.prb(5): $word is not described"; fail=1; }
  done
else
  echo "vexserve.prb(5): no man page installed"; fail=1
fi
# The pages as the README says to read them, from the build: the version written in, and nothing that
# mandoc's lint or man's warnings find.
for page in "$build"/man/*.[15]; do
  name=$(basename "$page")
  if grep -q '@[A-Z_]*@' "$page"; then echo "$name: a placeholder is left: $(grep -o '@[A-Z_]*@' "$page" | head -1)"; fail=1; fi
  if command -v mandoc >/dev/null; then
    lint=$(mandoc -T lint "$page" 2>&1 || true)
    if [ -n "$lint" ]; then echo "$name: mandoc -T lint:"; echo "$lint"; fail=1; fi
  else
    echo "mandoc is not installed (scripts/setup test): the lint is not run"; fail=1
  fi
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then echo "$name (build): man warns:"; echo "$warnings"; fail=1; fi
done
# Every file the server reads or the installation puts in place is in the server's FILES section.
files=$(MANWIDTH=200 man -l "$tmp/prefix/share/man/man1/vexmon-server.1" 2>/dev/null | sed -n '/^FILES$/,/^[A-Z]/p')
for path in '$XDG_CONFIG_HOME/vexmon/vexserve.prb' '$HOME/.config/vexmon/vexserve.prb' \
  '$HOME/.vexmon/config/vexserve.prb' /etc/vexmon/vexserve.prb /etc/vexmon/server.env \
  /etc/vexmon/NAME/server.env /var/lock/LCK.. vexmon-server.service vexmon-server@.service \
  sysusers.d/vexmon-server.conf /usr/share/doc/vexmon-server/ wireshark/plugins/vexmon.lua \
  bash-completion/completions/vexmon-server; do
  grep -qF -- "$path" <<<"$files" || { echo "vexmon-server(1): FILES does not name $path"; fail=1; }
done
exit $fail
