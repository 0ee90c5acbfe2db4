#!/usr/bin/env bash
# The README's rerun recipe for batches under GNU parallel, on a batch where one input fails,
# one is stopped and one is never begun: the rerun redoes exactly those and leaves what
# completed alone. Without GNU parallel, the same is checked on the exit statuses the recipe
# relies on, with a loop in its place.
set -euo pipefail
tessara=$(realpath "$1") fixtures=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }
complete() { awk -v d="$(duration "$1")" -v w="$2" 'BEGIN { exit !(d > w - 0.15 && d < w + 0.15) }'; }

cd "$work"
cp "$fixtures/av.mp4" a.mp4            # completes
cp "$fixtures/not_media.bin" b.mp4     # fails
cp "$fixtures/api_long.mp4" c.mp4      # stopped while it runs
cp "$fixtures/mpeg4.mp4" d.mp4         # never begun
mkdir out
printf '%s\n' a.mp4 b.mp4 c.mp4 d.mp4 >inputs
job() { "$tessara" transcode -n -q "$1" "out/${1%.*}.mp4" --size 1920x1080; }

# The processes below this shell's child PID, with their command lines.
descendants() {
    local p
    for p in $(awk -v parent="$1" '$4 == parent { print $1 }' /proc/[0-9]*/stat 2>/dev/null); do
        echo "$p $({ tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null)"
        descendants "$p"
    done
}
# Waits until the job of c.mp4 runs below PID and has begun to write, then stops it; PID
# itself (the scheduler) gets SIGTERM first, so that it begins nothing more.
stop_c() {
    local c=""
    for _ in $(seq 600); do
        c=$(descendants "$1" | awk '/transcode -n -q c\.mp4/ && !/bash/ { print $1; exit }')
        # The library writes into a file beside the output until the end.
        [ -n "$c" ] && [ -n "$(find out -name '*c*.mp4' -size +0)" ] && break
        sleep 0.02
    done
    [ -n "$c" ] || fail "the job of c.mp4 never ran: $(cat batch.log 2>/dev/null)"
    kill -TERM "$1"
    kill -TERM "$c" 2>/dev/null || fail "the job of c.mp4 ended before it was stopped"
}

# TESSARA_TEST_NO_PARALLEL=1 checks the loop in place of GNU parallel also where it is installed.
if [ -z "${TESSARA_TEST_NO_PARALLEL:-}" ] && command -v parallel >/dev/null; then
    # The recipe as the README gives it, on one machine.
    parallel -j1 --joblog batch.log "$tessara" transcode -n -q {} out/{.}.mp4 --size 1920x1080 \
        <inputs >/dev/null 2>&1 &
    stop_c $!
    wait $! || true
    status_of() { awk -v f=" -q $1 " 'index($0, f) { s = $7 } END { print s }' batch.log; }
    [ -z "$(status_of d.mp4)" ] || fail "d.mp4 began after the stop: $(cat batch.log)"
    [ "$(status_of a.mp4)" = 0 ] && [ "$(status_of b.mp4)" = 1 ] || fail "first run: $(cat batch.log)"
    rerun() {
        parallel -j1 --joblog batch.log --resume-failed "$tessara" transcode -n -q {} out/{.}.mp4 \
            --size 1920x1080 <inputs >/dev/null 2>&1 || true
    }
else
    # What the job log keeps: each finished input's exit status; a stopped batch begins nothing more.
    : >batch.log
    (
        trap 'stopped=1' TERM
        stopped=0
        while read -r f; do
            [ $stopped -eq 0 ] || break
            job "$f" >/dev/null 2>&1 &
            pid=$!
            status=0
            wait $pid || status=$?
            # A stop of the loop interrupts the wait, not the job.
            if kill -0 $pid 2>/dev/null; then status=0; wait $pid || status=$?; fi
            echo "$status $f" >>batch.log
        done <inputs
    ) &
    stop_c $!
    wait $! || true
    status_of() { awk -v f="$1" '$2 == f { s = $1 } END { print s }' batch.log; }
    [ "$(status_of a.mp4)" = 0 ] && [ "$(status_of b.mp4)" = 1 ] || fail "first run: $(cat batch.log)"
    # --resume-failed: every input without a 0 in the log, the never begun included.
    rerun() {
        while read -r f; do
            [ "$(status_of "$f")" = 0 ] && continue
            set +e; job "$f" >/dev/null 2>&1; status=$?; set -e
            echo "$status $f" >>batch.log
        done <inputs
    }
fi
c_left=$([ -e out/c.mp4 ] && echo yes || echo no)
stamp=$(stat -c %Y.%s out/a.mp4)
sleep 1
rerun
# a.mp4 completed and is left alone; b.mp4 fails again; d.mp4 is done now.
[ "$(stat -c %Y.%s out/a.mp4)" = "$stamp" ] || fail "the rerun redid a.mp4"
[ "$(status_of b.mp4)" = 1 ] || fail "rerun of b.mp4: $(cat batch.log)"
[ "$(status_of c.mp4)" = 0 ] && [ "$(status_of d.mp4)" = 0 ] || fail "rerun: $(cat batch.log)"
complete out/d.mp4 2 || fail "d.mp4 lasts $(duration out/d.mp4)"
# A stop that leaves nothing under the final name gets the input redone in full; a shorter
# file left there counts as done with -n.
if [ "$c_left" = no ]; then
    complete out/c.mp4 20 || fail "c.mp4 was not redone: it lasts $(duration out/c.mp4)"
fi
echo "batch rerun ok"
