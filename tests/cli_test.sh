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
long=("$work/long.wav" "$work/long.wav" "$work/long.wav" "$work/long.wav" "$work/long.wav" \
      "$work/long.wav" "$work/long.wav" "$work/long.wav")
hidden() { find "$work" -maxdepth 1 -name '.*tessara-*' | wc -l; }
# Waits until the merge writing its lines to $work/err (emptied before it starts) has begun (four
# hours of sound, so that the signal comes well before the end on a busy machine), for up to a
# minute: under the sanitizers on a loaded machine a merge takes long to begin.
begun() {
    for _ in $(seq 3000); do
        grep -q "^source" "$work/err" && return 0
        sleep 0.02
    done
    fail "the merge did not begin: $(cat "$work/err")"
}

# Ctrl-C stops a merge (exit 130); the shorter file it leaves decodes, and its name says it is
# partial, so that nothing takes it for the finished output. Under job control, since the
# background jobs of a script ignore SIGINT otherwise.
: >"$work/err"
set -m
"$tessara" merge "$work/long.flac" "${long[@]}" 2>"$work/err" &
pid=$!
set +m
begun
kill -INT "$pid"
set +e
wait "$pid"; status=$?
set -e
[ $status -eq 130 ] || fail "merge interrupted: status $status $(cat "$work/err")"
grep -q "^tessara: interrupted; $work/long.partial.flac holds" "$work/err" || fail "merge interrupt message: $(cat "$work/err")"
[ -e "$work/long.flac" ] && fail "a stopped merge left its file under the final name"
[ -z "$(ffmpeg -nostdin -v error -i "$work/long.partial.flac" -f null - 2>&1)" ] || fail "interrupted merge output"

# A signal ignored when tessara starts stays ignored (nohup's SIGHUP, SIGINT of a background
# job without job control): the merge completes.
while read -r signal; do
    rm -f "$work/long.flac"
    : >"$work/err"
    (trap '' "$signal"; exec "$tessara" merge "$work/long.flac" "${long[@]}" 2>"$work/err") &
    pid=$!
    begun
    kill -"$signal" "$pid"
    set +e
    wait "$pid"; status=$?
    set -e
    [ $status -eq 0 ] && [ -s "$work/long.flac" ] || fail "ignored $signal: status $status $(cat "$work/err")"
done <<'TABLE'
HUP
INT
TABLE

# Four signals in a row (sent until the process ends) end it at once, however far the stop
# is: the unfinished temporary file is removed, the file at the output path is as it was (or
# absent), and the message says so.
while read -r signal before expect; do
    rm -f "$work/burst.flac"
    [ "$before" = old ] && echo old >"$work/burst.flac"
    : >"$work/err"
    set -m
    "$tessara" merge -y "$work/burst.flac" "${long[@]}" 2>"$work/err" &
    pid=$!
    set +m
    begun
    # From one process, a millisecond apart: the stop is not even under way by the fourth.
    python3 -c 'import os, signal, sys, time
