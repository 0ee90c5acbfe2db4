#!/usr/bin/env bash
# What users type: times as ffmpeg reads them, usage errors found before any work, the notes
# on settings the library replaces, the final record of every input of a batch, and the small
# conventions (--name=VALUE, --, a missing --out-dir, log lines with elapsed time and eta).
set -euo pipefail
tessara=$(realpath "$1") fixtures=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
field() { ffprobe -v error -select_streams "$2" -show_entries "stream=$3" -of csv=p=0 "$1"; }
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }
# about FILE SECONDS: the file lasts SECONDS, within a picture or two.
about() { awk -v d="$(duration "$1")" -v w="$2" 'BEGIN { exit !(d > w - 0.15 && d < w + 0.15) }'; }

# Times: a bare number is seconds, as in ffmpeg; MM:SS, HH:MM:SS[.mmm] and 500ms too.
while IFS='|' read -r start end seconds; do
    out=$work/clip.mp4
    "$tessara" transcode -y -q "$fixtures/av.mp4" "$out" --no-audio --clip "$start" "$end" \
        || fail "--clip $start $end: exit status"
    about "$out" "$seconds" || fail "--clip $start $end lasts $(duration "$out"), not $seconds s"
done <<'TABLE'
1|2|1
0.5|2.5|2
0:01|0:02.5|1.5
00:00:00.500|00:00:01|0.5
500ms|1500ms|1
1s|2s|1
TABLE
for time in 1.5 1500ms 0:01.5 00:00:01.500; do
    "$tessara" snapshot -y -q "$fixtures/av.mp4" "$work/shot.jpg" --time "$time" --size 160x120 \
        || fail "snapshot --time $time"
done

# Usage errors: exit status 2 before any work, one line naming the option and why, nothing
# written. MESSAGE is a piece of the first line.
mkdir -p "$work/usage"
set +e
while IFS='|' read -r output options message; do
    output=$work/usage/$output
    eval "\"$tessara\" transcode \"$fixtures/av.mp4\" \"$output\" $options" >/dev/null 2>"$work/log"
    status=$?
    [ $status -eq 2 ] || fail "$options: status $status $(cat "$work/log")"
    head -n 1 "$work/log" | grep -q -- "$message" || fail "$options: $(cat "$work/log")"
    [ -z "$(ls "$work/usage")" ] || fail "$options: wrote $(ls "$work/usage")"
    cat "$work/log" >>"$work/all.log"
done <<'TABLE'
o.mp4|--mode copy --width 320|--width does not go with --mode copy
o.mp4|--mode copy --video hevc|--video does not go with --mode copy
o.mp4|--mode copy --preset 720p|--preset does not go with --mode copy
o.mp4|--vbitrate 1|bad value for --vbitrate '1': below 1k
o.mp4|--no-video --no-audio|--no-video with --no-audio leaves nothing
o.mp4|-y -n|-y (overwrite) and -n (never overwrite) do not go together
o.mp4|--video wmv2|--video wmv2: the mp4 container cannot hold it; it takes h264, hevc
o.webm|--audio aac|--audio aac: the webm container cannot hold it; it takes vorbis
o.webm|--mode copy|o.webm: the webm container cannot hold the h264 video of
o.mp4|--video 999|bad value for --video '999': not a codec
o.mp4|--clip 1 1.01|--clip: 10 ms is shorter than one picture (33 ms at 29.97 fps)
o.mp4|--clip 1 1.01 --fps 10|--clip: 10 ms is shorter than one picture (100 ms at 10 fps)
o.mp4|--clip 1:99 2|bad value for --clip '1:99 2'
o.mp4|--clip 5x 6|bad value for --clip '5x 6'
o.mp4|--clip 1|--clip takes START END
o.mp4|--size=0x0|bad value for --size '0x0'
o.mp4|--no-audio=1|--no-audio takes no value
o.xyz||o.xyz: FFmpeg writes no container named '.xyz'
o.mp4|--bogus=1|unknown option --bogus
TABLE
"$tessara" transcode --out-dir "$work/usage" --ext xyz "$fixtures/av.mp4" >/dev/null 2>"$work/log"; status=$?
[ $status -eq 2 ] && head -n 1 "$work/log" | grep -q "bad value for --ext 'xyz': not a container" \
    || fail "--ext xyz: status $status $(cat "$work/log")"
# A bad input names the input and FFmpeg's reason; no result code reaches the user.
"$tessara" transcode -y "$fixtures/not_media.bin" "$work/bad.mp4" 2>"$work/log"; status=$?
[ $status -eq 1 ] && grep -q "^tessara: transcode failed: $fixtures/not_media.bin: [A-Z]" "$work/log" \
    || fail "bad input: status $status $(cat "$work/log")"
"$tessara" merge -y "$work/joined.mkv" "$fixtures/merge_a.mp4" "$fixtures/not_media.bin" 2>"$work/log"; status=$?
[ $status -eq 1 ] && grep -q "^tessara: merge failed: $fixtures/not_media.bin: [A-Z]" "$work/log" \
    && [ ! -e "$work/joined.mkv" ] || fail "merge of a bad input: status $status $(cat "$work/log")"
cat "$work/log" >>"$work/all.log"
"$tessara" merge -y "$work/m.mp4" "$work/m.mp4" 2>"$work/log"; status=$?
[ $status -eq 1 ] || fail "merge into one of its inputs: status $status"
cat "$work/log" >>"$work/all.log"
set -e
! grep -E '\(-?[0-9]+\)' "$work/all.log" || fail "a result code reached the user"

