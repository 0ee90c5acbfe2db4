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
grep -q '^progress 100%$' "$work/log" || fail "no final progress line: $(cat "$work/log")"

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
"$tessara" transcode "$fixtures/av.mp4" "$out" --no-audio --clip 1000 2000 2>/dev/null || fail "clip: exit status"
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

# Failures: one line naming the error, status 1; usage errors: status 2.
set +e
msg=$("$tessara" transcode "$work/missing.mp4" "$work/never.mp4" 2>&1); status=$?
[ $status -eq 1 ] || fail "missing input: status $status"
grep -q '^tessara: transcode failed: errFileOpen_' <<<"$msg" || fail "missing input message: $msg"
msg=$("$tessara" transcode "$fixtures/av.mp4" "$work/never.mp4" --size 0x240 2>&1); status=$?
[ $status -eq 1 ] || fail "refused: status $status"
grep -q '^tessara: transcode refused (-5)' <<<"$msg" || fail "refused message: $msg"
[ -e "$work/never.mp4" ] && fail "a failed job left an output"
"$tessara" transcode "$fixtures/av.mp4" >/dev/null 2>&1; status=$?
[ $status -eq 2 ] || fail "one path: status $status"
"$tessara" transcode "$fixtures/av.mp4" "$work/x.mp4" --bogus >/dev/null 2>&1; status=$?
[ $status -eq 2 ] || fail "unknown option: status $status"
set -e

# Ctrl-C: the job stops, its output is complete and shorter than the input.
out=$work/interrupted.mp4
"$tessara" transcode "$fixtures/api_long.mp4" "$out" --size 1280x720 2>"$work/log" &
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
grep -q '^tessara: interrupted' "$work/log" || fail "interrupt message: $(cat "$work/log")"
clean "$out"
awk -v d="$(field "$out" format duration)" 'BEGIN { exit !(d > 0 && d < 19) }' || fail "interrupted output lasts $(field "$out" format duration)"

# The example host.
out=$work/example.mp4
"$example" "$fixtures/av.mp4" "$out" 2>/dev/null | grep -q '^completed$' || fail "example host"
clean "$out"
[ "$(field "$out" v:0 width,height)" = "640,360" ] || fail "example size: $(field "$out" v:0 width,height)"
echo "transcode cli ok"
