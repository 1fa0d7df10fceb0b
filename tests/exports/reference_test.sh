#!/bin/sh
# The host reference in an installed tree: the C++ layer's header, the HTML
# with its main page, the guides and examples, and a section-3 page for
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
for phrase in "Runs the entries in order" "SPIFNS_ERR_INVALID_ADDRESS" "Returns" \
  "#include <lodera/spifns.h>" "-llodera" "spifns_stream_sequence \- Lodera: Reads, writes"; do
  printf '%s\n' "$text" | grep -q -e "$phrase" || {
    echo "reference_test: man 3 spifns_stream_sequence lacks \"$phrase\""
    status=1
  }
done
# whatis names each function by what it does, as mandb reads the pages.
if command -v lexgrog >/dev/null 2>&1; then
  for entry in "spifns_stream_sequence - Lodera: Reads, writes" "spifns_close - Lodera: Opening" \
    "spifns_clear_last_error - Lodera: The calling thread" "SPIFNS_NO_STREAM - Lodera: The interface"; do
    name=${entry%% *}
    page=$(sed -n 's|^\.so man3/||p' "$man3/$name.3")
    lexgrog "$man3/${page:-$name.3}" | grep -q -F -e "\"$entry" || {
      echo "reference_test: whatis $name does not read \"$entry...\": $(lexgrog "$man3/${page:-$name.3}" | grep -F "$name" | head -1)"
      status=1
    }
  done
fi
# The records in their C form, the C++ one only mentioned.
text=$(MANWIDTH=100 man -M "$manroot" 3 SpiAction | col -b)
printf '%s\n' "$text" | grep -q "int32_t type" || {
  echo "reference_test: man 3 SpiAction does not show the C field int32_t type"
  status=1
}
if printf '%s\n' "$text" | grep -q "SpiActionType type"; then
  echo "reference_test: man 3 SpiAction shows the C++ form of the type field"
  status=1
fi
# An empty text reads as "", not as two single quotes.
text=$(MANWIDTH=100 man -M "$manroot" 3 spifns_stream_getvar | col -b)
if printf '%s\n' "$text" | grep -q "''"; then
  echo "reference_test: man 3 spifns_stream_getvar shows '' for an empty text"
  status=1
fi
# Quoted messages in double quotes, each on one line however narrow the page.
text=$(MANWIDTH=60 man -M "$manroot" 3 SPIFNS_ERR_NO_DEVICE_SELECTED | col -b)
for message in '"Cannot Set Delays with no device selected"' '"Device ID unavailable when port not open"'; do
  printf '%s\n' "$text" | grep -q -F -e "$message" || {
    echo "reference_test: man 3 SPIFNS_ERR_NO_DEVICE_SELECTED does not show $message on one line"
    status=1
  }
done
# The front door, the guides and the examples.
doc=$work/prefix/share/doc/lodera
grep -q "A first host" "$doc/html/index.html" || {
  echo "reference_test: the reference's main page has no overview"
  status=1
}
for file in docs/hosts.md docs/tracing.md docs/driver-interface.md examples/c/dump.c \
  examples/cpp/batch.cpp html/md_docs_hosts.html html/examples.html; do
  [ -f "$doc/$file" ] || { echo "reference_test: share/doc/lodera/$file was not installed"; status=1; }
done
# The error table tells a lock that cannot be had from a failing exchange.
for name in SPIFNS_SYSTEM_LOCK_HELD SPIFNS_SYSTEM_NAMESPACE_REFUSED; do
  grep -q "$name" "$doc/html/errors.html" || {
    echo "reference_test: the error table (errors.html) does not name $name"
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
