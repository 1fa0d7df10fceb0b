#!/bin/sh
# The host reference in an installed tree: the C++ layer's header, the HTML, and a section-3 page for
# every export that `man` finds and renders (most pages point into a group
# page with .so, which man resolves inside the installed tree), and no page
# with a name other packages may own.
# Usage: reference_test.sh BUILD_DIR EXPORT_LIST
set -eu
build_dir=$1
exports=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
man3=$(find "$work/prefix" -type d -path '*/man/man3')
[ -n "$man3" ] || { echo "reference_test: no man3 directory installed"; exit 1; }
manroot=$(dirname "$man3")
[ -f "$work/prefix/share/doc/lodera/html/index.html" ] || {
  echo "reference_test: the HTML reference was not installed under share/doc/lodera/html"
  exit 1
}
[ -f "$work/prefix/include/lodera/lodera.hpp" ] || {
  echo "reference_test: the C++ layer lodera/lodera.hpp was not installed"
  exit 1
}
status=0
for name in $(cat "$exports"); do
  [ -f "$man3/$name.3" ] || { echo "reference_test: no page $name.3"; status=1; continue; }
  text=$(MANWIDTH=100 man -M "$manroot" 3 "$name" 2>"$work/man.err" | col -b) || true
  if ! printf '%s\n' "$text" | grep -q "$name ("; then
    echo "reference_test: man 3 $name does not show its declaration:"
    cat "$work/man.err"
    status=1
  fi
done
text=$(MANWIDTH=100 man -M "$manroot" 3 spifns_stream_sequence | col -b)
for phrase in "Runs the entries in order" "SPIFNS_ERR_INVALID_ADDRESS" "Returns"; do
  printf '%s\n' "$text" | grep -q "$phrase" || {
    echo "reference_test: man 3 spifns_stream_sequence lacks \"$phrase\""
    status=1
  }
done
# The pages render without warnings (lintian checks the Debian package so).
if command -v groff >/dev/null 2>&1; then
  for page in "$man3"/*.3; do
    warnings=$(cd "$manroot" && groff -man -Tutf8 -ww -z -k "$page" 2>&1 || true)
    if [ -n "$warnings" ]; then
      echo "reference_test: $(basename "$page") does not render cleanly:"
      echo "$warnings"
      status=1
    fi
  done
fi
for page in value.3 address.3 name.3 type.3 data.3 length.3; do
  [ ! -e "$man3/$page" ] || { echo "reference_test: $page was installed"; status=1; }
done
exit $status
