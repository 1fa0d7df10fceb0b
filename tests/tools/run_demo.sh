#!/bin/sh
# Runs the README's demo in a private runtime directory and an empty device
# directory, and checks that the tour ran to its last step and printed what
# the README's Demo section shows, line for line (rates and the build
# directory aside).
#   run_demo.sh SCRIPT BUILD_DIR   against an existing build (no install, no build)
#   run_demo.sh SCRIPT             as the README gives it: the script installs
#                                  what is missing and builds what it needs
set -u
dir=$(mktemp -d) || exit 1
script="$1"
shift
readme="$(dirname "$script")/../README.md"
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

# What varies from run to run: the rates, and where spitool was built.
normalise() {
  sed -E -e 's/ in [0-9]+\.[0-9]{2} s, [0-9.]+[kM]? words\/s$/ in T s, R words\/s/' \
    -e 's/(Try it yourself: ).*spitool /\1SPITOOL /'
}
if [ "$status" -eq 0 ]; then
  # The second block of the Demo section is the tour's output, from its first
  # line on; the build's own lines come before it.
  awk '/^### / { demo = ($0 == "### Demo") } demo && /^```/ { fence++; next }
       demo && fence == 3 { print }' "$readme" | normalise >"$dir/expected"
  sed -n '/^== a tour of spitool/,$p' "$dir/out" | normalise >"$dir/actual"
  if [ ! -s "$dir/expected" ]; then
    echo "run_demo: no output block in the Demo section of $readme" >&2
    status=1
  elif ! diff -u "$dir/expected" "$dir/actual" >"$dir/diff"; then
    echo "run_demo: the tour's output differs from the README's Demo section (- README, + tour):" >&2
    cat "$dir/diff" >&2
    status=1
  fi
fi
rm -rf "$dir"
exit "$status"
