#!/usr/bin/env bash
# tessara transcode and the example host: container defaults, options, exit statuses, and a
# Ctrl-C that leaves a complete shorter file.
set -euo pipefail
tessara=$1 fixtures=$2 example=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# field FILE STREAM ENTRY: one value of the first stream selected (v:0, a:0) or of the format.
field() {
    if [ "$2" = format ]; then
        ffprobe -v error -show_entries "format=$3" -of csv=p=0 "$1"
    else
        ffprobe -v error -select_streams "$2" -show_entries "stream=$3" -of csv=p=0 "$1"
    fi
}
clean() { [ -z "$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1)" ] || fail "$1 does not decode cleanly"; }
streams() { ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$1" | tr '\n' ' '; }

# Without options: the input's size and the container's usual codecs.
while read -r name video audio; do
    out=$work/default.$name
    "$tessara" transcode "$fixtures/av.mp4" "$out" 2>"$work/log" || fail "$name: exit status $(cat "$work/log")"
    clean "$out"
    [ "$(field "$out" a:0 codec_name)" = "$audio" ] || fail "$name audio: $(field "$out" a:0 codec_name)"
    if [ "$video" = none ]; then
        [ "$(streams "$out")" = "audio " ] || fail "$name holds $(streams "$out")"
    else
        [ "$(field "$out" v:0 codec_name)" = "$video" ] || fail "$name video: $(field "$out" v:0 codec_name)"
        [ "$(field "$out" v:0 width,height)" = "320,240" ] || fail "$name size: $(field "$out" v:0 width,height)"
    fi
done <<'TABLE'
mp4 h264 aac
webm vp8 vorbis
avi mpeg4 mp3
mp3 none mp3
wav none pcm_s16le
TABLE
# Not on a terminal: plain percentage lines, ending at 100.
grep -q '^progress 100%  elapsed [0-9:]*  eta 00:00:00$' "$work/log" || fail "no final progress line: $(cat "$work/log")"

# Every record field from the command line.
out=$work/options.avi
"$tessara" transcode "$fixtures/av.mp4" "$out" --video mpeg4 --audio 203 --size 160x120 --fps 15 \
    --vbitrate 300k --channels 1 --rate 22050 --abitrate 64k --rate-control window 2>/dev/null \
    || fail "options: exit status"
clean "$out"
[ "$(field "$out" v:0 codec_name,width,height)" = "mpeg4,160,120" ] || fail "options video: $(field "$out" v:0 codec_name,width,height)"
[ "$(field "$out" v:0 r_frame_rate)" = "15/1" ] || fail "options fps: $(field "$out" v:0 r_frame_rate)"
[ "$(field "$out" a:0 codec_name,sample_rate,channels)" = "mp3,22050,1" ] || fail "options audio: $(field "$out" a:0 codec_name,sample_rate,channels)"

# A clip without audio, and a fast copy.
out=$work/clip.mp4
"$tessara" transcode "$fixtures/av.mp4" "$out" --no-audio --clip 1 2 2>/dev/null || fail "clip: exit status"
clean "$out"
[ "$(streams "$out")" = "video " ] || fail "clip holds $(streams "$out")"
awk -v d="$(field "$out" format duration)" 'BEGIN { exit !(d > 0.8 && d < 1.3) }' || fail "clip lasts $(field "$out" format duration)"
out=$work/copy.mkv
"$tessara" transcode "$fixtures/av.mp4" "$out" --mode copy 2>/dev/null || fail "copy: exit status"
clean "$out"
[ "$(field "$out" v:0 codec_name)" = h264 ] || fail "copy video: $(field "$out" v:0 codec_name)"
# Every value given: the source is not probed first, and the stream it lacks is left out.
out=$work/all_given.mp4
"$tessara" transcode "$fixtures/audio_only.mp4" "$out" --size 160x120 --fps 25 --vbitrate 300k \
    --channels 2 --rate 44100 --abitrate 96k 2>/dev/null || fail "all given: exit status"
clean "$out"
[ "$(streams "$out")" = "audio " ] || fail "all given holds $(streams "$out")"
# A copy takes what the source has and the container can hold.
out=$work/copy_audio.m4a
"$tessara" transcode "$fixtures/av.mp4" "$out" --mode copy 2>/dev/null || fail "copy to m4a: exit status"
clean "$out"
[ "$(streams "$out")" = "audio " ] || fail "copy to m4a holds $(streams "$out")"
out=$work/copy_clip.mp4
"$tessara" transcode "$fixtures/av.mp4" "$out" --mode copy --no-audio 2>/dev/null || fail "copy video only: exit status"
clean "$out"
[ "$(streams "$out")" = "video " ] || fail "copy video only holds $(streams "$out")"
out=$work/copy_of_audio.mp4
"$tessara" transcode "$fixtures/audio_only.mp4" "$out" --mode copy 2>/dev/null || fail "copy audio source: exit status"
clean "$out"
[ "$(streams "$out")" = "audio " ] || fail "copy audio source holds $(streams "$out")"

# Failures: one line naming the file and the reason, status 1; usage errors: status 2.
set +e
while IFS='|' read -r input output reason; do
    input=${input//@F/$fixtures}; input=${input//@W/$work}; output=${output//@W/$work}; reason=${reason//@W/$work}
    msg=$("$tessara" transcode "$input" "$output" 2>&1); status=$?
    [ $status -eq 1 ] || fail "$input -> $output: status $status"
    [ "$(tail -n 1 <<<"$msg")" = "tessara: transcode failed: $reason" ] || fail "message: $msg"
    [ -f "$output" ] && fail "a failed job left $output"
done <<'TABLE'
@W/missing.mp4|@W/never.mp4|@W/missing.mp4: No such file or directory
@F/av.mp4|@W/nodir/x.mp4|@W/nodir/x.mp4: No such file or directory
@F/av.mp4|@W|@W: Is a directory
TABLE
# Values out of range are usage errors naming the option, and nothing is written.
while read -r option; do
    msg=$(eval "\"$tessara\" transcode \"$fixtures/av.mp4\" \"$work/never.mp4\" $option" 2>&1); status=$?
    [ $status -eq 2 ] || fail "$option: status $status"
    grep -q -- "${option%% *}" <<<"$msg" || fail "$option: message does not name the option: $msg"
    [ -e "$work/never.mp4" ] && fail "$option: a refused job left an output"
done <<'TABLE'
--size 0x0
--size 0x240
--size 99999x99999
--size 640x-3
--size -2x-2
--width 0
--fps 0
--fps -5
--fps 1000
--vbitrate 0
--channels 0
--channels 99
--rate 0
--abitrate -1
--clip 2000 1000
--clip 1000 00:61:00
--jobs 0
--preset bogus
--progress xml
--mode teleport
--video 999
--bogus
TABLE
"$tessara" transcode "$fixtures/av.mp4" >/dev/null 2>&1; status=$?
[ $status -eq 2 ] || fail "one path: status $status"
"$tessara" transcode "$fixtures/av.mp4" "$work/x.mp4" --bogus >/dev/null 2>&1; status=$?
[ $status -eq 2 ] || fail "unknown option: status $status"
set -e

# Ctrl-C: the job stops, its output is complete and shorter than the input, under a name that
# says it is partial. The log is emptied
# first, so that the wait below never reads the lines of an earlier run; a shell starts
# background commands with SIGINT ignored, so the command gets it back as a terminal would.
out=$work/interrupted.mp4
: >"$work/log"
env --default-signal=INT "$tessara" transcode "$fixtures/api_long.mp4" "$out" --size 1280x720 2>"$work/log" &
pid=$!
for _ in $(seq 600); do
    grep -q "^progress [1-9]" "$work/log" && break
    sleep 0.05
done
kill -INT "$pid"
set +e
wait "$pid"; status=$?
set -e
[ $status -eq 130 ] || fail "interrupt: status $status, $(cat "$work/log")"
grep -q "^tessara: interrupted; $work/interrupted.partial.mp4 holds" "$work/log" || fail "interrupt message: $(cat "$work/log")"
[ -e "$out" ] && fail "a stopped job left its file under the final name"
out=$work/interrupted.partial.mp4
clean "$out"
awk -v d="$(field "$out" format duration)" 'BEGIN { exit !(d > 0 && d < 19) }' || fail "interrupted output lasts $(field "$out" format duration)"

# Sizes that keep the aspect ratio, presets, clip times as HH:MM:SS.mmm, and the audio bit rate
# of the output codec rather than the source's (av.mp4 is 320x240, AAC at 128 kbit/s).
while IFS='|' read -r name options expect; do
    out=$work/shape_$name
    eval "\"$tessara\" transcode -y \"$fixtures/av.mp4\" \"$out\" $options" 2>"$work/log" \
        || fail "$name ($options): exit status $(cat "$work/log")"
    clean "$out"
    case $expect in
        size=*) [ "$(field "$out" v:0 width,height)" = "${expect#size=}" ] || fail "$name: $(field "$out" v:0 width,height)" ;;
        streams=*) [ "$(streams "$out")" = "${expect#streams=} " ] || fail "$name holds $(streams "$out")" ;;
        abitrate=*) [ "$(field "$out" a:0 bit_rate)" = "${expect#abitrate=}" ] || fail "$name: audio $(field "$out" a:0 bit_rate)" ;;
        duration) awk -v d="$(field "$out" format duration)" 'BEGIN { exit !(d > 0.8 && d < 1.3) }' || fail "$name lasts $(field "$out" format duration)" ;;
    esac
