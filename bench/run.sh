#!/usr/bin/env bash
# Release build, benchmark media, and the side-by-side tables in bench/results.md.
#   bench/run.sh [TEXT]   only the cases whose name contains TEXT (all by default)
# RUNS (default 5) sets the counted runs per side. TESSARA_BENCH_BUILD names the build folder
# (default build-release) and TESSARA_BENCH_RESULTS the table file (default bench/results.md):
# `./dev bench --ffmpeg 7.1|9.0` sets both to run inside that leg's Debian root, where the
# reference is that leg's ffmpeg. TESSARA_JOBS caps the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
only=${1:-}
runs=${RUNS:-5}
build=${TESSARA_BENCH_BUILD:-build-release}
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DTESSARA_TESTS=OFF -DTESSARA_BENCH=ON >/dev/null
cmake --build $build -j "${TESSARA_JOBS:-$(nproc)}" >/dev/null
media=$build/bench-media
mkdir -p "$media" "$build/bench-out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src() {  # src NAME SIZE SECONDS GOP
    [ -s "$media/$1" ] || ff -f lavfi -i "testsrc2=size=$2:rate=30" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$3" -c:v libx264 -preset veryfast \
        -g "$4" -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k "$media/$1"
}
src 1080p.mp4 1920x1080 20 300
src 720p.mp4 1280x720 20 300
src 720p_4s.mp4 1280x720 4 300
src 4k.mp4 3840x2160 4 120
for s in 10 20 40; do src "1080p_${s}s.mp4" 1920x1080 "$s" 300; done
# 10-bit HEVC, BT.2020 PQ with SDR white put at 1000 cd/m2 and that content light level.
[ -s "$media/1080p_pq.mp4" ] || ff -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t 20 \
    -vf "format=yuv420p,zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=smpte2084:m=bt2020nc:p=bt2020:r=tv:npl=1000,format=yuv420p10le" \
    -c:v libx265 -preset ultrafast -g 300 -tag:v hvc1 \
    -x265-params "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:max-cll=1000,400" \
    "$media/1080p_pq.mp4"
[ -s "$media/a.wav" ] || ff -f lavfi -i "sine=frequency=300:sample_rate=44100" -t 20 -ac 2 "$media/a.wav"
[ -s "$media/b.wav" ] || ff -f lavfi -i "sine=frequency=500:sample_rate=44100" -t 20 -ac 2 "$media/b.wav"

t=$PWD/$build/tessara
host=$PWD/$build/bench/tessara_concurrent_transcodes
out=$PWD/$build/bench-out
m=$PWD/$media
printf "file '%s'\nfile '%s'\n" "$m/1080p_10s.mp4" "$m/1080p_20s.mp4" >"$out/concat.txt"

# The ffmpeg 7.1 command line from the Debian 13 root (`./dev chroot7` makes it), run through
# the root's own loader and libraries so that it reads and writes the same paths as the other
# two sides: a second reference beside this leg's ffmpeg (5.1 here, or 9.0 in its own root).
# Left out when the root cannot be reached from here (inside another root, a root that is a
# link to another tree's) or ffmpeg here is 7.x already.
root7=$PWD/build-ffmpeg7.1/root
ff7_bin=""
if [ -x "$root7/usr/bin/ffmpeg" ] && ! ffmpeg -version | head -n 1 | grep -q 'version 7'; then
    ff7_bin=$out/ffmpeg7.1
    mkdir -p "$ff7_bin"
    libs=$root7/usr/lib/x86_64-linux-gnu
    for tool in ffmpeg ffprobe; do
        printf '#!/bin/sh\nexec %s --library-path %s %s "$@"\n' "$root7/lib64/ld-linux-x86-64.so.2" \
            "$libs/blas:$libs/lapack:$libs/pulseaudio:$libs:$root7/lib/x86_64-linux-gnu" \
            "$root7/usr/bin/$tool" >"$ff7_bin/$tool"
        chmod +x "$ff7_bin/$tool"
    done
    "$ff7_bin/ffmpeg" -version | head -n 1 | cut -d' ' -f1-3
fi

# The worker's hand-over cost, set against the steps of the H.264 720p case below.
worker_json=$build/worker-bench.json
rm -f "$worker_json"
if [ -x $build/bench/tessara_worker_bench ]; then
    $build/bench/tessara_worker_bench --benchmark_min_time=0.2 \
        --benchmark_out="$worker_json" --benchmark_out_format=json
