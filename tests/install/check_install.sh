#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a tiny host against it twice: through
# pkg-config and through the CMake package.
set -euo pipefail
build=$1 source=$2 fixture=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name libtessara2.so.0 -printf '%h\n' | head -n 1)
# The installed command finds the library of its prefix by itself (RPATH), as does its man page.
env -u LD_LIBRARY_PATH "$work/prefix/bin/tessara" --version | grep -q '^libtessara2 ' \
    || { echo "installed tessara does not find its library"; exit 1; }
[ -f "$(find "$work/prefix" -name tessara.1.gz | head -n 1)" ] || { echo "man page not installed"; exit 1; }
export LD_LIBRARY_PATH=$libdir
export PKG_CONFIG_PATH=$libdir/pkgconfig

cc -o "$work/with_pkgconfig" "$source/consumer.c" $(pkg-config --cflags --libs tessara2)
[ "$("$work/with_pkgconfig" "$fixture" 2>/dev/null)" = "320x240 303" ] || { echo "pkg-config consumer failed"; exit 1; }

cmake -S "$source" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
[ "$("$work/consumer/consumer" "$fixture" 2>/dev/null)" = "320x240 303" ] || { echo "CMake consumer failed"; exit 1; }
echo "install ok"
