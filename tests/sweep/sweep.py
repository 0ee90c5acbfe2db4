#!/usr/bin/env python3
"""Conformance sweep: every job of the `tessara` command on every media file under a folder,
each result checked against what the ffmpeg command line makes of the same file.

    sweep.py DIR [--tessara PATH] [--jobs N] [--expected FILE] [--ffmpeg-version X.Y]
             [--timeout S] [--keep]

One row per file and job, then, last and alone on its line, "N passed, M failed". The exit
status is 1 when something failed. Rows listed in the expected-differences file as a
refusal pass when tessara refuses the job; rows listed as open print "known" and count
neither way. A row may name the FFmpeg versions it holds for (ffmpeg's own behaviour differs
between them); the version is the one `ffmpeg -version` reports unless given. Work files go to
a temporary folder under the build tree and are removed.
Only the Python 3 standard library is used; ffmpeg and ffprobe must be on PATH.
"""

import argparse
import concurrent.futures
import fnmatch
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PSNR_MATCH_DB = 28.0      # a snapshot matches a reference picture at or above this,
PSNR_NEAR_DB = 20.0       # or at or above this when no other picture matches it better
SNAP_WIDTH = 160          # snapshots are compared in grey at this width
SNAP_FRACTIONS = (10, 40, 90)
TRANSCODE_EXTS = ("mp4", "mkv", "webm", "avi")
CLIP_MS = (1000, 3000)    # the clip of files long enough for it


# ---------------------------------------------------------------------------------------------
# Running commands

def run(cmd, timeout, stdin_data=None):
    """Runs cmd; returns (returncode, stdout bytes, stderr text). returncode None: timed out."""
    try:
        p = subprocess.run(cmd, input=stdin_data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=None if stdin_data is not None else subprocess.DEVNULL,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, b"", ""
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def last_line(text):
    lines = [ln.strip() for ln in text.splitlines() if ln.strip()]
    return lines[-1] if lines else ""


def describe_exit(rc, stderr, timeout):
    if rc is None:
        return "no exit after %d s: hung or far too slow" % timeout
    if rc < 0:
        return "crashed with signal %d" % -rc
    msg = last_line(stderr)
    return "exit %d%s" % (rc, (": " + msg[:160]) if msg else "")


# ---------------------------------------------------------------------------------------------
# What ffprobe and ffmpeg say about a file

def fnum(value, default=None):
    try:
        v = float(value)
    except (TypeError, ValueError):
        return default
    return v if math.isfinite(v) else default


def rate(text):
    """ffprobe's "num/den" as a float; None when unset."""
    if not text or "/" not in text:
        return None
    n, d = text.split("/", 1)
    n, d = fnum(n, 0), fnum(d, 0)
    return n / d if n and d else None


CLOCK_RATE = 100.0        # a stated rate above this may be the container's clock (ASF's and
MEASURED_PICTURES = 64    # Matroska's 1000): the times of this many first packets tell


class Stream:
    """One stream as ffprobe and its packets describe it; times in seconds."""

    def __init__(self, info):
        self.index = info.get("index")
        self.kind = info.get("codec_type")
        self.codec = info.get("codec_name", "")
        disposition = info.get("disposition", {})
        self.attached = bool(disposition.get("attached_pic"))
        # av_find_best_stream's preference: default streams, not those for impaired viewers
        self.preference = (int(not (disposition.get("hearing_impaired") or
                                    disposition.get("visual_impaired"))) +
                           int(bool(disposition.get("default"))))
        self.bit_rate = int(fnum(info.get("bit_rate"), 0) or 0)
        self.width = info.get("width", 0)
        self.height = info.get("height", 0)
        self.channels = info.get("channels", 0)
        self.sample_rate = int(info.get("sample_rate", 0) or 0)
        self.rates = [r for r in (rate(info.get("r_frame_rate")), rate(info.get("avg_frame_rate")))
                      if r]
        self.packets = 0
        self.ts = []          # packet times (pts, else dts), in file order
        self.keys = []        # key packet times
        self.first = None
        self.end = None
        self.max_dur = 0.0
        self.reorder = 0.0   # the largest pts - dts of its packets: how far reordering delays
        self.decode_ts = []  # the packets' decoding times, where they have both times
        self.decoded = None   # seconds of decoded audio
        self.decoded_first = None   # time of the first decoded audio frame

    def measured_rate(self):
        """Pictures per second by the times of the first packets; None when they tell none."""
        ts = sorted(self.ts[:MEASURED_PICTURES])
        if len(ts) < 2 or ts[-1] <= ts[0]:
            return None
        return (len(ts) - 1) / (ts[-1] - ts[0])

    def add_packet(self, pkt):
        self.packets += 1
        t = fnum(pkt.get("pts_time"), fnum(pkt.get("dts_time")))
        d = fnum(pkt.get("duration_time"), 0.0)
        self.max_dur = max(self.max_dur, d)
        dts = fnum(pkt.get("dts_time"))
        if t is not None and dts is not None:
            self.reorder = max(self.reorder, t - dts)
            self.decode_ts.append(dts)
        if t is None:
            return
        self.ts.append(t)
        if "K" in pkt.get("flags", ""):
            self.keys.append(t)
        self.first = t if self.first is None else min(self.first, t)
        self.end = t + d if self.end is None else max(self.end, t + d)

    def add_decoded(self, path, timeout):
        """Audio: its length as decoded samples, which packet times of some muxers misstate."""
        rc, out, _ = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "frame=pts_time,nb_samples,sample_rate", "-of", "csv=p=0", path], timeout)
        if rc != 0:
            return
        samples, rate_hz = 0, self.sample_rate
        for line in out.decode("utf-8", "replace").splitlines():
            # ffprobe 5.1 has no sample_rate among a frame's entries: the stream's rate holds
            cols = line.split(",")
            if len(cols) >= 2:
                samples += int(fnum(cols[1], 0))
                if self.decoded_first is None:
                    self.decoded_first = fnum(cols[0])
            if len(cols) >= 3:
                rate_hz = int(fnum(cols[2], rate_hz) or rate_hz)
        if samples and rate_hz:
            self.decoded = samples / float(rate_hz)

    @property
    def duration(self):
        """The stream's span on the timeline, which is what stays in step with the others."""
        if self.first is None:
            return self.decoded
        return self.end - self.first

    @property
    def shown_span(self):
        """The span from the first sample the decoder gives: it drops the pre-roll a container
        marks (Opus in WebM from -0.3 s), as ffmpeg's transcode does."""
        if self.first is None or self.decoded_first is None or self.decoded_first <= self.first:
            return self.duration
        return self.end - self.decoded_first

    @property
    def samples_length(self):
        """Audio: decoded samples in seconds, where known; else the span."""
        return self.decoded if self.decoded is not None else self.duration

    def cfr_frames(self):
        """Pictures in the span at the stream's nominal rate: what a constant-rate output has."""
        r = self.rates[0] if self.rates else None
        if not r or self.duration is None:
            return None
        return int(round(self.duration * r))

    def frame(self):
        """One frame (video) or one packet (audio) in seconds: the tolerance for times."""
        if self.kind == "video":
            r = self.rates[-1] if self.rates else None
            if r and 1 <= r <= 240:
                return 1.0 / r
            return self.max_dur or 0.04
        return self.max_dur or 0.03


