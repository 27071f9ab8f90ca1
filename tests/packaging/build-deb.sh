#!/usr/bin/env bash
# Builds the Debian package (dpkg-buildpackage -us -uc -b, without the test suite) from a copy of
# SOURCE_DIR, so the tree under test stays clean, and leaves the .deb files in OUT_DIR.
# Usage: build-deb.sh SOURCE_DIR OUT_DIR
set -euo pipefail
source_dir=$1
out=$2
mkdir -p "$out/src"
tar -C "$source_dir" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$out/src" -xf -
(cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=${VEX_JOBS:-4}" dpkg-buildpackage -us -uc -b)
rm -rf "$out/src"
