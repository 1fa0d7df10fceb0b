#!/bin/sh
# Installs the build into a temporary prefix and builds the tiny host against
# it both ways, with pkg-config and with find_package(Lodera); each host then
# talks to the installed tovik-emu, and the installed spitool runs.
# Usage: install_test.sh BUILD_DIR HOST_SOURCE_DIR C_COMPILER [SANITIZE]
set -eu
build_dir=$1
host_dir=$2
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
for file in bin/spitool bin/tovik-emu include/lodera/spifns.h lib/pkgconfig/lodera.pc \
  lib/cmake/Lodera/LoderaConfig.cmake; do
  [ -e "$prefix/$file" ] || { echo "install_test: $file was not installed"; exit 1; }
done
ls "$prefix"/lib/liblodera.so* "$prefix"/lib/libostrane.so* >/dev/null

# Private namespaces for the adapter sockets and the library's shared objects.
export TOVIK_DEVICE_DIR="$work/devices" LODERA_RUNTIME_DIR="$work/runtime"
export XDG_RUNTIME_DIR="$LODERA_RUNTIME_DIR"
mkdir -m 700 "$LODERA_RUNTIME_DIR"
"$prefix/bin/tovik-emu" --dir "$TOVIK_DEVICE_DIR" --adapter id=1000 >"$work/emu.out" </dev/null &
emu_pid=$!
tries=0
until grep -q '^ready$' "$work/emu.out" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { echo "install_test: tovik-emu did not start"; exit 1; }
  sleep 0.1
done

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pkg-config --exists lodera
# shellcheck disable=SC2046
"$cc" $flags -o "$work/host-pc" "$host_dir/host.c" $(pkg-config --cflags --libs lodera) \
  -Wl,-rpath,"$prefix/lib"
"$work/host-pc"

echo "== find_package(Lodera)"
cmake -S "$host_dir" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/host-build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/host-build/host"

echo "== installed spitool"
"$prefix/bin/spitool" read 0x100 2
