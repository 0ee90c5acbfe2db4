#!/usr/bin/env bash
# Release build, benchmark media, and the side-by-side table in bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DTESSARA_TESTS=OFF -DTESSARA_BENCH=ON >/dev/null
cmake --build $build -j "$(nproc)" >/dev/null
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
src 4k.mp4 3840x2160 4 120
for s in 10 20 40; do src "1080p_${s}s.mp4" 1920x1080 "$s" 300; done
[ -s "$media/a.wav" ] || ff -f lavfi -i "sine=frequency=300:sample_rate=44100" -t 20 -ac 2 "$media/a.wav"
[ -s "$media/b.wav" ] || ff -f lavfi -i "sine=frequency=500:sample_rate=44100" -t 20 -ac 2 "$media/b.wav"

t=$PWD/$build/tessara
out=$PWD/$build/bench-out
m=$PWD/$media
cases=$build/bench-cases.json
python3 - "$cases" <<PY
import json, sys
t, out, m = "$t", "$out", "$m"
cases = [
    {"name": "snapshot accurate 1080p @15s",
     "tessara": f"{t} snapshot {m}/1080p.mp4 {out}/t_acc.jpg --time 15000 --size 640x360",
     "ffmpeg": f"ffmpeg -nostdin -v error -y -ss 15 -i {m}/1080p.mp4 -frames:v 1 -s 640x360 {out}/f_acc.jpg"},
    {"name": "snapshot fast 1080p @15s",
     "tessara": f"{t} snapshot {m}/1080p.mp4 {out}/t_fast.jpg --time 15000 --size 640x360 --fast",
     "ffmpeg": f"ffmpeg -nostdin -v error -y -ss 15 -i {m}/1080p.mp4 -frames:v 1 -s 640x360 {out}/f_fast.jpg"},
    {"name": "media information 1080p",
     "tessara": f"{t} info {m}/1080p.mp4",
     "ffmpeg": f"ffprobe -v error -show_format -show_streams {m}/1080p.mp4"},
]
json.dump(cases, open(sys.argv[1], "w"), indent=1)
PY
header="# Benchmarks

Machine: $(nproc) cores; $(ffmpeg -version | head -n 1 | cut -d' ' -f1-3). Medians of 5 alternating runs after a warm-up.
Ratios are tessara / ffmpeg command line (below 1.0: tessara is faster or smaller)."
python3 bench/bench.py "$cases" --runs 5 --out bench/results.md --header "$header"
if [ -x $build/bench/tessara_worker_bench ]; then
    $build/bench/tessara_worker_bench --benchmark_min_time=0.2
fi
