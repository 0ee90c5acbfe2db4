#!/usr/bin/env bash
# The Debian packages of ./dev package: each unpacked into a scratch root, where a C host
# builds against the installed header and library through pkg-config and through the CMake
# package, and the installed command runs from its prefix. apt-get checks, without changing
# the machine, that the packages' dependencies can be met here.
set -euo pipefail
debs=$1 source=$2 fixture=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for name in libtessara2-0 libtessara2-dev tessara; do
    deb=$(ls "$debs"/${name}_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no package $name in $debs"
    dpkg-deb -x "$deb" "$work/root"
done
root=$work/root
libdir=$(find "$root" -name libtessara2.so.0 -printf '%h\n' | head -n 1)
[ -n "$libdir" ] || fail "libtessara2.so.0 not packaged"
[ -f "$root/usr/include/tessara2.h" ] || fail "header not packaged"
[ -f "$libdir/pkgconfig/tessara2.pc" ] || fail "pkg-config file not packaged"
[ -f "$libdir/cmake/tessara2/tessara2Config.cmake" ] || fail "CMake package not packaged"
[ -f "$root/usr/share/man/man1/tessara.1.gz" ] || fail "man page not packaged"

# The command finds the library beside it through its RPATH.
"$root/usr/bin/tessara" --version | grep -q '^tessara ' || fail "installed tessara does not run"
[ "$("$root/usr/bin/tessara" info --json "$fixture" | grep -o '"width": [0-9]*')" = '"width": 320' ] \
    || fail "installed tessara info"

export LD_LIBRARY_PATH=$libdir
PKG_CONFIG_PATH=$libdir/pkgconfig cc -o "$work/with_pkgconfig" "$source/consumer.c" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs tessara2)
[ "$("$work/with_pkgconfig" "$fixture" 2>/dev/null)" = "320x240 303" ] || fail "pkg-config consumer"
cmake -S "$source" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
[ "$("$work/consumer/consumer" "$fixture" 2>/dev/null)" = "320x240 303" ] || fail "CMake consumer"

if command -v apt-get >/dev/null; then
    apt-get install --simulate -qq "$(realpath "$debs")"/{libtessara2-0,libtessara2-dev,tessara}_*.deb \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "the packages cannot be installed here"; }
fi
echo "packages ok"