fi
step_case="transcode H.264 720p from 1080p 20 s"
steps=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
    "$m/1080p_20s.mp4" | paste -sd+)
steps=$((steps))

cases=$build/bench-cases.json
python3 - "$cases" <<PY
import json, re, sys
t, host, out, m, ff7_bin = "$t", "$host", "$out", "$m", "$ff7_bin"
ff = "ffmpeg -nostdin -v error -y"
# The library's encoder settings: GOP 120 / keyint_min 60, no B-frames, 16 threads on this
# machine (cores + 1, capped at 16) for the decoder and the encoder, global headers.
gop = "-g 120 -keyint_min 60 -bf 0 -threads 16 -flags +global_header"
h264 = f"-c:v libx264 -preset veryfast -profile:v main {gop}"
aac = "-c:a aac -b:a 128k -ar 48000 -ac 2"
# Both sides get the same explicit values; the tessara side then has nothing to read from
# the source before the job starts, as the ffmpeg command line has not.
same_audio = "--abitrate 128k --rate 48000 --channels 2"

def h264_720p(seconds):
    src = f"{m}/1080p_{seconds}s.mp4"
    return {"name": f"transcode H.264 720p from 1080p {seconds} s", "seconds": seconds,
            "tessara": f"{t} transcode -y {src} {out}/t_{seconds}s.mp4 --size 1280x720 --fps 30 --vbitrate 2M {same_audio}",
            "ffmpeg": f"{ff} -threads 16 -i {src} {h264} -b:v 2M -s 1280x720 -r 30 -pix_fmt yuv420p {aac} {out}/f_{seconds}s.mp4"}

def concurrent(jobs):
    src = f"{m}/1080p_10s.mp4"
    one = f"{ff} -threads 16 -i {src} {h264} -b:v 2M -s 1280x720 -r 30 -pix_fmt yuv420p {aac}"
    return {"name": f"concurrent {jobs}", "jobs": jobs,
            "tessara": f"mkdir -p {out}/c{jobs} && {host} {jobs} {src} {out}/c{jobs} 1280x720 2000000 30 48000",
            "ffmpeg": " ".join(f"{one} {out}/f_c{jobs}_{i}.mp4 &" for i in range(jobs)) + " wait"}

