#!/bin/sh
# The README's C host, taken from the README itself, built against an
# installed tree outside the system prefix: it starts with LD_LIBRARY_PATH or
# with an rpath, reads from an emulated adapter, and exits with 1 when there
# is no adapter.
# Usage: readme_host_test.sh SOURCE_DIR BUILD_DIR C_COMPILER [SANITIZE]
set -eu
source_dir=$1
build_dir=$2
cc=$3
sanitize=${4:-}
work=$(mktemp -d)
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
flags=
if [ -n "$sanitize" ]; then flags="-fsanitize=$sanitize"; fi

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"
# The first C block of the README.
awk '/^```c$/ { inside = 1; next } /^```$/ { if (inside) exit } inside { print }' \
  "$source_dir/README.md" >"$work/host.c"
grep -q 'spifns_stream_sequence' "$work/host.c" || { echo "readme_host_test: no C example"; exit 1; }
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
"$cc" $flags -o "$work/host" "$work/host.c" $(pkg-config --cflags --libs lodera)
# shellcheck disable=SC2046
"$cc" $flags -o "$work/host-rpath" "$work/host.c" $(pkg-config --cflags --libs lodera) \
  -Wl,-rpath,"$prefix/lib"

export TOVIK_DEVICE_DIR="$work/devices" LODERA_RUNTIME_DIR="$work/runtime"
export XDG_RUNTIME_DIR="$LODERA_RUNTIME_DIR"
mkdir -m 700 "$LODERA_RUNTIME_DIR"
if "$work/host" >/dev/null 2>&1; then
  echo "readme_host_test: the host started without being told where the library is"
  exit 1
fi
status=0
LD_LIBRARY_PATH="$prefix/lib" "$work/host" >"$work/none.out" 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
  echo "readme_host_test: with no adapter the host exited with $status, not 1"
  cat "$work/none.out"
  exit 1
fi

"$prefix/bin/tovik-emu" --dir "$TOVIK_DEVICE_DIR" --adapter id=1000 >"$work/emu.out" </dev/null &
emu_pid=$!
tries=0
until grep -q '^ready$' "$work/emu.out" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { echo "readme_host_test: tovik-emu did not start"; exit 1; }
  sleep 0.1
done
LD_LIBRARY_PATH="$prefix/lib" "$work/host"
"$work/host-rpath"
