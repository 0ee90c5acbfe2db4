#!/usr/bin/env bash
# The Debian packages of ./dev package: each unpacked into a scratch root, where a C host
# builds against the installed header and library through pkg-config and through the CMake
# package, and the installed command runs from its prefix. apt-get checks, without changing
# the machine, that the packages' dependencies can be met here. What Debian asks of the
# packages themselves is checked too: stripped objects whose debugging symbols are in the
# -dbgsym packages, the ldconfig trigger and no maintainer script, a shlibs file that lets a
# host built against this version run on any later one of the same soname, and the copyright
# file and changelog of every package.
set -euo pipefail
debs=$1 source=$2 fixture=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for name in libtessara2-0 libtessara2-dev tessara libtessara2-0-dbgsym tessara-dbgsym; do
    deb=$(ls "$debs"/${name}_*.deb "$debs"/${name}_*.ddeb 2>/dev/null | head -n 1 || true)
    [ -n "$deb" ] || fail "no package $name in $debs"
    dpkg-deb -x "$deb" "$work/root"
    mkdir -p "$work/control"
    dpkg-deb -e "$deb" "$work/control/$name"
    case "$name" in *-dbgsym) doc=$work/root/usr/share/doc/${name%-dbgsym} ;; *) doc=$work/root/usr/share/doc/$name ;; esac
    head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        || fail "$name: no machine-readable copyright file"
    zcat "$doc/changelog.gz" | head -n 1 | grep -q "^tessara2 ($(dpkg-deb -f "$deb" Version)) " \
        || fail "$name: no changelog of its version"
    for script in preinst postinst prerm postrm; do
        [ ! -e "$work/control/$name/$script" ] || fail "$name has a $script script"
    done
done
version=$(dpkg-deb -f "$(ls "$debs"/libtessara2-0_*.deb)" Version)
control=$work/control/libtessara2-0
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "the library has no ldconfig trigger"
[ "$(cat "$control/shlibs")" = "libtessara2 0 libtessara2-0 (>= $version)" ] \
    || fail "shlibs: $(cat "$control/shlibs")"
# Stripped, and each object's symbols under its build id in a -dbgsym package.
for object in "$work/root/usr/bin/tessara" "$work/root"/usr/lib/*/libtessara2.so.0.*; do
    file -L "$object" | grep -q ', stripped' || fail "$object is not stripped"
    id=$(readelf -n "$object" 2>/dev/null | sed -n 's/.*Build ID: //p')
    debug=$work/root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] && readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debugging symbols of $object"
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
# A host built against this version depends on it or any later one, as Debian's tools find it.
mkdir -p "$work/host/debian"
printf 'Source: host\n\nPackage: host\nArchitecture: any\n' >"$work/host/debian/control"
depends=$(cd "$work/host" && dpkg-shlibdeps -O -L"$control/shlibs" -l"$libdir" "$work/with_pkgconfig" 2>/dev/null)
grep -q "libtessara2-0 (>= $version)" <<<"$depends" || fail "a host's dependency: $depends"
cmake -S "$source" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
[ "$("$work/consumer/consumer" "$fixture" 2>/dev/null)" = "320x240 303" ] || fail "CMake consumer"

if command -v apt-get >/dev/null; then
    apt-get install --simulate -qq "$(realpath "$debs")"/{libtessara2-0,libtessara2-dev,tessara}_*.deb \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "the packages cannot be installed here"; }
fi
echo "packages ok"
