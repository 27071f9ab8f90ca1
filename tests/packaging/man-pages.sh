#!/usr/bin/env bash
# Installs the build into a temporary prefix and renders each installed man page: man must not warn,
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
  for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$usage" | sort -u); do
    grep -q -- "$option" <<<"$text" || { echo "$program: $option of the usage text is not in the man page"; fail=1; }
  done
done
exit $fail
