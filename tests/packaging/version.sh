#!/usr/bin/env bash
# One version everywhere: the project's version (CMake project()) is what every program prints, what
# every man page says, the newest release in CHANGELOG.md (an "Unreleased" section may sit above it)
# and the newest entry of debian/changelog.
# Usage: version.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
source_dir=$1
build=$2
version=$3
fail=0
for program in vexmon-server vexmon-query vexmon-ptysim; do
  printed=$("$build/bin/$program" --version </dev/null)
  case "$printed" in
    "$program $version" | "$program $version "*) ;;
    *) echo "$program --version prints \"$printed\", not version $version"; fail=1 ;;
  esac
done
for page in "$build"/man/*.[1-9]; do
  th=$(grep -m1 '^\.TH ' "$page")
  grep -qF "\"vexmon-server $version\"" <<<"$th" || { echo "$(basename "$page"): $th"; fail=1; }
done
newest=$(grep -m1 -E '^## [0-9]' "$source_dir/CHANGELOG.md" | sed -E 's/^## ([^ ]+).*/\1/')
[ "$newest" = "$version" ] || { echo "CHANGELOG.md: the newest release is $newest, not $version"; fail=1; }
first=$(grep -m1 '^## ' "$source_dir/CHANGELOG.md")
case "$first" in
  "## Unreleased" | "## $version"*) ;;
  *) echo "CHANGELOG.md begins with \"$first\": neither Unreleased nor $version"; fail=1 ;;
esac
debian=$(sed -n '1s/^vexmon-server (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
[ "$debian" = "$version" ] || { echo "debian/changelog: version $debian, not $version"; fail=1; }
exit $fail