cases = [
    {"name": "snapshot accurate 1080p @15s",
     "tessara": f"{t} snapshot -y {m}/1080p.mp4 {out}/t_acc.jpg --time 15 --size 640x360",
     "ffmpeg": f"{ff} -ss 15 -i {m}/1080p.mp4 -frames:v 1 -s 640x360 {out}/f_acc.jpg"},
    {"name": "snapshot fast 1080p @15s",
     "tessara": f"{t} snapshot -y {m}/1080p.mp4 {out}/t_fast.jpg --time 15 --size 640x360 --fast",
     "ffmpeg": f"{ff} -ss 15 -i {m}/1080p.mp4 -frames:v 1 -s 640x360 {out}/f_fast.jpg"},
    {"name": "media information 1080p",
     "tessara": f"{t} info {m}/1080p.mp4",
     "ffmpeg": f"ffprobe -v error -show_format -show_streams {m}/1080p.mp4"},
    h264_720p(20),
    # libx265 takes crf (and preset, profile, GOP, B-frames) but has no lossless or qscale
    # option of its own, so crf 1 is what the library's settings amount to.
    {"name": "transcode HEVC 720p 4 s (crf 1)",
     "tessara": f"{t} transcode -y {m}/720p_4s.mp4 {out}/t_hevc.mp4 --video hevc --size 1280x720 --fps 30 --vbitrate 2M {same_audio}",
     "ffmpeg": f"{ff} -threads 16 -i {m}/720p_4s.mp4 -c:v libx265 -preset veryfast -crf 1 -profile:v main "
               f"{gop} -b:v 2M -r 30 -pix_fmt yuv420p -x265-params log-level=error {aac} {out}/f_hevc.mp4"},
    # The library's chain for a PQ source whose light level says 1000 cd/m2: linear light,
    # tone-mapping, BT.709, then the scaler; both graphs thread their slices on every core.
    {"name": "transcode HDR PQ HEVC 1080p to H.264 720p 20 s",
     "tessara": f"{t} transcode -y {m}/1080p_pq.mp4 {out}/t_hdr.mp4 --size 1280x720 --fps 30 --vbitrate 2M --no-audio",
     "ffmpeg": f"{ff} -threads 16 -i {m}/1080p_pq.mp4 -an -vf "
               "zscale=tin=smpte2084:pin=bt2020:min=bt2020nc:rin=tv:t=linear:npl=100:p=bt709,"
               "format=gbrpf32le,tonemap=tonemap=hable:peak=10:desat=0,"
               "zscale=t=bt709:m=bt709:p=bt709:r=tv,format=yuv420p,scale=1280:720,fps=30 "
               f"{h264} -b:v 2M -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
               f"-color_range tv {out}/f_hdr.mp4"},
    {"name": "transcode MPEG-4 + MP3 in AVI 720p",
     "tessara": f"{t} transcode -y {m}/720p.mp4 {out}/t.avi --size 1280x720 --fps 30 --vbitrate 2M {same_audio}",
     "ffmpeg": f"{ff} -threads 16 -i {m}/720p.mp4 -c:v mpeg4 -b:v 2M {gop} -r 30 "
               f"-c:a libmp3lame -b:a 128k -ar 48000 -ac 2 {out}/f.avi"},
    {"name": "fast copy 1080p into MKV",
     "tessara": f"{t} transcode -y {m}/1080p.mp4 {out}/t_copy.mkv --mode copy",
     "ffmpeg": f"{ff} -i {m}/1080p.mp4 -map 0:v:0 -map 0:a:0 -c copy {out}/f_copy.mkv"},
    {"name": "fast copy 1080p into MP4",
     "tessara": f"{t} transcode -y {m}/1080p.mp4 {out}/t_copy.mp4 --mode copy",
     "ffmpeg": f"{ff} -i {m}/1080p.mp4 -map 0:v:0 -map 0:a:0 -c copy {out}/f_copy.mp4"},
    {"name": "merge copy 1080p 10 s + 20 s into MP4",
     "tessara": f"{t} merge -y {out}/t_merge.mp4 {m}/1080p_10s.mp4 {m}/1080p_20s.mp4",
     "ffmpeg": f"{ff} -f concat -safe 0 -i {out}/concat.txt -c copy {out}/f_merge.mp4"},
    {"name": "merge FLAC 2 x 20 s WAV",
     "tessara": f"{t} merge -y {out}/t_merge.flac {m}/a.wav {m}/b.wav",
     "ffmpeg": f"{ff} -i {m}/a.wav -i {m}/b.wav -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1' "
               f"-c:a flac {out}/f_merge.flac"},
    h264_720p(10),
    h264_720p(40),
] + [concurrent(n) for n in (1, 2, 4, 8)]

# The same command lines with the ffmpeg 7.1 tools; outputs get names of their own, since the
# concurrent case runs several at once.
def seven(command):
    command = re.sub(r"(^|[\s;&])(ffmpeg|ffprobe) ", lambda x: f"{x[1]}{ff7_bin}/{x[2]} ", command)
    return re.sub(r"/f(_?[\w.]*\.(mp4|mkv|avi|flac|jpg))", r"/g\1", command)

# One more run of each transcode with the library's lines, untimed: the stages' timing lines
# tell where each job's time went.
for case in cases:
    if " transcode " in case["tessara"] and "jobs" not in case:
        case["stages"] = case["tessara"] + " -v"

if ff7_bin:
    for case in cases:
        case["ffmpeg7"] = seven(case["ffmpeg"])
json.dump(cases, open(sys.argv[1], "w"), indent=1)
PY
header="# Benchmarks

Machine: $(nproc) cores; $(ffmpeg -version | head -n 1 | cut -d' ' -f1-3)${ff7_bin:+, and $("$ff7_bin/ffmpeg" -version | head -n 1 | cut -d' ' -f1-3) from the Debian 13 root}. Medians of $runs alternating runs after a warm-up.
Ratios are tessara / ffmpeg command line (below 1.0: tessara is faster or smaller); targets:
wall ratio at most 1.0 and memory ratio at most 1.1 per case against 5.1, and the per-case
targets of the 7.1 table against 7.1. Generated by \`./dev bench\`."
results=${TESSARA_BENCH_RESULTS:-bench/results.md}
[ -z "$only" ] || results=$build/bench-results-partial.md  # a partial run keeps the full table
worker_args=()
[ -s "$worker_json" ] && worker_args=(--worker-json "$worker_json" --step-case "$step_case" --step-count "$steps")
python3 bench/bench.py "$cases" --runs "$runs" --only "$only" --out "$results" --header "$header" \
    "${worker_args[@]}"
echo "tables written to $results"