done <<'TABLE'
width.mp4|--width 160|size=160,120
height.mp4|--height 120|size=160,120
keep_even.mp4|--size 160x-2|size=160,120
keep_first.mp4|--size -1x120|size=160,120
preset720.mp4|--preset 720p|size=320,240
preset_given.mp4|--preset 720p --width 160|size=160,120
preset_audio.m4a|--preset audio|streams=audio
clock.mp4|--clip 00:00:01.000 0:02.000|duration
ac3.ac3||abitrate=192000
mono.mp3|--channels 1|abitrate=64000
TABLE

# Existing outputs: kept without -y when not interactive, kept with -n, replaced with -y; on a
# terminal the command asks.
set +e
echo keep >"$work/exists.mp4"
"$tessara" transcode "$fixtures/av.mp4" "$work/exists.mp4" </dev/null >/dev/null 2>"$work/log"; status=$?
[ $status -eq 1 ] && grep -q 'already exists' "$work/log" || fail "not interactive: status $status $(cat "$work/log")"
"$tessara" transcode -n "$fixtures/av.mp4" "$work/exists.mp4" >/dev/null 2>"$work/log"; status=$?
[ $status -eq 0 ] && [ "$(cat "$work/exists.mp4")" = keep ] && grep -q 'exists.mp4 already exists; skipped (-n)' "$work/log" \
    || fail "-n: status $status $(cat "$work/log")"