class Probe:
    """ffprobe's view of one file: format, streams and their packets."""

    def __init__(self, path, timeout, decoded_audio=False):
        self.ok = False
        self.error = ""
        self.format, self.duration, self.start, self.streams = "", None, 0.0, []
        self.frames = 0
        rc, out, err = run(["ffprobe", "-v", "error", "-of", "json", "-show_format",
                            "-show_streams", "-show_entries",
                            "packet=stream_index,pts_time,dts_time,duration_time,flags", path],
                           timeout)
        if rc != 0:
            self.error = describe_exit(rc, err, timeout)
            return
        try:
            data = json.loads(out.decode("utf-8", "replace"))
        except ValueError as exc:
            self.error = "ffprobe output unreadable: %s" % exc
            return
        fmt = data.get("format", {})
        self.format = fmt.get("format_name", "")
        self.duration = fnum(fmt.get("duration"))
        self.start = fnum(fmt.get("start_time"))
        self.streams = [Stream(s) for s in data.get("streams", [])]
        by_index = {s.index: s for s in self.streams}
        for pkt in data.get("packets", []):
            s = by_index.get(pkt.get("stream_index"))
            if s:
                s.add_packet(pkt)
        self.ok = bool(self.streams)
        if not self.ok:
            self.error = "no streams"
            return
        audio = self.best("audio")
        if audio and (decoded_audio or audio.first is None):
            audio.add_decoded(path, timeout)

    def best(self, kind):
        """The stream of this kind that ffmpeg (av_find_best_stream) picks: default first, then
        a moving picture over a still (up to 5 packets count), then the higher bit rate, then
        more packets; the first of equals. Attached pictures and empty streams never. A HEIF
        file read by FFmpeg 7.1 or later lists its still items before the sequence track."""
        best, best_key = None, None
        for s in self.streams:
            if s.kind != kind or s.attached or not s.packets:
                continue
            key = (s.preference, min(5, s.packets), s.bit_rate, s.packets)
            if best is None or key > best_key:
                best, best_key = s, key
        return best

    def declared(self, kind):
        for s in self.streams:
            if s.kind == kind and not s.attached:
                return s
        return None

    def av_offset(self):
        """Audio start minus video start, or None when one of them is missing."""
        v, a = self.best("video"), self.best("audio")
        if not v or not a or v.first is None or a.first is None:
            return None
        return a.first - v.first

    def shown_av_offset(self):
        """Audio minus video start as decoded: the audio decoder drops a container's pre-roll
        and gives no samples for empty first frames (WMA), and ffmpeg's transcode starts there."""
        off = self.av_offset()
        a = self.best("audio")
        if off is None or a.decoded_first is None or a.decoded_first <= a.first:
            return off
        return off + (a.decoded_first - a.first)

    def media_start(self):
        """Where ffmpeg's -ss counts from: the container's start time."""
        if self.start is not None:
            return self.start
        starts = [s.first for s in self.streams if s.first is not None]
        return min(starts) if starts else 0.0


def listed_streams(path, timeout):
    """The kinds ("video", "audio") of the streams `ffmpeg -i` lists."""
    _, _, err = run(["ffmpeg", "-hide_banner", "-nostdin", "-i", path], timeout)
    return {m.lower() for m in re.findall(r"^\s*Stream #\d+:\d+.*?: (Video|Audio):", err, re.M)}


def reported_kinds(out):
    """The kinds of stream a tessara info --json record reports."""
    try:
        rec = json.loads(out.decode("utf-8", "replace"))
        rec = rec[0] if isinstance(rec, list) else rec
    except (ValueError, IndexError):
        return None
    return {k for k, key in (("video", "hasVideo"), ("audio", "hasAudio")) if rec.get(key)}


def decoder_missing(path, timeout):
    """True when ffprobe fails on a file only because it cannot open a stream's decoder (an
    AAC profile FFmpeg does not implement): it read the container's streams, and says so."""
    rc, _, err = run(["ffprobe", "-v", "warning", "-show_format", path], timeout)
    return rc != 0 and names_unopened_decoder(err)


def names_unopened_decoder(stderr):
    return re.search(r"^Could not open codec for input stream \d+$", stderr, re.M) is not None