for _ in range(200):
    try: os.kill(int(sys.argv[1]), getattr(signal, "SIG" + sys.argv[2]))
    except ProcessLookupError: break
    time.sleep(0.001)' "$pid" "$signal"
    set +e
    wait "$pid"; status=$?
    set -e
    [ $status -eq "$expect" ] || fail "$signal burst: status $status $(cat "$work/err")"
    [ "$(hidden)" -eq 0 ] || fail "$signal burst left $(find "$work" -maxdepth 1 -name '.*')"
    # On a loaded machine the stop may finish first (and report its shorter file before the
    # fourth signal ends the process), or put that file in place before the end: that file is
    # set aside all the same.
    if ! grep -q "^tessara: received more than three signals" "$work/err" ||
       grep -q "forced to end; $work/burst.flac was stopped" "$work/err" ||
       grep -q "^tessara: interrupted; $work/burst.partial.flac holds" "$work/err"; then
        [ -e "$work/burst.flac" ] && fail "$signal burst left the stopped file under the final name"
        grep -q "$work/burst.partial.flac" "$work/err" || fail "burst message: $(cat "$work/err")"
        [ -z "$(ffmpeg -nostdin -v error -i "$work/burst.partial.flac" -f null - 2>&1)" ] || fail "burst partial file"
        rm "$work/burst.partial.flac"
        continue
    fi
    [ -e "$work/burst.partial.flac" ] && fail "$signal burst kept a partial file: $(cat "$work/err")"
    if [ "$before" = old ]; then
        [ "$(cat "$work/burst.flac")" = old ] || fail "$signal burst replaced the old file"
        grep -q "forced to end; $work/burst.flac stays as it was" "$work/err" || fail "burst message: $(cat "$work/err")"
    else
        [ -e "$work/burst.flac" ] && fail "$signal burst left an output"
        grep -q "forced to end; nothing was written to $work/burst.flac" "$work/err" || fail "burst message: $(cat "$work/err")"
    fi
done <<'TABLE'
INT old 130
TERM none 143
TABLE

# SIGKILL leaves the temporary file; the next run to the same output removes it, and a
# temporary of a process that still runs stays.
rm -f "$work/killed.mkv"
: >"$work/err"
"$tessara" merge "$work/killed.mkv" "${long[@]}" "${long[@]}" 2>"$work/err" &
pid=$!
begun
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
[ "$(hidden)" -eq 1 ] || fail "SIGKILL: $(hidden) temporary files"
live=$work/.killed.tessara-1-abcdef.mkv
echo live >"$live"
"$tessara" merge -v "$work/killed.mkv" "$fixtures/merge_a.mp4" 2>"$work/err" || fail "rerun: $(cat "$work/err")"
grep -q "left by process $pid that no longer runs" "$work/err" || fail "rerun message: $(grep tessara "$work/err")"
[ "$(hidden)" -eq 1 ] && [ -e "$live" ] || fail "rerun: $(find "$work" -maxdepth 1 -name '.*')"
rm -f "$live"

# A failed merge leaves the file at the output path alone; the part joined is kept only where
# the path was free, and the message says which.
echo old >"$work/mixed.mp4"
while read -r before message; do
    set +e
    "$tessara" merge -y "$work/mixed.mp4" "$fixtures/merge_a.mp4" "$fixtures/merge_mpeg4.mp4" 2>"$work/err"; status=$?
    set -e
    [ $status -eq 1 ] && grep -qF "; $work/mixed.mp4 $message" "$work/err" || fail "mismatched merge ($before): $status $(cat "$work/err")"
    if [ "$before" = old ]; then
        [ "$(cat "$work/mixed.mp4")" = old ] || fail "a failed merge replaced the old file"
        rm "$work/mixed.mp4"
    else
        ffprobe -v error "$work/mixed.mp4" || fail "the part joined does not open"
    fi
    [ "$(hidden)" -eq 0 ] || fail "mismatched merge left a temporary file"
done <<'TABLE'
old stays as it was
none holds the sources joined before
TABLE
[ -e "$work/m2.mkv" ] && fail "a merge with a missing input wrote its output"

# The command's own output is valid UTF-8 JSON for any path: a long one (the record has no
# fixed size) and one whose name is not UTF-8 (such bytes become U+FFFD).
python3 - "$tessara" "$fixtures" "$work" <<'PY' || fail "JSON for any path"
import json, os, shutil, subprocess, sys
tessara, fixtures, work = sys.argv[1], sys.argv[2], sys.argv[3]
folder = os.path.join(work, *["d" * 200] * 4).encode()
os.makedirs(folder)
odd = folder + b"/caf\xe9-\xe2\x82\xac-\xed\xa0\x80.mp4"
shutil.copy(f"{fixtures}/av.mp4", odd)
def run(*args):
    r = subprocess.run([tessara, *args], capture_output=True)
    return r.returncode, r.stdout.decode("utf-8", errors="strict")