echo n | script -q -e -c "\"$tessara\" transcode \"$fixtures/av.mp4\" \"$work/exists.mp4\"" /dev/null >"$work/tty" 2>&1
status=$?
[ $status -eq 1 ] && [ "$(cat "$work/exists.mp4")" = keep ] && grep -q 'Overwrite? \[y/N\]' "$work/tty" \
    || fail "answer no: status $status $(cat -v "$work/tty")"
set -e
# A source long enough that the job is still running when the progress line is redrawn.
echo y | script -q -e -c "\"$tessara\" transcode \"$fixtures/api_long.mp4\" \"$work/exists.mp4\"" /dev/null >"$work/tty" 2>&1 \
    || fail "answer yes: $(cat -v "$work/tty")"
clean "$work/exists.mp4"
# On a terminal the progress line is redrawn in place with elapsed time, eta, speed and size,
# and a summary ends the job.
tr '\r' '\n' <"$work/tty" | grep -q '%  elapsed [0-9:]*  eta [0-9:-]*  speed [0-9.]*x' \
    || fail "terminal progress: $(cat -v "$work/tty")"
grep -q "exists.mp4 written: [0-9.]* [KM]i\?B in [0-9.]* s" "$work/tty" || fail "summary: $(cat -v "$work/tty")"
"$tessara" transcode -y "$fixtures/av.mp4" "$work/exists.mp4" 2>/dev/null || fail "-y"

