#!/bin/sh
# Runs the README's demo against an existing build (no install, no build) in
# a private runtime directory and an empty device directory, and checks that
# the tour ran to its last step.
# Usage: run_demo.sh SCRIPT BUILD_DIR
set -u
dir=$(mktemp -d) || exit 1
XDG_RUNTIME_DIR="$dir" TOVIK_DEVICE_DIR="$dir/none" "$1" --build-dir "$2" >"$dir/out" 2>&1
status=$?
cat "$dir/out"
if [ "$status" -eq 0 ] && ! grep -q "^the dump took [0-9]* exchanges" "$dir/out"; then
  echo "run_demo: the tour did not reach its end" >&2
  status=1
fi
rm -rf "$dir"
exit "$status"