code, out = run("info", "--json", odd)
one = json.loads(out)
assert code == 0 and len(out) > 1024 and one["audioBitRate"] > 0, out[-200:]
assert one["path"].endswith("/caf\ufffd-\u20ac-\ufffd\ufffd\ufffd.mp4"), one["path"][-30:]
code, out = run("info", "--json", odd, f"{fixtures}/tone.flac")
assert code == 0 and len(json.loads(out)) == 2
code, out = run("merge", "-y", "--progress", "json", folder + b"/\xff.mkv", f"{fixtures}/merge_a.mp4")
lines = [json.loads(line) for line in out.splitlines()]
assert code == 0 and lines[-1]["outcome"] == "completed" and lines[-1]["output"].endswith("/\ufffd.mkv"), lines[-1]
PY

# In a batch running several jobs at once, each failed job names its own cause.
mkdir "$work/batch" "$work/batch/dir.mp4" "$work/batch/out"
cp "$fixtures/not_media.bin" "$work/batch/bad.mp4"
cp "$fixtures/av.mp4" "$work/batch/good.mp4"
cp "$fixtures/init_only.mp4" "$work/batch/init.mp4"
set +e
"$tessara" transcode -y --jobs 4 --mode copy --out-dir "$work/batch/out" --progress json \
    "$work/batch/dir.mp4" "$work/batch/bad.mp4" "$work/batch/good.mp4" "$work/batch/init.mp4" \
    >"$work/batch.json" 2>"$work/err"
set -e
python3 - "$work/batch.json" <<'PY' || fail "batch causes: $(cat "$work/err")"
import json, sys
ended = {r["input"].rsplit("/", 1)[1]: r for r in map(json.loads, open(sys.argv[1])) if r["state"] == "ended"}
assert ended["good.mp4"]["outcome"] == "completed", ended
assert ended["dir.mp4"]["error"].endswith("dir.mp4: Is a directory"), ended["dir.mp4"]
for name in ("bad.mp4", "init.mp4"):
    error = ended[name]["error"]
    assert ended[name]["outcome"] == "failed" and "Is a directory" not in error and "open success" not in error, (name, error)
PY

# Output names up to the name limit: the temporary file keeps within it.
for length in 240 251; do
    name=$(printf 'n%.0s' $(seq "$length")).mkv
    "$tessara" merge -y "$work/$name" "$fixtures/merge_a.mp4" 2>"$work/err" || fail "$length-byte name: $(cat "$work/err")"
    [ -s "$work/$name" ] && [ "$(hidden)" -eq 0 ] || fail "$length-byte name"
    rm "$work/$name"
done

# An output that cannot take a byte from the start (a full disk; here a file-size limit of 0,
# which fails the same steps) is named, not the input.
for mode in transcode copy; do
    set +e
    # Through a pipe: the limit applies to the messages written into a file too.
    msg=$( (ulimit -f 0; exec "$tessara" transcode -y --mode "$mode" "$fixtures/av.mp4" "$work/limit.mp4") 2>&1 >/dev/null); status=$?
    set -e
    [ $status -eq 1 ] && grep -q "transcode failed: $work/limit.mp4: File too large" <<<"$msg" \
        || fail "no room from the start ($mode): $status $msg"
done

# A clip outside a one-picture raw H.264 file names the library's reason.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 1 -c:v libx264 "$work/one.h264"
set +e
"$tessara" transcode -y "$work/one.h264" "$work/one.mp4" --clip 00:00:05 00:00:06 2>"$work/err"; status=$?
set -e
[ $status -eq 1 ] && grep -q "no packet was written" "$work/err" && ! grep -q "not permitted" "$work/err" \
    || fail "clip outside: $status $(cat "$work/err")"
echo "cli ok"
