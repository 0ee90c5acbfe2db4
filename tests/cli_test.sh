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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Help of every command on standard output, status 0; nothing on standard error.
for command in "" info snapshot transcode merge version; do
    for flag in --help -h; do
        # shellcheck disable=SC2086
        "$tessara" $command $flag >"$work/out" 2>"$work/err" || fail "$command $flag: status $?"
        grep -q '^usage: tessara' "$work/out" || fail "$command $flag: $(cat "$work/out")"
        [ -s "$work/err" ] && fail "$command $flag wrote to standard error: $(cat "$work/err")"
    done
done
"$tessara" transcode --help | grep -q '^ *720p ' || fail "presets not listed"
"$tessara" transcode --help | grep -q 'HEVC output is close to lossless' || fail "HEVC note"
"$tessara" --version >"$work/out" 2>"$work/err" || fail "--version status"
[ "$(sed -n 1p "$work/out")" = "tessara 0.3.0" ] && grep -q '^libtessara2 v' "$work/out" \
    && grep -q '^FFmpeg [0-9].* (libavformat [0-9.]*, ' "$work/out" || fail "--version: $(cat "$work/out")"
[ -s "$work/err" ] && fail "--version wrote to standard error: $(cat "$work/err")"
set +e
"$tessara" bogus >/dev/null 2>"$work/err"; status=$?
set -e
[ $status -eq 2 ] && grep -q "unknown command 'bogus'" "$work/err" || fail "bogus: $status $(cat "$work/err")"

# Quiet by default: only the command's own output.
"$tessara" info "$fixtures/av.mp4" >/dev/null 2>"$work/err" || fail "info status"
[ -s "$work/err" ] && fail "info wrote diagnostics: $(cat "$work/err")"
"$tessara" info -v "$fixtures/av.mp4" 2>&1 >/dev/null | grep -q '^<tessara>' || fail "info -v shows no library lines"

# TESSARA_LOG sets what the library and FFmpeg write; -v shows what it lets through.
while IFS='|' read -r level file present absent; do
    TESSARA_LOG=$level "$tessara" info -v "$fixtures/$file" >/dev/null 2>"$work/err" || true
    [ -z "$present" ] || grep -qF -- "$present" "$work/err" || fail "TESSARA_LOG=$level lacks $present: $(cat "$work/err")"
    grep -qF -- "$absent" "$work/err" && fail "TESSARA_LOG=$level lets through $absent"
done <<'TABLE'
quiet|missing.mp4||<tessara>
error|missing.mp4|<tessara>[file_input]No such file or directory|open success.
info|av.mp4|<tessara>[file_input]open success.|probed with size
debug|av.mp4|probed with size|no such line
TABLE