# Quiet by default, the library's lines with -v, nothing but errors with -q.
"$tessara" transcode -y "$fixtures/av.mp4" "$work/q.mp4" 2>"$work/log" || fail "default run"
grep -q '<tessara>\|\[SDK\]' "$work/log" && fail "library lines by default: $(cat "$work/log")"
"$tessara" transcode -y -v "$fixtures/av.mp4" "$work/q.mp4" 2>"$work/log" || fail "verbose run"
grep -q '<tessara>' "$work/log" || fail "no library lines with -v"
"$tessara" transcode -y -q "$fixtures/av.mp4" "$work/q.mp4" 2>"$work/log" || fail "quiet run"
[ -s "$work/log" ] && fail "-q printed: $(cat "$work/log")"
TESSARA_LOG=quiet "$tessara" transcode -y -v "$fixtures/av.mp4" "$work/q.mp4" 2>"$work/log" || fail "TESSARA_LOG run"
grep -q '<tessara>\|\[SDK\]\|\[aac @' "$work/log" && fail "TESSARA_LOG=quiet let through: $(cat "$work/log")"

# JSON progress: one object per line on standard output, the last one with the outcome.
"$tessara" transcode -y "$fixtures/av.mp4" "$work/j.mp4" --progress json >"$work/json" 2>"$work/log" || fail "json run"
python3 - "$work/json" <<'PY' || fail "json lines: $(cat "$work/json")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines and all(l["state"] == "running" for l in lines[:-1]), lines
last = lines[-1]
assert last["state"] == "ended" and last["outcome"] == "completed" and last["exitStatus"] == 0, last
assert last["size"] > 0 and isinstance(last["elapsed"], float), last
for l in lines[:-1]:
    assert set(["percent", "elapsed", "eta", "speed"]) <= set(l), l
PY

# Batch: several inputs into a folder, two at a time; a missing one fails alone.
mkdir -p "$work/batch"
set +e
"$tessara" transcode --out-dir "$work/batch" --jobs 2 --ext mkv "$fixtures/av.mp4" "$fixtures/mpeg4.mp4" \
    "$work/gone.mp4" "$fixtures/portrait.mp4" --progress json >"$work/json" 2>"$work/log"; status=$?
set -e
[ $status -eq 1 ] || fail "batch with a missing input: status $status"
for name in av mpeg4 portrait; do clean "$work/batch/$name.mkv"; done
[ -e "$work/batch/gone.mkv" ] && fail "batch: a failed job left an output"
grep -q "transcode failed: $work/gone.mp4: No such file or directory" "$work/log" || fail "batch message: $(cat "$work/log")"
[ "$(grep -c '"state": "ended"' "$work/json")" = 4 ] || fail "batch: final objects $(cat "$work/json")"
"$tessara" transcode -y --out-dir "$work/batch" --jobs 3 "$fixtures/av.mp4" "$fixtures/mpeg4.mp4" 2>"$work/log" \
    || fail "batch: $(cat "$work/log")"
grep -q '^\[1/2\] av progress 100%  elapsed [0-9:]*  eta 00:00:00$' "$work/log" || fail "batch progress lines: $(cat "$work/log")"

# A pipe is read once: with the size given the job runs; without it the command says so at once.
mkfifo "$work/fifo"
cat "$fixtures/av.ts" >"$work/fifo" &
timeout 60 "$tessara" transcode -y "$work/fifo" "$work/from_fifo.mp4" --size 320x240 2>"$work/log" \
    || fail "fifo: $(cat "$work/log")"
