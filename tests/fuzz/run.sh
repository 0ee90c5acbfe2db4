#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer),
# seeds them from the test fixtures and the sweep corpus, and runs them for SECONDS in all:
# two targets at a time, each for its share (SECONDS * 2 / number of targets, at least 5).
#
#   bash tests/fuzz/run.sh [SECONDS [TARGET...]]    default 60, every target
#
# Targets: fuzz_mediainfo, fuzz_snapshot, fuzz_transcode (re-encode and fast copy), fuzz_merge
# (copy and FLAC). TESSARA_FUZZ_BUILD names the build folder (default build-fuzz). The working
# corpus of each target stays in BUILD/fuzz/corpus/TARGET and grows from run to run; inputs
# that crash, leak or hang land in BUILD/fuzz/artifacts/ and make the script fail. Small files
# of the sweep corpus (build/corpus*/files, when fetched) join the seeds. TESSARA_FUZZ_SEED
# fixes libFuzzer's random seed, so that a short run takes the same mutations each time.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
build=${TESSARA_FUZZ_BUILD:-build-fuzz}
out=$build/fuzz
targets=(fuzz_mediainfo fuzz_snapshot fuzz_transcode fuzz_merge)
[ $# -eq 0 ] || targets=("$@")
share=$(( seconds * 2 / ${#targets[@]} ))
[ ${#targets[@]} -gt 1 ] || share=$seconds
[ "$share" -ge 5 ] || share=5

echo "== fuzz: build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSARA_FUZZ=ON -DTESSARA_TESTS=OFF -DTESSARA_SANITIZE="address;undefined" >/dev/null
cmake --build "$build" -j "${TESSARA_JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null

echo "== fuzz: seeds from the fixtures"
bash tests/fixtures/make_fixtures.sh "$build/fixtures"
mkdir -p "$out/seeds" "$out/artifacts"
# Small files only: every execution reads the whole input, and short inputs mutate faster.
find "$build/fixtures" -type f -size -300k ! -name '.*' ! -name index.txt \
    -exec cp -t "$out/seeds" {} +
for files in build/corpus-ci/files build/corpus/files; do
    [ -d "$files" ] || continue
    # Named by their place in the corpus: names repeat across its packages.
    find "$files" -type f -size -300k -print0 | while IFS= read -r -d '' f; do
        cp "$f" "$out/seeds/corpus_$(printf '%s' "${f#"$files"/}" | tr '/' '_')"
    done
done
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
# The library's diagnostic lines cost time on every input and nobody reads them here.
export TESSARA_LOG=${TESSARA_LOG:-quiet}

run_target() {
    local target=$1 leaks=1
    # A job ends on the library's threads, which let go of its last pieces (the finished
    # task) a moment after the destroy has returned: libFuzzer's leak check after an input
    # can catch them on the way. The job targets' leaks are looked for at exit instead, once
    # every thread of the library has ended.
    case "$target" in fuzz_transcode|fuzz_merge) leaks=0 ;; esac
    mkdir -p "$out/corpus/$target"
    "$build/tests/fuzz/$target" -max_total_time="$share" -timeout=25 -rss_limit_mb=3072 \
        -detect_leaks="$leaks" ${TESSARA_FUZZ_SEED:+-seed="$TESSARA_FUZZ_SEED"} \
        -max_len=300000 -dict=tests/fuzz/media.dict -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$target-" \
        "$out/corpus/$target" "$out/seeds" >"$out/$target.log" 2>&1
}

report() {  # report TARGET STATUS
    if [ "$2" -eq 0 ]; then
        echo "$1: $(grep -E '^Done [0-9]+ runs' "$out/$1.log" | tail -1)" \
            "corpus $(find "$out/corpus/$1" -type f | wc -l) files"
    else
        failed=1
        echo "$1 FAILED; log $out/$1.log:"
        tail -n 60 "$out/$1.log"
    fi
}

echo "== fuzz: ${targets[*]} for ${share} s each, two at a time"
failed=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
    pair=("${targets[@]:i:2}")
    declare -A pids=()
    for target in "${pair[@]}"; do
        run_target "$target" &
        pids[$target]=$!
    done
    for target in "${pair[@]}"; do
        status=0
        wait "${pids[$target]}" || status=$?
        report "$target" "$status"
    done
    unset pids
done
if [ "$failed" -ne 0 ]; then
    echo "inputs kept in $out/artifacts/ (replay one: $build/tests/fuzz/TARGET FILE)"
    exit 1
fi
