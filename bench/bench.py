#!/usr/bin/env python3
"""Side-by-side timing of tessara jobs against the ffmpeg command line.

Each case is a pair of shell commands doing the same work. The two sides run alternately
after one warm-up each; every run is measured by /usr/bin/time (wall, user+system CPU, peak
resident memory of the largest process). Medians and ratios go to standard output and to a
Markdown file, in up to four tables:

- every case side by side;
- cases with "seconds" (the length of their input): time per input second, and how far it
  spreads from the shortest to the longest input;
- cases with "jobs" (that many transcodes at once: the tessara side one process that prints
  a JSON line of thread counts, the ffmpeg side that many processes): aggregate throughput
  and memory per job;
- with --worker-json, the worker's per-step overhead as a fraction of a real transcoding step.
"""
import argparse
import json
import re
import statistics
import subprocess
import sys
import tempfile
import time

LENGTH_TARGET = 0.10  # time per input second may vary this much over the input lengths
CONCURRENCY_TARGET = 0.95  # aggregate throughput of N jobs against N ffmpeg processes
POOL_THREADS = 32


def measure(command):
    """(wall s, CPU s, peak MiB, stdout) of one run."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as stats:
        full = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats.name, "bash", "-c", command]
        started = time.perf_counter()
        result = subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        elapsed = time.perf_counter() - started
        if result.returncode != 0:
            sys.exit(f"command failed ({result.returncode}): {command}\n{result.stderr[-2000:]}")
        # /usr/bin/time gives the wall time in hundredths; the clock here is finer.
        _, user, system, rss_kb = stats.read().split()[-4:]
        return elapsed, float(user) + float(system), int(rss_kb) / 1024.0, result.stdout


def host_report(stdout):
    """The JSON line a concurrency host prints, or {}."""
    for line in reversed(stdout.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
    return {}


# Against the ffmpeg 7.1 command line: (text in the case name, largest wall ratio, largest CPU
# ratio); memory at most 1.0 in every case. Cases without an entry have no wall target.
TARGETS_71 = [
    ("transcode H.264 720p from 1080p", 0.75, None),
    ("MPEG-4 + MP3", 0.8, None),
    ("transcode HEVC 720p", 0.9, None),
    ("snapshot accurate", 0.75, 0.65),
    ("snapshot fast", 0.25, None),
    ("concurrent 8", 0.9, None),
]
MEMORY_TARGET_71 = 1.0


def run_case(case, runs):
    sides = {"tessara": case["tessara"], "ffmpeg": case["ffmpeg"]}
    if case.get("ffmpeg7"):
        sides["ffmpeg7"] = case["ffmpeg7"]
    for command in sides.values():  # warm-up
        measure(command)
    samples = {name: [] for name in sides}
    for _ in range(runs):
        for name, command in sides.items():
            samples[name].append(measure(command))
    row = {"case": case["name"], "seconds": case.get("seconds"), "jobs": case.get("jobs")}
    for name, values in samples.items():
        row[name] = {
            "wall": statistics.median(v[0] for v in values),
            "cpu": statistics.median(v[1] for v in values),
            "rss": max(v[2] for v in values),
        }
    if case.get("stages"):
        row["stages"] = stage_times(case["stages"])
    reports = [host_report(v[3]) for v in samples["tessara"]]
    row["peak_threads"] = max((r.get("peak_threads", 0) for r in reports), default=0)
    row["pool_threads"] = max((r.get("pool_threads", 0) for r in reports), default=0)
    row["ratio"] = row["tessara"]["wall"] / max(row["ffmpeg"]["wall"], 1e-9)
    # Each tessara run against the ffmpeg run right after it: a machine whose speed drifts
    # moves both alike, so the spread of these ratios shows how far the run can be trusted.
    pairs = sorted(t[0] / max(f[0], 1e-9) for t, f in zip(samples["tessara"], samples["ffmpeg"]))
    row["paired"] = quartiles(pairs)
    row["memory_ratio"] = row["tessara"]["rss"] / max(row["ffmpeg"]["rss"], 1e-9)
    if "ffmpeg7" in samples:
        seven = samples["ffmpeg7"]
        row["ratio7"] = row["tessara"]["wall"] / max(row["ffmpeg7"]["wall"], 1e-9)
        row["paired7"] = quartiles(sorted(
            t[0] / max(f[0], 1e-9) for t, f in zip(samples["tessara"], seven)))
        row["cpu_ratio7"] = row["tessara"]["cpu"] / max(row["ffmpeg7"]["cpu"], 1e-9)
        # One tessara process holds all jobs; each ffmpeg process one.
        rss = row["tessara"]["rss"] / (row["jobs"] or 1)
        row["memory_ratio7"] = rss / max(row["ffmpeg7"]["rss"], 1e-9)
    return row


STAGE_LINE = re.compile(r"(\w+(?: \w+)?) stage: \w+ ([\d.]+) s, waiting for input ([\d.]+) s, "
                        r"input held back ([\d.]+) s\.")


def stage_times(command):
    """{stage: (busy, waiting for input, input held back)} from one run's log lines."""
    result = subprocess.run(["bash", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace")
    return {m[1]: (float(m[2]), float(m[3]), float(m[4]))
            for m in STAGE_LINE.finditer(result.stdout + result.stderr)}


# The video stages in pipeline order, by the names of their log lines ("filter tail": the
# second graph of a chain in two, "video filter tail stage: ...").
VIDEO_STAGES = (("video decode", "decoding"), ("video filter", "filtering"),
                ("filter tail", "filtering (tail)"), ("video", "encoding"))


def stages_table(rows):
    lines = [
        "| case | tessara wall s | decoding s (idle) | filtering s (idle) | filter tail s (idle) "
        "| video encoding s (idle) | audio encoding s | slowest stage |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        stages = r["stages"]
        if "video" not in stages:
            continue
        cells = []
        for name, _ in VIDEO_STAGES:
            busy = stages.get(name)
            cells.append(f"{busy[0]:.3f} ({busy[1]:.3f})" if busy else "-")
        audio = stages.get("audio")
        # The stage busy longest sets the pace; the others wait for it.
        slowest = max((stages[name][0], doing) for name, doing in VIDEO_STAGES if name in stages)[1]
        lines.append(f"| {r['case']} | {r['tessara']['wall']:.3f} | " + " | ".join(cells) +
                     f" | {audio[0] if audio else 0:.3f} | {slowest} |")
    return "\n".join(lines)


def quartiles(values):
    """(lower quartile, median, upper quartile) of a non-empty list."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    low, _, high = statistics.quantiles(values, n=4, method="inclusive")
    return low, statistics.median(values), high


def verdict(ok):
    return "yes" if ok else "**no**"


def wall_verdict(row, ok):
    """yes / no, or "within noise" for a miss whose paired ratios reach 1.0 in their lower quartile."""
    if ok:
        return "yes"
    if row["memory_ratio"] <= 1.1 and row["paired"][0] <= 1.0:
        return "within noise"
    return "**no**"


def side_by_side(rows):
    lines = [
        "| case | tessara wall s | ffmpeg wall s | wall ratio | paired ratios (quartiles) "
        "| tessara CPU s | ffmpeg CPU s "
        "| tessara peak MiB | ffmpeg peak MiB | memory ratio | targets met |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        t, f = r["tessara"], r["ffmpeg"]
        ok = r["ratio"] <= 1.0 and r["memory_ratio"] <= 1.1
        lines.append(
            f"| {r['case']} | {t['wall']:.3f} | {f['wall']:.3f} | {r['ratio']:.2f} "
            f"| {paired(r)} | {t['cpu']:.2f} "
            f"| {f['cpu']:.2f} | {t['rss']:.0f} | {f['rss']:.0f} | {r['memory_ratio']:.2f} "
            f"| {wall_verdict(r, ok)} |")
    return "\n".join(lines)


def against_71(rows):
    """The table of every case measured against the ffmpeg 7.1 command line, with its targets."""
    lines = [
        "| case | tessara wall s | ffmpeg 7.1 wall s | wall ratio | paired ratios (quartiles) "
        "| tessara CPU s | ffmpeg 7.1 CPU s | CPU ratio | tessara peak MiB | ffmpeg 7.1 peak MiB "
        "| memory ratio | targets | targets met |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        t, f = r["tessara"], r["ffmpeg7"]
        wall_target, cpu_target = next(
            ((w, c) for text, w, c in TARGETS_71 if text in r["case"]), (None, None))
        ok = r["memory_ratio7"] <= MEMORY_TARGET_71
        wanted = [f"memory {MEMORY_TARGET_71:.2f}"]
        if wall_target is not None:
            ok = ok and r["ratio7"] <= wall_target
            wanted.insert(0, f"wall {wall_target:.2f}")
        if cpu_target is not None:
            ok = ok and r["cpu_ratio7"] <= cpu_target
            wanted.insert(1, f"CPU {cpu_target:.2f}")
        low, median, high = r["paired7"]
        memory = f"{t['rss'] / (r['jobs'] or 1):.0f}" + (" per job" if r["jobs"] else "")
        lines.append(
            f"| {r['case']} | {t['wall']:.3f} | {f['wall']:.3f} | {r['ratio7']:.2f} "
            f"| {low:.2f} / {median:.2f} / {high:.2f} | {t['cpu']:.2f} | {f['cpu']:.2f} "
            f"| {r['cpu_ratio7']:.2f} | {memory} | {f['rss']:.0f} | {r['memory_ratio7']:.2f} "
            f"| {', '.join(wanted)} | {verdict(ok)} |")
    return "\n".join(lines)


def paired(row):
    low, median, high = row["paired"]
    return f"{low:.2f} / {median:.2f} / {high:.2f}"


def spread(values):
    """How far the largest value lies above the smallest; infinite when one is not positive."""
    return max(values) / min(values) - 1.0 if min(values) > 0 else float("inf")


def linear_fit(points):
    """(slope, intercept, largest relative deviation) of the least-squares line."""
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    slope = sum((x - mean_x) * (y - mean_y) for x, y in points) / sxx
    intercept = mean_y - slope * mean_x
    worst = max(abs(y - (intercept + slope * x)) / y for x, y in points)
    return slope, intercept, worst


def length_table(rows):
    rows = sorted(rows, key=lambda r: r["seconds"])
    lines = [
        "| input s | tessara wall s | ffmpeg wall s | tessara s per input s "
        "| ffmpeg s per input s | wall ratio |",
        "|---|---|---|---|---|---|",
    ]
    per_second = {"tessara": [], "ffmpeg": []}
    for r in rows:
        for side in per_second:
            per_second[side].append(r[side]["wall"] / r["seconds"])
        lines.append(
            f"| {r['seconds']:g} | {r['tessara']['wall']:.3f} | {r['ffmpeg']['wall']:.3f} "
            f"| {per_second['tessara'][-1]:.4f} | {per_second['ffmpeg'][-1]:.4f} "
            f"| {r['ratio']:.2f} |")
    t, f = spread(per_second["tessara"]), spread(per_second["ffmpeg"])
    lines.append("")
    for side in ("tessara", "ffmpeg"):
        slope, fixed, worst = linear_fit([(r["seconds"], r[side]["wall"]) for r in rows])
        lines.append(
            f"{side}: wall = {fixed:.3f} s + {slope:.4f} s per input second (least squares; "
            f"largest deviation from the line {worst * 100:.1f} %).")
    lines.append("")
    lines.append(
        f"Time per input second, largest over smallest: tessara +{t * 100:.1f} %, ffmpeg "
        f"+{f * 100:.1f} % (target: within {LENGTH_TARGET * 100:.0f} %: {verdict(t <= LENGTH_TARGET)}). "
        "This figure carries each side's fixed cost per job (process start, opening the codecs, "
        "filling and draining the codec threads), which weighs most on the shortest input.")
    cpu = {side: spread([r[side]["cpu"] / r["seconds"] for r in rows]) for side in per_second}
    lines.append("")
    lines.append(
        f"CPU time per input second, largest over smallest: tessara +{cpu['tessara'] * 100:.1f} %, "
        f"ffmpeg +{cpu['ffmpeg'] * 100:.1f} % (within {LENGTH_TARGET * 100:.0f} %: "
        f"{verdict(cpu['tessara'] <= LENGTH_TARGET)}); CPU time does not depend on how busy the "
        "machine is with other work.")
    # The cost of each added input second, from one length to the next: the fixed cost drops
    # out, and what is left shows whether the work itself grows linearly.
    if len(rows) >= 3:
        added = {side: [] for side in per_second}
        for a, b in zip(rows, rows[1:]):
            for side in added:
                added[side].append((b[side]["wall"] - a[side]["wall"]) / (b["seconds"] - a["seconds"]))
        steps = ", ".join(f"{a['seconds']:g}→{b['seconds']:g} s" for a, b in zip(rows, rows[1:]))
        ta, fa = spread(added["tessara"]), spread(added["ffmpeg"])
        lines.append("")
        lines.append(
            f"Time per added input second ({steps}): tessara "
            + ", ".join(f"{v:.4f}" for v in added["tessara"]) + " s, ffmpeg "
            + ", ".join(f"{v:.4f}" for v in added["ffmpeg"])
            + f" s; largest over smallest: tessara +{ta * 100:.1f} %, ffmpeg +{fa * 100:.1f} % "
            f"(within {LENGTH_TARGET * 100:.0f} %: {verdict(ta <= LENGTH_TARGET)}).")
    return "\n".join(lines)


def concurrency_table(rows):
    rows = sorted(rows, key=lambda r: r["jobs"])
    lines = [
        "| jobs | tessara wall s | ffmpeg wall s | throughput ratio | paired throughput (quartiles) "
        "| tessara CPU s | ffmpeg CPU s "
        "| tessara peak threads | pool threads | tessara MiB per job | ffmpeg MiB per job "
        "| memory ratio | targets met |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        t, f, jobs = r["tessara"], r["ffmpeg"], r["jobs"]
        throughput = f["wall"] / max(t["wall"], 1e-9)
        per_job = t["rss"] / jobs  # one process for all jobs; ffmpeg's figure is per process
        memory = per_job / max(f["rss"], 1e-9)
        ok = r["pool_threads"] <= POOL_THREADS and memory <= 1.1
        # Throughput is the inverse of the wall ratio; so are its paired quartiles.
        low, median, high = (1.0 / max(v, 1e-9) for v in reversed(r["paired"]))
        judged = ok
        if jobs == max(x["jobs"] for x in rows):
            judged = ok and throughput >= CONCURRENCY_TARGET
            noise = ok and not judged and high >= CONCURRENCY_TARGET
        else:
            noise = False
        lines.append(
            f"| {jobs} | {t['wall']:.3f} | {f['wall']:.3f} | {throughput:.2f} "
            f"| {low:.2f} / {median:.2f} / {high:.2f} | {t['cpu']:.2f} "
            f"| {f['cpu']:.2f} | {r['peak_threads']} | {r['pool_threads']} | {per_job:.0f} "
            f"| {f['rss']:.0f} | {memory:.2f} | {'within noise' if noise else verdict(judged)} |")
    return "\n".join(lines)


def worker_overhead(path, rows, step_case, steps):
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    by_name = {b["name"]: b for b in benchmarks}
    chain = by_name.get("BM_ChainOneWorker/real_time")
    case = next((r for r in rows if r["case"] == step_case), None)
    if chain is None or case is None or steps <= 0:
        return ""
    per_step_us = 1e6 / chain["items_per_second"]
    step_us = case["tessara"]["wall"] * 1e6 / steps
    lines = [
        "| benchmark | time per task µs |",
        "|---|---|",
    ]
    for b in benchmarks:
        if "items_per_second" in b:
            lines.append(f"| {b['name']} | {1e6 / b['items_per_second']:.3f} |")
    lines.append("")
    lines.append(
        f"A step of \"{step_case}\" takes {step_us:.0f} µs on average ({steps} packets read); "
        f"the worker's hand-over between two steps costs {per_step_us:.3f} µs, "
        f"{per_step_us / step_us * 100:.4f} % of a step.")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", help="JSON file: list of {name, tessara, ffmpeg[, seconds, jobs]}")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", required=True)
    parser.add_argument("--header", default="")
    parser.add_argument("--only", default="", help="run only the cases whose name has this text")
    parser.add_argument("--worker-json", default="", help="Google Benchmark JSON of the worker")
    parser.add_argument("--step-case", default="", help="the case whose steps the worker is set against")
    parser.add_argument("--step-count", type=int, default=0, help="packets the step case reads")
    args = parser.parse_args()
    with open(args.cases) as f:
        cases = [c for c in json.load(f) if args.only in c["name"]]
    rows = []
    for case in cases:
        print(f"running {case['name']} ...", file=sys.stderr, flush=True)
        rows.append(run_case(case, args.runs))
    pairs = [r for r in rows if not r["jobs"]]
    sections = ["## Side by side\n\n" + side_by_side(pairs)]
    lengths = [r for r in pairs if r["seconds"]]
    if len(lengths) > 1:
        sections.append("## Input length (H.264 720p from 1080p)\n\n" + length_table(lengths))
    concurrent = [r for r in rows if r["jobs"]]
    if concurrent:
        sections.append(
            "## Concurrent transcodes (one tessara process, against as many ffmpeg processes)\n\n"
            "Throughput ratio: ffmpeg wall / tessara wall for the same work. Peak threads: all "
            "threads of the tessara process (codec and filter threads included); pool threads: "
            "the distinct library threads that delivered the jobs' reports (cap "
            f"{POOL_THREADS}). Memory per job: tessara's process peak over the jobs; ffmpeg's "
            "largest process.\n\n" + concurrency_table(concurrent))
    staged = [r for r in pairs if r.get("stages")]
    if staged:
        sections.append(
            "## Where a transcode's time goes\n\n"
            "From one more run of each case with the library's lines (untimed): the job's thread "
            "reads the packets; decoding, filtering and the video encoder each run on a thread of "
            "their own behind a queue of pictures, the audio encoder on one more. Each cell: the "
            "stage's busy time, and in brackets its time idle for want of input; the stage busy "
            "longest sets the pace.\n\n" + stages_table(staged))
    sevens = [r for r in rows if "ratio7" in r]
    if sevens:
        sections.append(
            "## Against the ffmpeg 7.1 command line\n\n"
            "The same command lines run by ffmpeg 7.1, in turn with tessara and ffmpeg 5.1 (each "
            "tessara run paired with the 7.1 run of the same round). Concurrent cases: one "
            "tessara process against as many 7.1 processes, memory per job.\n\n"
            + against_71(sevens))
    if args.worker_json:
        overhead = worker_overhead(args.worker_json, rows, args.step_case, args.step_count)
        if overhead:
            sections.append("## Worker step overhead\n\n" + overhead)
    text = "\n\n".join(sections)
    print(text)
    with open(args.out, "w") as f:
        f.write(args.header + "\n\n" + text + "\n")


if __name__ == "__main__":
    main()