clean "$work/from_fifo.mp4"
set +e
timeout 20 "$tessara" transcode -y "$work/fifo" "$work/from_fifo.mp4" >/dev/null 2>"$work/log"; status=$?
set -e
[ $status -eq 2 ] && grep -q -- '--size' "$work/log" || fail "fifo without a size: status $status $(cat "$work/log")"

# A stop that a job cannot answer (it waits on a pipe whose writer is silent) ends the process
# after a few seconds, on one signal, leaving nothing behind.
sleep 60 >"$work/fifo" &
writer=$!
"$tessara" merge -y "$work/silent.flac" "$work/fifo" "$fixtures/av.mp4" 2>"$work/log" &
pid=$!
sleep 1
kill -TERM "$pid"
set +e
timeout 30 tail --pid="$pid" -f /dev/null; waited=$?
wait "$pid"; status=$?
set -e
kill "$writer" 2>/dev/null || true
[ $waited -eq 0 ] || fail "silent pipe: one SIGTERM did not end the merge"
[ $status -eq 143 ] || fail "silent pipe: status $status $(cat "$work/log")"
ls -a "$work" | grep -q 'silent.*tessara' && fail "silent pipe: a temporary file is left"
grep -q 'no answer' "$work/log" || fail "silent pipe message: $(cat "$work/log")"

# A file-size limit ends the job as a write failure naming the reason, not by SIGXFSZ.
set +e
(ulimit -f 200; "$tessara" transcode -y "$fixtures/api_long.mp4" "$work/limited.mp4" --size 1280x720 2>"$work/log"); status=$?
set -e
[ $status -eq 1 ] || fail "file-size limit: status $status $(cat "$work/log")"
grep -q 'File too large' "$work/log" || fail "file-size limit message: $(cat "$work/log")"

# SIGTERM and SIGHUP stop as Ctrl-C does; a second signal right after the first does not cut
# the stop short.
while read -r signal code twice; do
    out=$work/signal_$signal.mp4
    : >"$work/log"
    env --default-signal=INT "$tessara" transcode -y "$fixtures/api_long.mp4" "$out" --size 1280x720 \
        2>"$work/log" &
    pid=$!
    set +m
    for _ in $(seq 600); do
        grep -q "^progress [1-9]" "$work/log" && break
        sleep 0.05
    done
    kill -"$signal" "$pid"
    [ "$twice" = twice ] && { sleep 0.05; kill -"$signal" "$pid" 2>/dev/null || true; }
    set +e
    wait "$pid"; status=$?
    set -e
    [ $status -eq "$code" ] || fail "$signal: status $status, $(cat "$work/log")"
    clean "$work/signal_$signal.partial.mp4"
done <<'TABLE'
TERM 143 once
HUP 129 once
INT 130 twice
TABLE

# What the command leaves to the source: no size gives the shape the source is shown in (16:9
# NTSC, stored 720x480), no --fps keeps a sparse source's own picture times.
"$tessara" transcode -q "$fixtures/ntsc_wide.mkv" "$work/wide.mp4" || fail "wide source"
[ "$(field "$work/wide.mp4" v:0 width,height)" = "854,480" ] ||
    fail "display shape: $(field "$work/wide.mp4" v:0 width,height)"
"$tessara" transcode -q "$fixtures/sparse.mkv" "$work/sparse.webm" || fail "sparse source"
pictures=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$work/sparse.webm")
[ "$pictures" -le 5 ] || fail "sparse source padded to $pictures pictures"

# The example host.
out=$work/example.mp4
"$example" "$fixtures/av.mp4" "$out" 2>/dev/null | grep -q '^completed$' || fail "example host"
clean "$out"
[ "$(field "$out" v:0 width,height)" = "640,360" ] || fail "example size: $(field "$out" v:0 width,height)"
echo "transcode cli ok"
