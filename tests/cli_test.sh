#!/usr/bin/env bash
# The command-line host: exit codes, table and JSON output.
set -euo pipefail
tessara=$1 fixtures=$2
fail() { echo "FAIL: $*"; exit 1; }

out=$("$tessara" info "$fixtures/av.mp4" 2>/dev/null) || fail "info exit status"
grep -q 'h264 (303), 320x240, 29.97 fps' <<<"$out" || fail "info table: $out"
grep -q 'aac (401), 2 ch, 44100 Hz' <<<"$out" || fail "info table audio: $out"

json=$("$tessara" info --json "$fixtures/portrait.mp4" 2>/dev/null) || fail "json exit status"
grep -q '"width": 240, "height": 320' <<<"$json" || fail "json rotation: $json"

json=$("$tessara" info --json "$fixtures/av.mp4" "$fixtures/tone.flac" 2>/dev/null)
[ "${json:0:1}" = "[" ] || fail "several files give a JSON array: $json"

set +e
err=$("$tessara" info "$fixtures/missing.mp4" 2>&1 >/dev/null | tail -n 1)
status=${PIPESTATUS[0]}
set -e
"$tessara" info "$fixtures/missing.mp4" >/dev/null 2>&1 && fail "missing file must fail"
grep -q '^tessara: cannot read media file: ' <<<"$err" || fail "message: $err"

"$tessara" version | grep -q '^tessara 0.3.0$' || fail "version"
"$tessara" bogus >/dev/null 2>&1 && fail "unknown command must fail"
echo "cli ok"
