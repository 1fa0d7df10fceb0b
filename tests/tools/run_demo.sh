#!/bin/sh
# Runs the README's demo in a private runtime directory and an empty device
# directory, and checks that the tour ran to its last step.
#   run_demo.sh SCRIPT BUILD_DIR   against an existing build (no install, no build)
#   run_demo.sh SCRIPT             as the README gives it: the script installs
#                                  what is missing and builds what it needs
set -u
dir=$(mktemp -d) || exit 1
script="$1"
shift
if [ $# -ge 1 ]; then
  set -- --build-dir "$1"
fi
LODERA_RUNTIME_DIR="$dir" XDG_RUNTIME_DIR="$dir" TOVIK_DEVICE_DIR="$dir/none" "$script" "$@" >"$dir/out" 2>&1
status=$?
cat "$dir/out"
if [ "$status" -eq 0 ] && ! { grep -q "^the dump took [0-9]* exchanges" "$dir/out" &&
  grep -q "^== done\." "$dir/out"; }; then
  echo "run_demo: the tour did not reach its end" >&2
  status=1
fi
rm -rf "$dir"
exit "$status"