def estimated_duration(path, timeout):
    """True when libavformat only estimates the file's duration from its bit rate."""
    rc, _, err = run(["ffprobe", "-v", "trace", "-show_entries", "format=duration", "-of", "json",
                      path], timeout)
    return rc == 0 and ("estimate from bit rate" in err or "Estimating duration from bitrate" in err)


def only_null_muxer_dts(err):
    lines = [ln for ln in err.splitlines() if ln.strip()]
    return bool(lines) and all(
        ("[null @" in ln and "non monotonically increasing dts" in ln) or "Last message repeated" in ln
        for ln in lines)


def same_problem(a, b):
    """Two first error lines of ffmpeg alike but for the addresses of its objects."""
    def plain(text):
        return re.sub(r"0x[0-9a-f]+", "0x", text)
    return bool(a) and plain(a) == plain(b)


def decode(path, timeout):
    """`ffmpeg -v error -i PATH -f null -`: (clean, first error, video frames, decoded seconds)."""
    rc, out, err = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-",
                        "-progress", "pipe:1", "-nostats"], timeout)
    if rc == 0 and only_null_muxer_dts(err):
        # At the default 1/frame rate, picture times rounded to the container's clock (Matroska's
        # 1 ms) of a variable or fractional rate can fall on one tick: the null muxer then
        # reports good packets as non-monotonic dts. In the stream's own time base they are not.
        rc, _, err = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base:v",
                          "-1", "-f", "null", "-"], timeout)
    frames, out_us = 0, None
    for line in out.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition("=")
        if key == "frame":
            frames = int(fnum(value, 0))
        elif key == "out_time_us":
            out_us = fnum(value)
    clean = rc == 0 and not err.strip()
    first = next((ln.strip() for ln in err.splitlines() if ln.strip()), "")
    problem = "" if clean else (describe_exit(rc, err, timeout) if rc != 0 else first[:160])
    return clean, problem, frames, (out_us / 1e6 if out_us is not None else None)


# ---------------------------------------------------------------------------------------------
# Pictures

def grey_pictures(path, width, height, timeout, start=0.0):
    """Every picture of the first video stream as ffmpeg decodes it, scaled to width x height
    in grey: a list of (seconds from the media start, bytes). The times are the stream's own
    less `start`, the container's start time (ffmpeg would otherwise count an MPEG-TS from the
    first picture of the streams it reads, and -ss from the container's start). Each decoded
    picture is written once, whatever its time, so the times pair with the pictures."""
    rc, out, err = run(["ffmpeg", "-nostdin", "-nostats", "-v", "info", "-copyts", "-i", path,
                        "-map", "0:v:0",
                        "-vf", "showinfo,scale=%d:%d:flags=bicubic,format=gray" % (width, height),
                        "-fps_mode", "passthrough", "-f", "rawvideo", "-"], timeout)
    if rc != 0 or not out:
        return []
    return paired_pictures(err, out, width * height, start)


def paired_pictures(showinfo, raw, size, start=0.0):
    """showinfo's picture times (less start) paired with the raw pictures of `size` bytes."""
    times = [fnum(m.split()[0]) for m in showinfo.split(" pts_time:")[1:]]
    pictures = [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]
    return [((t if t is not None else start) - start, pic) for t, pic in zip(times, pictures)]


def decode_picture(path, width, height, timeout):
    rc, out, _ = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf",
                      "scale=%d:%d:flags=bicubic,format=gray" % (width, height), "-f", "rawvideo", "-"],
                     timeout)
    return out if rc == 0 and len(out) == width * height else None


