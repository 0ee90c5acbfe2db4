#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer),
# seeds them from the test fixtures and runs each for SECONDS (both at the same time).
#
#   bash tests/fuzz/run.sh [SECONDS]       default 60
#
# TESSARA_FUZZ_BUILD names the build folder (default build-fuzz). The working corpus of each
# target stays in BUILD/fuzz/corpus/TARGET and grows from run to run; inputs that crash,
# leak or hang land in BUILD/fuzz/artifacts/ and make the script fail.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=${TESSARA_FUZZ_BUILD:-build-fuzz}
out=$build/fuzz
targets=(fuzz_mediainfo fuzz_snapshot)

echo "== fuzz: build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSARA_FUZZ=ON -DTESSARA_TESTS=OFF -DTESSARA_SANITIZE="address;undefined" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

echo "== fuzz: seeds from the fixtures"
bash tests/fixtures/make_fixtures.sh "$build/fixtures"
mkdir -p "$out/seeds" "$out/artifacts"
# Small files only: every execution reads the whole input, and short inputs mutate faster.
find "$build/fixtures" -type f -size -300k ! -name '.*' ! -name index.txt \
    -exec cp -t "$out/seeds" {} +
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
for container in mp4 mkv ts flv; do
    [ -s "$out/seeds/short.$container" ] || ff -i "$build/fixtures/av.mp4" -t 0.4 -c copy \
        -fflags +bitexact "$out/seeds/short.$container"
done
[ -s "$out/seeds/short_cover.mp3" ] || ff -i "$build/fixtures/cover.mp3" -t 0.3 -c copy \
    -map 0 "$out/seeds/short_cover.mp3"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}

run_target() {
    local target=$1
    mkdir -p "$out/corpus/$target"
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=3072 \
        -max_len=300000 -dict=tests/fuzz/media.dict -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$target-" \
        "$out/corpus/$target" "$out/seeds" >"$out/$target.log" 2>&1
}

echo "== fuzz: ${targets[*]} for ${seconds} s each"
declare -A pids
for target in "${targets[@]}"; do
    run_target "$target" &
    pids[$target]=$!
done
failed=0
for target in "${targets[@]}"; do
    if wait "${pids[$target]}"; then
        echo "$target: $(grep -E '^Done [0-9]+ runs' "$out/$target.log" | tail -1)" \
            "corpus $(find "$out/corpus/$target" -type f | wc -l) files"
    else
        failed=1
        echo "$target FAILED; log $out/$target.log:"
        tail -n 60 "$out/$target.log"
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "inputs kept in $out/artifacts/ (replay one: $build/tests/fuzz/TARGET FILE)"
    exit 1
fi