# The library's replacements are said in one line each, and are what gets written.
while IFS='|' read -r output options note check; do
    out=$work/$output
    eval "\"$tessara\" transcode -y \"$fixtures/av.mp4\" \"$out\" $options" 2>"$work/log" \
        || fail "$options: $(cat "$work/log")"
    grep -q "^tessara: $out: $note" "$work/log" || fail "$options: no note '$note': $(cat "$work/log")"
    eval "[ \"\$(field \"$out\" ${check%=*})\" = \"${check#*=}\" ]" \
        || fail "$options: $(field "$out" "${check%=*}")"
done <<'TABLE'
odd.mp4|--size 321x241|h264 pictures have even sizes; writing 320x240 for 321x241|v:0 width,height=320,240
loud.mkv|--audio vorbis --abitrate 1k|the audio bit rate 1 kbit/s is outside what the vorbis encoder takes at 2 channels and 44100 Hz: writing 45 kbit/s|a:0 codec_name=vorbis
high.mkv|--audio vorbis --rate 96000|the vorbis encoder does not take 96000 Hz: writing 48000 Hz|a:0 sample_rate=48000
h263.mkv|--video h263 --size 320x240|the video settings do not fit the h263 codec: writing h263 352x288 at 25 fps|v:0 width,height=352,288
small.mxf|--size 320x240|an mxf file takes DNxHD at its sizes and H.264 at 24 fps otherwise: writing h264 320x240 at 24 fps|v:0 r_frame_rate=24/1
rate.flv|--rate 48000|the audio settings do not fit the flv container: writing mp3, 2 channels at 44100 Hz|a:0 sample_rate=44100
TABLE
"$tessara" transcode -y "$fixtures/av.mp4" "$work/plain.mp4" 2>"$work/log" || fail "plain run"
grep -q 'instead of\|becomes\|writing [0-9]' "$work/log" && fail "a note without a replacement: $(cat "$work/log")"

# --name=VALUE and "--": after it every argument is a file, also one starting with "-".
cp "$fixtures/av.mp4" "$work/-in.mp4"
(cd "$work" && "$tessara" transcode -y -q --size=160x120 --no-audio -- -in.mp4 -out.mp4) || fail "--"
[ "$(field "$work/-out.mp4" v:0 width,height)" = "160,120" ] || fail "--size=: $(field "$work/-out.mp4" v:0 width,height)"

# A batch in one process: a missing --out-dir is made; every input gets its final record, also
# those a stop left unstarted; a rerun with -n skips what exists and exits 0.
cp "$fixtures/av.mp4" "$work/a.mp4"
cp "$fixtures/api_long.mp4" "$work/long.mp4"
cp "$fixtures/mpeg4.mp4" "$work/c.mp4"
batch=$work/made/here
: >"$work/json"
"$tessara" transcode --out-dir "$batch" --size 1920x1080 --progress json \
    "$work/a.mp4" "$work/long.mp4" "$work/c.mp4" >"$work/json" 2>"$work/log" &
pid=$!
for _ in $(seq 600); do
    grep -q '"input": "[^"]*long.mp4", "output": "[^"]*", "percent": [1-9]' "$work/json" && break
    sleep 0.05
done
kill -TERM "$pid"
set +e
wait "$pid"; status=$?
set -e
[ $status -eq 143 ] || fail "stopped batch: status $status $(cat "$work/log")"
python3 - "$work/json" <<'PY' || fail "stopped batch records: $(cat "$work/json")"
import json, sys
ended = [r for r in map(json.loads, open(sys.argv[1])) if r["state"] == "ended"]
got = [(r["input"].rsplit("/", 1)[1], r["outcome"], r["exitStatus"]) for r in ended]
assert got == [("a.mp4", "completed", 0), ("long.mp4", "stopped", 143), ("c.mp4", "cancelled", 143)], got
PY
"$tessara" transcode -n --out-dir "$batch" --size 1920x1080 --progress json \
    "$work/a.mp4" "$work/c.mp4" >"$work/json" 2>"$work/log" || fail "rerun with -n: $(cat "$work/log")"
python3 - "$work/json" <<'PY' || fail "rerun records: $(cat "$work/json")"
import json, sys
ended = [r for r in map(json.loads, open(sys.argv[1])) if r["state"] == "ended"]
got = [(r["input"].rsplit("/", 1)[1], r["outcome"], r["exitStatus"]) for r in ended]
assert got == [("a.mp4", "skipped", 0), ("c.mp4", "completed", 0)], got
PY
about "$batch/c.mp4" 2 || fail "rerun: c.mp4 lasts $(duration "$batch/c.mp4")"

# Log lines (not a terminal) carry the elapsed time and the time left, for merges too.
"$tessara" transcode -y "$fixtures/av.mp4" "$work/log.mp4" 2>"$work/log" || fail "log run"
grep -q '^progress [0-9]*%  elapsed [0-9][0-9]:[0-9][0-9]:[0-9][0-9]  eta [0-9:-]*$' "$work/log" \
    || fail "transcode log lines: $(cat "$work/log")"
"$tessara" merge -y "$work/m.mkv" "$fixtures/merge_a.mp4" "$fixtures/merge_b.mp4" 2>"$work/log" || fail "merge"
grep -q '^source [12]/2: [0-9.]*%, overall [0-9.]*%  elapsed [0-9:]*  eta [0-9:-]*$' "$work/log" \
    || fail "merge log lines: $(cat "$work/log")"

# The help and the man page list the same options: both come from the option table.
man=$(dirname "$tessara")/tessara.1
for command in transcode merge; do
    for option in $("$tessara" "$command" --help | grep -o '^  --[a-z-]*' | tr -d ' '); do
        entry=$(printf '\\fB%s\\fR' "$(sed 's/-/\\-/g' <<<"$option")")
        grep -qF -- "$entry" "$man" || fail "man page lacks $command $option ($entry)"
    done
done
echo "command line ok"