def psnr(a, b):
    if len(a) != len(b) or not a:
        return 0.0
    mse = sum((x - y) * (x - y) for x, y in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10.0 * math.log10(255.0 * 255.0 / mse)


# ---------------------------------------------------------------------------------------------
# The expected-differences file

class Expected:
    """Rows of expected.tsv: kind (refusal|open), file glob, job glob, reason, command, and the
    FFmpeg versions the row holds for (blank: every version). Rows for other versions than
    `version` are left out."""

    def __init__(self, path, version=None):
        self.rows = []
        self.used = set()
        self.version = version
        if not path or not os.path.exists(path):
            return
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if not line.strip() or line.startswith("#"):
                    continue
                cols = line.rstrip("\n").split("\t")
                if cols[0] == "kind":
                    continue
                if len(cols) < 4 or cols[0] not in ("refusal", "open"):
                    raise SystemExit("%s:%d: want kind, file, job, reason[, command[, ffmpeg]]"
                                     % (path, n))
                versions = cols[5].split() if len(cols) > 5 else []
                if any(not re.fullmatch(r"\d+\.\d+", v) for v in versions):
                    raise SystemExit("%s:%d: FFmpeg versions are X.Y, separated by spaces" % (path, n))
                if versions and version not in versions:
                    continue
                self.rows.append((n, cols[0], cols[1], cols[2], cols[3]))

    def find(self, rel, job):
        for n, kind, fglob, jglob, reason in self.rows:
            if fnmatch.fnmatchcase(rel, fglob) and fnmatch.fnmatchcase(job, jglob):
                self.used.add(n)
                return kind, reason
        return None, None


# ---------------------------------------------------------------------------------------------
# Jobs

class Result:
    def __init__(self, rel, job):
        self.rel, self.job = rel, job
        self.problems = []
        self.notes = []
        self.refused = False     # tessara reported a failure and left no usable output
        self.agreed = False      # tessara and ffprobe both refused the file
        self.seconds = 0.0

    def fail(self, text):
        self.problems.append(text)


class Sweep:
    def __init__(self, args, work):
        self.tessara = args.tessara
        self.timeout = args.timeout
        self.work = work
        self.counter = 0
        self.lock = threading.Lock()

    def out_path(self, ext):
        with self.lock:
            self.counter += 1
            n = self.counter
        return os.path.join(self.work, "out%05d.%s" % (n, ext))

    def job_timeout(self, src):
        """The time limit of one job: generous, since some encoders are slow by design (VP8
        at a low crf takes several times ffmpeg's default), and CI machines are small."""
        return max(self.timeout, min(900, int(40 * src.length())))

    # -- media information ------------------------------------------------------------------

    def info(self, src, res):
        t = self.job_timeout(src)
        rc, out, err = run([self.tessara, "info", "--json", src.path], t)
        if not src.probe.ok:
            if rc == 0 and decoder_missing(src.path, t) and \
                    reported_kinds(out) == listed_streams(src.path, t):
                res.notes.append("ffprobe reads the container but opens no decoder for it (%s); "
                                 "tessara describes the container" % src.probe.error)
            elif rc == 0:
                res.fail("tessara reads it, ffprobe does not (%s)" % src.probe.error)
            elif rc is None or rc < 0:
                res.fail(describe_exit(rc, err, t))
            else:
                res.notes.append("neither opens it")
                res.agreed = True
            return
        if rc != 0:
            res.fail(describe_exit(rc, err, t))
            res.refused = rc == 1
            return
        try:
            rec = json.loads(out.decode("utf-8", "replace"))
            if isinstance(rec, list):
                rec = rec[0]
        except (ValueError, IndexError) as exc:
            res.fail("unreadable JSON: %s" % exc)
            return
        self.compare_info(src, rec, res)

    def compare_info(self, src, rec, res):
        p = src.probe
        v, a = p.best("video"), p.best("audio")
        if not any(s.packets for s in p.streams):
            # a header without samples (an fMP4 init segment): its streams are what it declares
            v, a = p.declared("video"), p.declared("audio")
        cover = any(s.kind == "video" and s.attached for s in p.streams)
        if bool(rec.get("hasVideo")) != bool(v) and not (cover and not v) and \
                not declared_only(p, "video", rec):
            res.fail("hasVideo %s, ffprobe %s" % (rec.get("hasVideo"), int(bool(v))))
        if bool(rec.get("hasAudio")) != bool(a) and not declared_only(p, "audio", rec):
            res.fail("hasAudio %s, ffprobe %s" % (rec.get("hasAudio"), int(bool(a))))
        if v:
            if (rec.get("width"), rec.get("height")) != (v.width, v.height):
                res.fail("size %sx%s, ffprobe %dx%d" % (rec.get("width"), rec.get("height"),
                                                        v.width, v.height))
            fr = rec.get("frameRate", 0)
            if v.rates and v.packets and not any(abs(fr - r) < 1.0 for r in picture_rates(v)):
                res.fail("frameRate %s, ffprobe %s" % (fr, "/".join("%.3f" % r for r in v.rates)))
            name = rec.get("videoCodecName", "")
            if name not in ("", "other") and name != v.codec:
                res.fail("video codec %s, ffprobe %s" % (name, v.codec))
        if a:
            if rec.get("channels") != a.channels:
                res.fail("channels %s, ffprobe %d" % (rec.get("channels"), a.channels))
            if rec.get("sampleRate") != a.sample_rate:
                res.fail("sampleRate %s, ffprobe %d" % (rec.get("sampleRate"), a.sample_rate))
            name = rec.get("audioCodecName", "")
            if name not in ("", "other") and name != a.codec:
                res.fail("audio codec %s, ffprobe %s" % (name, a.codec))
        ref, what = src.reference_duration()
        if ref is not None:
            # one picture, and the record's whole milliseconds: ffmpeg's progress ends a raw
            # stream without times (MPEG-1, H.264) one picture after its last packet's end
            tol = max(src.frame(), 0.002) + 0.002
            got = rec.get("duration", 0) / 1000.0
            if abs(got - ref) > tol:
                res.fail("duration %d ms, %s %d ms" % (rec.get("duration", 0), what, ref * 1000))

    # -- snapshots ----------------------------------------------------------------------------

    def snapshot(self, src, res, fast, percent):
        """The picture must be one that ffmpeg decodes around the time: one picture either way
        of the first at or after it (accurate), or one from the key frame at or before the
        time up to it (fast)."""
        t_ms = int(src.length() * percent * 10)
        w, h = src.snapshot_size()
        out = self.out_path("jpg")
        cmd = [self.tessara, "snapshot", src.path, out, "--time", "%dms" % t_ms, "--size", "%dx%d" % (w, h)]
        if fast:
            cmd.append("--fast")
        tmo = self.job_timeout(src)
        rc, _, err = run(cmd, tmo)
        exists = os.path.exists(out) and os.path.getsize(out) > 0
        if rc != 0:
            res.fail(describe_exit(rc, err, tmo))
            res.refused = rc == 1 and not exists
            return
        if not exists:
            res.fail("completed but no picture written")
            return
        got = decode_picture(out, w, h, tmo)
        if got is None:
            res.fail("completed but the picture does not decode")
            return
        pictures = src.pictures(w, h, tmo)
        if not pictures:
            res.fail("ffmpeg decodes no picture to compare with")
            return
        t = t_ms / 1000.0
        times = [pt for pt, _ in pictures]
        at = next((i for i, pt in enumerate(times) if pt >= t - 1e-4), len(times) - 1)
        if fast:
            key = src.key_before(t)
            first = next((i for i, pt in enumerate(times) if pt >= key - 1e-3), 0)
            lo, hi = min(first, at), at
        else:
            lo, hi = max(0, at - 1), min(len(times) - 1, at + 1)
        scores = [(psnr(got, pictures[i][1]), i) for i in range(lo, hi + 1)]
        best, i = max(scores)
        alt = max((psnr(got, pic), n) for n, (_, pic) in enumerate(pictures))
        # JPEG at a small size blurs fine texture; then the right picture is still the
        # closest one, by a margin, while a wrong one is far from it.
        near = best >= PSNR_NEAR_DB and best >= alt[0] - 1.0
        if best < PSNR_MATCH_DB and not near:
            seen = ("; it is ffmpeg's picture at %.3f s (%.1f dB)" % (times[alt[1]], alt[0])
                    if alt[0] >= PSNR_MATCH_DB else "")
            res.fail("picture at %d ms is none of ffmpeg's pictures at %.3f..%.3f s (best %.1f dB)%s"
                     % (t_ms, times[lo], times[hi], best, seen))
        else:
            res.notes.append("ffmpeg's picture at %.3f s, %.1f dB" % (times[i], best))

    # -- transcodes, copies and merges ------------------------------------------------------

    def produce(self, src, res, cmd, out, copy=False):
        """Runs one producing job; returns the output's Probe when it is usable, else None. A
        copy may keep the source's own damage (a truncated last frame): then its output fails
        to decode as the source does."""
        tmo = self.job_timeout(src)
        rc, _, err = run(cmd, tmo)
        exists = os.path.exists(out) and os.path.getsize(out) > 0
        if rc is None or rc < 0:
            res.fail(describe_exit(rc, err, tmo))
            return None
        clean, problem, frames, _ = decode(out, tmo) if exists else (False, "no output file", 0, None)
        if rc == 0 and not clean and copy and not src.clean and same_problem(problem, src.problem):
            res.notes.append("keeps the source's damage: %s" % problem)
            clean = True
        if rc == 0 and not clean:
            res.fail("completed but output %s%s" % (
                "missing" if not exists else "does not decode clean: " + problem,
                "" if src.clean or not exists else " (nor does the source)"))
            return None
        if rc != 0:
            if clean:
                res.fail("%s, yet it left a clean output" % describe_exit(rc, err, tmo))
            else:
                res.fail(describe_exit(rc, err, tmo))
                res.refused = rc == 1
            return None
        probe = Probe(out, tmo)
        if not probe.ok:
            res.fail("output unreadable by ffprobe: %s" % probe.error)
            return None
        probe.frames = frames
        return probe

    def check_streams(self, src, out, res, want_video=True):
        for kind in ("video", "audio"):
            have_src = src.probe.best(kind) is not None and (kind == "audio" or want_video)
            have_out = out.best(kind) is not None
            if have_src and not have_out:
                res.fail("output has no %s stream" % kind)
            elif have_out and not have_src:
                res.fail("output has a %s stream the source lacks" % kind)

    def check_durations(self, src, out, res, expect, slack=1.0, encoded=False, alt=None):
        """expect(kind) -> expected seconds of that stream of the output, or None. An audio
        encoder adds its priming and pads its last frame: up to three of its frames more.
        alt(kind): another length a copy may have, that of `ffmpeg -c copy` (Matroska keeps no
        duration of the last picture where it differs from the others')."""
        for kind in ("video", "audio"):
            so, oo = src.probe.best(kind), out.best(kind)
            if not so or not oo or oo.duration is None:
                continue
            want = expect(kind)
            if want is None:
                continue
            tol = slack * max(so.frame(), oo.frame()) + 0.002
            if encoded and kind == "audio":
                tol = so.frame() + 3 * oo.frame() + 0.002
            other = alt(kind) if alt else None
            if other is not None and abs(oo.duration - other) <= tol:
                continue
            if abs(oo.duration - want) > tol:
                res.fail("%s lasts %.3f s, want %.3f s" % (kind, oo.duration, want))

    def check_start(self, src, out, res, *wanted, primed=False):
        """Audio minus video start of the output must be one of wanted, within a frame. An
        encoded output's audio may start one of its frames earlier: the encoder's priming (AAC's
        1024 samples), which Matroska keeps on the timeline as ffmpeg writes it too."""
        off = out.av_offset()
        wanted = [w for w in wanted if w is not None]
        if off is None or not wanted:
            return
        tol = max(src.frame("video"), src.frame("audio"), out.best("video").frame(),
                  out.best("audio").frame()) + 0.002
        early = out.best("audio").frame() if primed else 0.0
        if all(not w - tol - early <= off <= w + tol for w in wanted):
            res.fail("audio starts %+.3f s from video, want %s s"
                     % (off, " or ".join("%+.3f" % w for w in wanted)))

    def transcode(self, src, res, ext, clip=None, copy=False):
        out = self.out_path(ext)
        cmd = [self.tessara, "transcode", src.path, out]
        if clip:
            cmd += ["--clip", "%dms" % clip[0], "%dms" % clip[1]]
        if copy:
            cmd += ["--mode", "copy"]
        o = self.produce(src, res, cmd, out, copy=copy)
        if not o:
            return
        self.check_streams(src, o, res)
        v = src.probe.best("video")
        if clip:
            length = (clip[1] - clip[0]) / 1000.0
            if copy:
                self.check_copy_clip(src, o, res, clip)
                lead = clip[0] / 1000.0 - src.key_before(clip[0] / 1000.0)
                self.check_start(src, o, res, 0.0, lead)
                return
            else:
                self.check_durations(src, o, res, lambda kind: length, encoded=True,
                                     alt=lambda kind: src.content_between(kind, clip[0] / 1000.0,
                                                                          clip[1] / 1000.0))
                if v and o.best("video"):
                    want = src.frames_between(clip[0] / 1000.0, clip[1] / 1000.0)
                    cfr = int(round(length * v.rates[0])) if v.rates else want
                    if o.frames not in (want, cfr):
                        res.fail("%d video frames, the clip has %d" % (o.frames, want))
            self.check_start(src, o, res, 0.0, primed=True)
            return
        shown = src.probe.shown_av_offset()
        # AVI has no start time per stream: a video that starts after the audio begins at 0
        # too, its first picture held until the second's time (ffmpeg writes it so as well)
        held = ext == "avi" and not copy and shown is not None and shown < 0
        alt = (lambda kind: src.copied_span(kind, self)) if copy else None
        if held:
            alt = lambda kind: src.probe.best(kind).shown_span - (shown if kind == "video" else 0)
        self.check_durations(src, o, res, lambda kind: src.probe.best(kind).duration if copy
                             else src.probe.best(kind).shown_span, encoded=not copy, alt=alt)
        if copy:
            for kind in ("video", "audio"):
                so, oo = src.probe.best(kind), o.best(kind)
                if so and oo and oo.packets not in src.copy_packets(kind, self):
                    res.fail("%d %s packets, source %d" % (oo.packets, kind, so.packets))
        elif v and o.best("video") and o.frames not in (src.frames, v.cfr_frames()):
            cfr = v.cfr_frames()
            res.fail("%d video frames, source %d%s" % (o.frames, src.frames,
                     " (%d at its nominal rate)" % cfr if cfr not in (None, src.frames) else ""))
        self.check_start(src, o, res, src.probe.av_offset() if copy else shown,
                         0.0 if ext == "avi" and not copy else None, primed=not copy)

    def check_copy_clip(self, src, o, res, clip):
        """A copied clip starts at the key frame at or before its start and ends at its end."""
        start, end = clip[0] / 1000.0, clip[1] / 1000.0
        v = src.probe.best("video")
        lead = 0.0
        if v:
            key = src.key_before(start)
            lead = start - key
        for kind in ("video", "audio"):
            so, oo = src.probe.best(kind), o.best(kind)
            if not so or not oo or oo.duration is None:
                continue
            tol = max(so.frame(), oo.frame()) + 0.002
            lo, hi = (end - start) - tol, (end - start) + lead + tol
            if kind == "video":
                # a copy ends where decoding reaches the end (as ffmpeg's does): the reference
                # picture decoded before it may be shown up to the stream's reorder delay after
                hi += min(so.reorder, 1.0)
            if kind == "audio" and v:
                lo -= lead   # audio may start at the clip start or at the key frame
            # packets before 0 are the pre-roll a decoder needs and drops (Opus)
            lasts = oo.end - max(oo.first, 0.0) if oo.first < 0 else oo.duration
            if not lo <= lasts <= hi:
                res.fail("%s lasts %.3f s, want %.3f..%.3f s" % (kind, lasts, max(0, lo + tol),
                                                                 hi - tol))
        if v and o.best("video"):
            base = src.probe.media_start()
            key = src.key_before(start)
            want = sum(1 for t in v.ts if key - 1e-3 <= t - base < end - 1e-3)
            # a copy ends where decoding reaches the end: the reference pictures decoded before
            # it and shown after it may come on top
            decoded = sum(1 for t in v.decode_ts if key - v.reorder - 1e-3 <= t - base < end - 1e-3)
            got = o.best("video").packets
            if not want - 1 <= got <= max(want, decoded) + 1:
                res.fail("%d video packets, the source has %d from the key frame to the end" % (got, want))

    def merge(self, src, res, flac):
        out = self.out_path("flac" if flac else "mkv")
        o = self.produce(src, res, [self.tessara, "merge", out, src.path, src.path], out, copy=not flac)
        if not o:
            return
        if flac:
            if o.best("video"):
                res.fail("FLAC output has a video stream")
            a, so = o.best("audio"), src.probe.best("audio")
            if not a:
                res.fail("output has no audio stream")
            elif a.codec != "flac":
                res.fail("audio codec %s, want flac" % a.codec)
            if a and so and a.duration is not None and so.samples_length is not None:
                tol = 2 * max(so.frame(), a.frame()) + 0.002
                want = 2 * so.samples_length
                if abs(a.duration - want) > tol:
                    res.fail("audio lasts %.3f s, want twice the source's decoded %.3f s"
                             % (a.duration, so.samples_length))
            return
        self.check_streams(src, o, res)
        self.check_durations(src, o, res, lambda kind: merged_length(src.probe, kind), slack=2.0,
                             alt=lambda kind: merged_length(src.probe, kind, src.copied_span(kind, self)))
        for kind in ("video", "audio"):
            so, oo = src.probe.best(kind), o.best(kind)
            if so and oo and oo.packets not in [2 * n for n in src.copy_packets(kind, self)]:
                res.fail("%d %s packets, want twice the source's %d" % (oo.packets, kind, so.packets))
        self.check_start(src, o, res, src.probe.av_offset())


def merged_length(probe, kind, copied=None):
    """What the stream of a merge of the source with itself lasts: the second copy starts where
    the first one's longest stream ends, so the stream spans the source's whole length plus its
    own span (or copied, that span as a copy keeps it). None where the span is unknown (a raw
    stream whose packets carry no times)."""
    kept = [s for s in (probe.best("video"), probe.best("audio")) if s and s.first is not None]
    s = probe.best(kind)
    if s not in kept:
        return None
    own = s.duration if copied is None else copied
    return max(t.end for t in kept) - min(t.first for t in kept) + own


def declared_only(probe, kind, rec):
    """True when the file declares a stream of this kind without one packet of it (an MP4
    initialisation segment, its samples in other files) and the record reports that stream
    with no duration: the record tells the declared stream, as FFmpeg lists it."""
    empty = any(s.kind == kind and not s.attached and not s.packets for s in probe.streams)
    return empty and probe.best(kind) is None and rec.get("duration", 0) == 0


def picture_rates(stream):
    """The rates a reader may give: those ffprobe states and, where one of them is a clock's
    that the packets' times put far apart, the average those times measure."""
    rates = list(stream.rates)
    measured = stream.measured_rate()
    if measured and any(r > CLOCK_RATE and measured < r / 2 for r in stream.rates):
        rates.append(measured)
    return rates


HEADER_SLACK_S = 1.0      # a stated duration stands within this (or a tenth of it) of where
HEADER_SLACK_PART = 0.1   # the packets end; beyond, the packets tell the file's length


def reference_duration(stated, estimated, decoded, packets_end=None):
    """(seconds, where from): ffprobe's duration, unless it is guessed from the bit rate (then
    the decoded length), or the best video and audio packets end further from it than the
    slack (a header written for a shorter recording, a file cut short) and the decoded length
    agrees with them: then where the packets end, as the library takes it."""
    def far(a, b):
        return abs(a - b) > max(HEADER_SLACK_S, HEADER_SLACK_PART * b)
    if stated is not None and not estimated:
        if (decoded is not None and packets_end is not None and far(packets_end, stated)
                and not far(decoded, packets_end)):
            return packets_end, "packets' end"
        return stated, "ffprobe"
    if decoded is not None:
        return decoded, "decoded length"
    return stated, "ffprobe"


def decoded_length(probe, frames, out_seconds):
    """The decoded length: where ffmpeg's output ends, counted from the container's start. A
    raw video stream states no start and its packets no times; ffmpeg makes the pictures'
    times up and may place the first one a frame late, so there the pictures at the stream's
    rate tell the length."""
    v = probe.best("video")
    if (out_seconds is not None and frames and v and v.first is None and probe.start is None
            and v.rates):
        return frames / v.rates[0]
    return out_seconds


class Source:
    """One input file and what ffmpeg knows of it, gathered once for all of its jobs."""

    def __init__(self, path, rel, timeout):
        self.path, self.rel = path, rel
        self.probe = Probe(path, timeout, decoded_audio=True)
        self.frames = 0
        self.decoded = None
        self.clean = False
        self.problem = ""
        self.estimated = False
        self.lock = threading.Lock()
        self._pictures = None
        self._copied = None
        if self.probe.ok:
            self.estimated = estimated_duration(path, timeout)
            self.clean, self.problem, self.frames, self.decoded = decode(path, timeout)
            self.decoded = decoded_length(self.probe, self.frames, self.decoded)

    def frame(self, kind=None):
        s = None
        if kind:
            s = self.probe.best(kind)
        else:
            s = self.probe.best("video") or self.probe.best("audio")
        return s.frame() if s else 0.0

    def reference_duration(self):
        """The duration a reader should report and where it comes from."""
        best = [self.probe.best(kind) for kind in ("video", "audio")]
        ends = [st.end for st in best if st is not None and st.end is not None]
        packets_end = max(ends) - self.probe.media_start() if ends else None
        return reference_duration(self.probe.duration, self.estimated, self.decoded, packets_end)

    def length(self):
        d, _ = self.reference_duration()
        return d or 0.0

    def key_before(self, t):
        v = self.probe.best("video")
        base = self.probe.media_start()
        keys = [k - base for k in v.keys if k - base <= t + 1e-3] if v else []
        return max(keys) if keys else 0.0

    def content_between(self, kind, start, end):
        """Seconds of the stream's packets in [start, end) from the media start: less than the
        clip where the source has a gap in it (an ASF whose audio stops inside the clip)."""
        s = self.probe.best(kind)
        base = self.probe.media_start()
        inside = [t - base for t in (s.ts if s else []) if start - 1e-3 <= t - base < end - 1e-3]
        if not inside:
            return None
        return min(end, max(inside) + s.frame()) - max(start, min(inside))

    def frames_between(self, start, end):
        """Decoded pictures whose time (from the media start) falls in [start, end)."""
        w, h = self.snapshot_size()
        return sum(1 for t, _ in self.pictures(w, h, 600) if start - 1e-3 <= t < end - 1e-3)

    def snapshot_size(self):
        v = self.probe.best("video")
        w = max(2, min(SNAP_WIDTH, v.width) & ~1)
        h = max(2, int(round(w * v.height / max(v.width, 1) / 2.0)) * 2)
        return w, h

    def ffmpeg_copy(self, sweep):
        """`ffmpeg -c copy` of the source to Matroska: its Probe, or None where ffmpeg fails."""
        with self.lock:
            if self._copied is None:
                out = sweep.out_path("mkv")
                rc, _, _ = run(["ffmpeg", "-nostdin", "-v", "error", "-i", self.path, "-map", "0:V:0?",
                                "-map", "0:a:0?", "-c", "copy", out], sweep.job_timeout(self))
                self._copied = Probe(out, sweep.job_timeout(self)) if rc == 0 else False
            return self._copied if self._copied and self._copied.ok else None

    def copy_packets(self, kind, sweep):
        """Packet counts a copy may have: the source's, or what `ffmpeg -c copy` keeps (its
        demuxer drops some packets, for one the end-trim packet of Ogg Vorbis)."""
        copied = self.ffmpeg_copy(sweep)
        counts = [self.probe.best(kind).packets]
        ref = copied.best(kind) if copied else None
        if ref:
            counts.append(ref.packets)
        return counts

    def copied_span(self, kind, sweep):
        """The span of the stream in `ffmpeg -c copy`'s output, or None."""
        copied = self.ffmpeg_copy(sweep)
        ref = copied.best(kind) if copied else None
        return ref.duration if ref else None

    def pictures(self, w, h, timeout):
        with self.lock:
            if self._pictures is None:
                self._pictures = grey_pictures(self.path, w, h, timeout, self.probe.media_start())
            return self._pictures

    def jobs(self):
        """(name, callable(sweep, result)) of every job that applies to this file."""
        jobs = [("info", lambda s, r: s.info(self, r))]
        p = self.probe
        if not p.ok:
            return jobs
        v, a = p.best("video"), p.best("audio")
        if not v and not a:
            return jobs
        if v:
            fracs = SNAP_FRACTIONS if self.length() > 0 else (0,)
            for fast in (False, True):
                for pc in fracs:
                    name = "snapshot-%s-%d" % ("fast" if fast else "accurate", pc)
                    jobs.append((name, lambda s, r, f=fast, q=pc: s.snapshot(self, r, f, q)))
        for ext in TRANSCODE_EXTS:
            jobs.append(("transcode-" + ext, lambda s, r, e=ext: s.transcode(self, r, e)))
        clip = self.clip()
        if clip:
            jobs.append(("clip-mkv", lambda s, r: s.transcode(self, r, "mkv", clip=clip)))
        jobs.append(("copy-mkv", lambda s, r: s.transcode(self, r, "mkv", copy=True)))
        if clip:
            jobs.append(("copy-clip-mkv", lambda s, r: s.transcode(self, r, "mkv", clip=clip, copy=True)))
        jobs.append(("merge-copy", lambda s, r: s.merge(self, r, flac=False)))
        if a:
            jobs.append(("merge-flac", lambda s, r: s.merge(self, r, flac=True)))
        return jobs

    def clip(self):
        d = self.length()
        if d >= CLIP_MS[1] / 1000.0 + 0.5:
            return CLIP_MS
        if d >= 1.0:
            return (int(d * 250), int(d * 750))
        return None


# ---------------------------------------------------------------------------------------------

def media_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not name.startswith("."):
                yield path, os.path.relpath(path, root)


def ffmpeg_version():
    """The X.Y version of the ffmpeg on PATH; None when it does not say."""
    rc, out, _ = run(["ffmpeg", "-hide_banner", "-version"], 30)
    m = re.search(r"version n?(\d+)\.(\d+)", out.decode("utf-8", "replace")) if rc == 0 else None
    return "%s.%s" % m.groups() if m else None


def default_build_dir():
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("dir")
    ap.add_argument("--tessara", default=os.path.join(default_build_dir(), "tessara"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--expected", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "expected.tsv"))
    ap.add_argument("--ffmpeg-version", default=None,
                    help="X.Y: the expected rows to apply (default: what ffmpeg -version says)")
    ap.add_argument("--timeout", type=int, default=120, help="seconds per job at least")
    ap.add_argument("--work", default=None, help="parent of the temporary work folder")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--only", default=None, help="a file of paths (relative to DIR) to sweep")
    args = ap.parse_args(argv)
    args.tessara = os.path.abspath(args.tessara)
    if not os.access(args.tessara, os.X_OK):
        print("no tessara command at %s" % args.tessara, file=sys.stderr)
        return 2
    if not os.path.isdir(args.dir):
        print("no folder %s" % args.dir, file=sys.stderr)
        return 2
    version = args.ffmpeg_version or ffmpeg_version()
    print("ffmpeg %s" % (version or "of unknown version"), flush=True)
    expected = Expected(args.expected, version)
    files = list(media_files(args.dir))
    if args.only:
        with open(args.only, encoding="utf-8") as f:
            wanted = {ln.strip() for ln in f if ln.strip() and not ln.startswith("#")}
        files = [(p, r) for p, r in files if r in wanted]
    parent = args.work or default_build_dir()
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="sweep-", dir=parent)
    try:
        return sweep(args, expected, files, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def sweep(args, expected, files, work):
    sw = Sweep(args, work)
    jobs = max(1, args.jobs)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        sources = list(pool.map(lambda f: Source(f[0], f[1], args.timeout), files))
        tasks = [(src, name, fn) for src in sources for name, fn in src.jobs()]

        def one(task):
            src, name, fn = task
            res = Result(src.rel, name)
            began = time.monotonic()
            try:
                fn(sw, res)
            except Exception as exc:  # a fault of the sweep itself is a finding too
                res.fail("sweep error: %r" % exc)
            res.seconds = time.monotonic() - began
            return res

        passed = failed = 0
        known = []
        for res in pool.map(one, tasks):
            status, text = verdict(res, expected)
            print("%-7s %s  %s  %s [%.1f s]" % (status, res.rel, res.job, text, res.seconds), flush=True)
            if status == "known":
                known.append("%s %s" % (res.rel, res.job))
            elif status == "FAIL":
                failed += 1
            else:
                passed += 1
    for line in summary(passed, failed, known):
        print(line)
    sys.stdout.flush()
    return 1 if failed else 0


def verdict(res, expected):
    """(status, text) of one row: pass, refused and known count as not failed."""
    kind, reason = expected.find(res.rel, res.job)
    problems = "; ".join(res.problems)
    if not res.problems and kind == "refusal" and res.agreed:
        return "refused", "as ffmpeg does (expected: %s)" % reason
    if not res.problems:
        text = "; ".join(res.notes)
        if kind:
            text = (text + "; " if text else "") + "expected %s no longer seen: %s" % (kind, reason)
        return "pass", text
    if kind == "refusal" and res.refused:
        return "refused", "%s (expected: %s)" % (problems, reason)
    if kind == "open":
        return "known", "%s (open: %s)" % (problems, reason)
    return "FAIL", problems


def summary(passed, failed, known):
    """The closing lines; the last one, alone, is "N passed, M failed"."""
    lines = []
    if known:
        lines.append("%d known open faults, counted neither way: %s" % (len(known), ", ".join(known)))
    lines.append("%d passed, %d failed" % (passed, failed))
    return lines


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