# JSON: booleans, an error entry in place for a file that cannot be read, nothing on standard
# output for one unreadable file.
python3 - "$tessara" "$fixtures" <<'PY' || fail "info --json"
import json, subprocess, sys
tessara, fixtures = sys.argv[1], sys.argv[2]
def info(*files):
    r = subprocess.run([tessara, "info", "--json", *files], capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr
code, out, err = info(f"{fixtures}/av.mp4")
one = json.loads(out)
assert code == 0 and one["hasVideo"] is True and one["hasAudio"] is True, one
assert isinstance(one["frameRate"], (int, float)) and 29 <= one["frameRate"] < 30.01, one
code, out, err = info(f"{fixtures}/tone.flac")
one = json.loads(out)
assert one["hasVideo"] is False and one["videoCodecName"] is None and one["audioFile"] is True, one
code, out, err = info(f"{fixtures}/av.mp4", f"{fixtures}/missing.mp4", f"{fixtures}/tone.flac")
many = json.loads(out)
assert code == 1 and [e["path"].rsplit("/", 1)[1] for e in many] == ["av.mp4", "missing.mp4", "tone.flac"], many
assert many[1]["error"] == "No such file or directory" and "hasVideo" not in many[1], many
code, out, err = info(f"{fixtures}/missing.mp4")
assert code == 1 and out == "" and "missing.mp4: No such file or directory" in err, (code, out, err)
PY

# Snapshot: JPEG names only, clock times, a side that keeps the aspect ratio, -n.
while IFS='|' read -r options expect; do
    out=$work/shot.jpg
    rm -f "$out"
    eval "\"$tessara\" snapshot \"$fixtures/av.mp4\" \"$out\" $options" 2>"$work/err" || fail "snapshot $options: $(cat "$work/err")"
    [ "$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$out")" = "$expect" ] \
        || fail "snapshot $options"
done <<'TABLE'
--time 00:00:01.500 --size 160x120|mjpeg,160,120
--time 1.5 --width 160|mjpeg,160,120
--time 0:02 --size -2x60|mjpeg,80,60
TABLE
set +e
while IFS='|' read -r options code; do
    eval "\"$tessara\" snapshot \"$fixtures/av.mp4\" $options" >/dev/null 2>"$work/err"; status=$?
    [ $status -eq "$code" ] || fail "snapshot $options: status $status $(cat "$work/err")"
done <<TABLE
$work/shot.png --size 160x120|2
$work/shot --size 160x120|2
$work/shot.jpg --size 0x120|2
$work/shot.jpg --size 160x120 --time 1:99|2
$work/shot.jpg --size 160x120 --time -5|2
$work/shot.jpg --size 160x120 -n|1
$work/nodir/shot.jpg --size 160x120|1
TABLE
"$tessara" snapshot "$fixtures/av.mp4" "$work/nodir/shot.jpg" --size 160x120 2>"$work/err"
grep -q "nodir/shot.jpg: No such file or directory" "$work/err" || fail "snapshot message: $(cat "$work/err")"
set -e

# Merge: overall progress, usage errors, Ctrl-C exits 130 with a complete shorter file.
"$tessara" merge -y "$work/m.mkv" "$fixtures/merge_a.mp4" "$fixtures/merge_b.mp4" 2>"$work/err" || fail "merge: $(cat "$work/err")"
grep -q '^source 2/2: 100.0%, overall 100.0%  elapsed [0-9:]*  eta 00:00:00$' "$work/err" || fail "merge progress: $(cat "$work/err")"
"$tessara" merge -y --progress json "$work/m.mkv" "$fixtures/merge_a.mp4" "$fixtures/merge_b.mp4" 2>/dev/null \
    | tail -n 1 | grep -q '"outcome": "completed", "exitStatus": 0' || fail "merge JSON outcome"
script -q -e -c "\"$tessara\" merge -y \"$work/t.flac\" \"$fixtures/merge_tone.wav\" \"$fixtures/merge_tone.wav\"" \
    /dev/null >"$work/tty" 2>&1 || fail "merge on a terminal: $(cat -v "$work/tty")"
grep -q 't.flac written: ' "$work/tty" || fail "merge summary: $(cat -v "$work/tty")"
set +e
"$tessara" merge "$work/m.mkv" >/dev/null 2>&1; [ $? -eq 2 ] || fail "merge without inputs"
"$tessara" merge "$work/m.mkv" "$fixtures/merge_a.mp4" --bogus >/dev/null 2>&1; [ $? -eq 2 ] || fail "merge option"
"$tessara" merge "$work/m.mkv" "$fixtures/merge_a.mp4" </dev/null >/dev/null 2>&1; [ $? -eq 1 ] || fail "merge overwrite"
while IFS='|' read -r output inputs reason; do
    # shellcheck disable=SC2086
    msg=$(eval "\"$tessara\" merge -y $output $inputs" 2>&1 >/dev/null); status=$?
    [ $status -eq 1 ] && grep -qF "tessara: merge failed: $reason" <<<"$msg" || fail "merge $inputs: $status $msg"
done <<TABLE
$work/nodir/m.mkv|$fixtures/merge_a.mp4|$work/nodir/m.mkv: No such file or directory
$work/m2.mkv|$fixtures/merge_a.mp4 $work/gone.mp4|$work/gone.mp4: No such file or directory
TABLE
set -e
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=1800" "$work/long.wav"
# Long enough (four hours of sound) that the signal comes well before the end on a busy machine.
"$tessara" merge "$work/long.flac" "$work/long.wav" "$work/long.wav" "$work/long.wav" \
    "$work/long.wav" "$work/long.wav" "$work/long.wav" "$work/long.wav" "$work/long.wav" \
    2>"$work/err" &
pid=$!
for _ in $(seq 600); do
    grep -q "^source" "$work/err" && break
    sleep 0.02
done
kill -INT "$pid"
set +e
wait "$pid"; status=$?
set -e
[ $status -eq 130 ] || fail "merge interrupted: status $status $(cat "$work/err")"
grep -q '^tessara: interrupted' "$work/err" || fail "merge interrupt message: $(cat "$work/err")"
[ -z "$(ffmpeg -nostdin -v error -i "$work/long.flac" -f null - 2>&1)" ] || fail "interrupted merge output"
echo "cli ok"
