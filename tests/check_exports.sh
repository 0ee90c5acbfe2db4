#!/usr/bin/env bash
# The shared library's dynamic symbols must be exactly the functions the header declares.
set -euo pipefail
lib=$1 header=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
declared=$(grep -oE 'TESSARA_API [^;(]*\b([A-Za-z]+_[A-Za-z]+)\(' "$header" \
    | grep -oE '[A-Za-z]+_[A-Za-z]+\($' | tr -d '(' | sort)
if [ "$exported" != "$declared" ]; then
    echo "exported symbols differ from the header's functions:"
    diff <(echo "$declared") <(echo "$exported") || true
    exit 1
fi
if readelf -d "$lib" | grep -q 'SONAME.*libtessara2.so.0'; then :; else
    echo "SONAME is not libtessara2.so.0"; exit 1
fi
echo "exports ok: $(echo "$exported" | wc -l) functions"
