#!/usr/bin/env bash
# Fetches the sweep corpus listed in corpus.tsv from Debian's packages into DEST:
#   corpus.sh DEST [--ci]
# Each package is fetched with apt-get download and unpacked with dpkg -x under DEST/pkgs;
# the listed files are copied to DEST/files/PACKAGE/NAME, the folder the sweep reads. With
# --ci only the rows marked for CI are copied. Debian point releases replace versions, so
# whatever version apt offers is taken; a listed file that is missing is reported and
# skipped, and a version other than the listed one is mentioned.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: corpus.sh DEST [--ci]}
ci=${2:-}
mkdir -p "$dest/debs" "$dest/pkgs"
rm -rf "$dest/files"
mkdir -p "$dest/files"

rows() {  # the manifest's rows, without its header, limited to CI when asked
    tail -n +2 "$here/corpus.tsv" | if [ "$ci" = --ci ]; then awk -F'\t' '$5 == "yes"'; else cat; fi
}

fetch() {  # fetch PACKAGE: the .deb into DEST/debs (kept between runs), unpacked once
    local pkg=$1 deb
    deb=$(ls "$dest/debs/${pkg}"_*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ]; then
        if ! (cd "$dest/debs" && apt-get download -qq "$pkg" >/dev/null 2>&1); then
            # a fresh machine may not have the package lists yet
            apt-get update -qq >/dev/null 2>&1 || true
            (cd "$dest/debs" && apt-get download -qq "$pkg" >/dev/null) || return 1
        fi
        deb=$(ls "$dest/debs/${pkg}"_*.deb | head -n 1)
    fi
    if [ ! -e "$dest/pkgs/$pkg/.unpacked" ]; then
        rm -rf "$dest/pkgs/$pkg"
        dpkg -x "$deb" "$dest/pkgs/$pkg"
        touch "$dest/pkgs/$pkg/.unpacked"
    fi
    dpkg-deb -f "$deb" Version
}

declare -A version=()
missing=0
while IFS=$'\t' read -r pkg listed path _licence _ci _what; do
    if [ -z "${version[$pkg]+set}" ]; then
        if ! version[$pkg]=$(fetch "$pkg"); then
            echo "warning: cannot fetch $pkg" >&2
            version[$pkg]=""
        elif [ "${version[$pkg]}" != "$listed" ]; then
            echo "note: $pkg is at ${version[$pkg]}, the manifest lists $listed" >&2
        fi
    fi
    [ -n "${version[$pkg]}" ] || { missing=$((missing + 1)); continue; }
    if [ ! -f "$dest/pkgs/$pkg$path" ]; then
        echo "warning: $pkg ${version[$pkg]} has no $path" >&2
        missing=$((missing + 1))
        continue
    fi
    mkdir -p "$dest/files/$pkg"
    cp "$dest/pkgs/$pkg$path" "$dest/files/$pkg/$(basename "$path")"
done < <(rows)
count=$(find "$dest/files" -type f | wc -l)
echo "corpus: $count files in $dest/files, $missing listed files missing" >&2
[ "$count" -gt 0 ]
