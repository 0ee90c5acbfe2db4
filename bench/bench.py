#!/usr/bin/env python3
"""Side-by-side timing of tessara jobs against the ffmpeg command line.

Each case is a pair of shell commands doing the same work. The two sides run alternately
after one warm-up each; every run is measured by /usr/bin/time (wall, user+system CPU, peak
resident memory). The table of medians and ratios goes to standard output and to a file.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def measure(command):
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as stats:
        full = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats.name, "bash", "-c", command]
        result = subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            sys.exit(f"command failed ({result.returncode}): {command}\n{result.stderr[-2000:]}")
        wall, user, system, rss_kb = stats.read().split()[-4:]
        return float(wall), float(user) + float(system), int(rss_kb) / 1024.0


def run_case(case, runs):
    sides = {"tessara": case["tessara"], "ffmpeg": case["ffmpeg"]}
    for command in sides.values():  # warm-up
        measure(command)
    samples = {name: [] for name in sides}
    for _ in range(runs):
        for name, command in sides.items():
            samples[name].append(measure(command))
    row = {"case": case["name"]}
    for name, values in samples.items():
        row[name] = {
            "wall": statistics.median(v[0] for v in values),
            "cpu": statistics.median(v[1] for v in values),
            "rss": max(v[2] for v in values),
        }
    row["ratio"] = row["tessara"]["wall"] / max(row["ffmpeg"]["wall"], 1e-9)
    row["memory_ratio"] = row["tessara"]["rss"] / max(row["ffmpeg"]["rss"], 1e-9)
    return row


def table(rows):
    lines = [
        "| case | tessara wall s | ffmpeg wall s | wall ratio | tessara CPU s | ffmpeg CPU s "
        "| tessara peak MiB | ffmpeg peak MiB | memory ratio |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        t, f = r["tessara"], r["ffmpeg"]
        lines.append(
            f"| {r['case']} | {t['wall']:.3f} | {f['wall']:.3f} | {r['ratio']:.2f} | {t['cpu']:.2f} "
            f"| {f['cpu']:.2f} | {t['rss']:.0f} | {f['rss']:.0f} | {r['memory_ratio']:.2f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", help="JSON file: list of {name, tessara, ffmpeg}")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", required=True)
    parser.add_argument("--header", default="")
    args = parser.parse_args()
    with open(args.cases) as f:
        cases = json.load(f)
    rows = []
    for case in cases:
        print(f"running {case['name']} ...", file=sys.stderr, flush=True)
        rows.append(run_case(case, args.runs))
    text = table(rows)
    print(text)
    with open(args.out, "w") as f:
        f.write(args.header + "\n\n" + text + "\n")


if __name__ == "__main__":
    main()
