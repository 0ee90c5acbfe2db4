#!/usr/bin/env python3
"""Checks of the sweep's own judgement: expected-differences matching, row verdicts, the
closing line, stream spans and the picture comparison. No media and no tessara needed."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sweep  # noqa: E402


def result(rel="a/f.avi", job="copy-mkv", problems=(), refused=False, agreed=False):
    r = sweep.Result(rel, job)
    r.problems = list(problems)
    r.refused, r.agreed = refused, agreed
    return r


class ExpectedTest(unittest.TestCase):
    def setUp(self):
        fd, self.path = tempfile.mkstemp(suffix=".tsv")
        with os.fdopen(fd, "w") as f:
            f.write("kind\tfile\tjob\treason\tcommand\n# comment\n")
            f.write("refusal\ta/*.avi\tcopy-*\tno such codec in Matroska\tffmpeg -i F -c copy O.mkv\n")
            f.write("open\ta/f.avi\ttranscode-mp4\tloses the last frames\n")
        self.expected = sweep.Expected(self.path)

    def tearDown(self):
        os.unlink(self.path)

    def test_verdicts(self):
        cases = [  # (result, status)
            (result(), "pass"),
            (result(problems=["exit 1: x"], refused=True), "refused"),
            # a refusal entry does not cover a job that completed with a broken output
            (result(problems=["completed but output missing"]), "FAIL"),
            (result(job="transcode-mp4", problems=["26 video frames, source 28"]), "known"),
            (result(job="transcode-mkv", problems=["26 video frames, source 28"]), "FAIL"),
            (result(rel="b/f.avi", problems=["exit 1: x"], refused=True), "FAIL"),
            (result(job="info", agreed=True), "pass"),
        ]
        for res, status in cases:
            with self.subTest(rel=res.rel, job=res.job, problems=res.problems):
                self.assertEqual(sweep.verdict(res, self.expected)[0], status)

    def test_a_stale_entry_is_named(self):
        status, text = sweep.verdict(result(job="transcode-mp4"), self.expected)
        self.assertEqual(status, "pass")
        self.assertIn("no longer seen", text)

    def test_malformed_row_is_an_error(self):
        with open(self.path, "a") as f:
            f.write("maybe\tx\ty\tz\n")
        with self.assertRaises(SystemExit):
            sweep.Expected(self.path)


class VersionRowsTest(unittest.TestCase):
    """Rows that name FFmpeg versions apply to those versions only."""

    def expected(self, version, rows):
        fd, path = tempfile.mkstemp(suffix=".tsv")
        with os.fdopen(fd, "w") as f:
            f.write("kind\tfile\tjob\treason\tcommand\tffmpeg\n" + rows)
        try:
            return sweep.Expected(path, version)
        finally:
            os.unlink(path)

    def test_rows_per_version(self):
        rows = ("open\ta/f.mov\tmerge-copy\tpriming\tffprobe F\t9.0\n"
                "open\ta/g.mpv\tsnapshot-*\tseek\t\t7.1 9.0\n"
                "refusal\ta/*.wav\tinfo\tRIFX\tffprobe F\n")
        cases = [  # (version, rel, job, kind found)
            ("9.0", "a/f.mov", "merge-copy", "open"),
            ("7.1", "a/f.mov", "merge-copy", None),
            ("5.1", "a/f.mov", "merge-copy", None),
            ("7.1", "a/g.mpv", "snapshot-fast-10", "open"),
            ("9.0", "a/g.mpv", "snapshot-fast-10", "open"),
            ("5.1", "a/g.mpv", "snapshot-fast-10", None),
            (None, "a/g.mpv", "snapshot-fast-10", None),
            ("5.1", "a/x.wav", "info", "refusal"),
            ("9.0", "a/x.wav", "info", "refusal"),
        ]
        for version, rel, job, kind in cases:
            with self.subTest(version=version, rel=rel, job=job):
                self.assertEqual(self.expected(version, rows).find(rel, job)[0], kind)

    def test_a_malformed_version_is_an_error(self):
        with self.assertRaises(SystemExit):
            self.expected("9.0", "open\ta/f.mov\tmerge-copy\tpriming\t\tnine\n")


class BestStreamTest(unittest.TestCase):
    """The reference stream is the one ffmpeg picks, not simply the first listed."""

    def probe(self, streams):
        p = sweep.Probe.__new__(sweep.Probe)
        p.streams = []
        for n, (packets, disposition, bit_rate) in enumerate(streams):
            s = sweep.Stream({"index": n, "codec_type": "video", "disposition": disposition,
                              "bit_rate": str(bit_rate)})
            for i in range(packets):
                s.add_packet({"pts_time": "%.2f" % (i * 0.2), "duration_time": "0.2"})
            p.streams.append(s)
        return p

    def test_picks(self):
        default = {"default": 1}
        cases = [  # (streams: packets, disposition, bit rate; index picked)
            # AVIF read by FFmpeg 7.1: two still items (colour, alpha), then the sequence track
            ([(1, default, 0), (1, {}, 0), (11, default, 940), (11, default, 940)], 2),
            ([(11, default, 0), (11, {}, 0)], 0),
            ([(11, {}, 0), (11, default, 0)], 1),
            ([(30, default, 1000), (30, default, 2000)], 1),
            ([(30, default, 0), (30, {"default": 1, "attached_pic": 1}, 0)], 0),
            ([(0, default, 0), (3, {}, 0)], 1),
        ]
        for streams, index in cases:
            with self.subTest(streams=streams):
                self.assertEqual(self.probe(streams).best("video").index, index)
class ReferenceDurationTest(unittest.TestCase):
    def test_the_packets_count_where_the_header_disagrees(self):
        cases = [  # (stated, estimated, decoded, packets' end, reference)
            (4.0, False, 4.04, 4.04, (4.0, "ffprobe")),
            (0.5, False, 4.5, 4.52, (4.52, "packets' end")),          # header written short
            (46.665, False, 0.173, 0.17, (0.17, "packets' end")),     # file cut short
            (100.0, False, 95.0, 95.0, (100.0, "ffprobe")),           # within a tenth
            # damaged times that only the decoder sees: the packets end where the header says
            (8.34, False, 102.5, 8.29, (8.34, "ffprobe")),
            (10.0, True, 8.0, 8.0, (8.0, "decoded length")),          # guessed from the bit rate
            (None, False, 3.0, 3.0, (3.0, "decoded length")),
            (2.0, False, None, 2.0, (2.0, "ffprobe")),
        ]
        for stated, estimated, decoded, end, want in cases:
            with self.subTest(stated=stated, estimated=estimated, decoded=decoded, end=end):
                self.assertEqual(sweep.reference_duration(stated, estimated, decoded, end), want)


class PictureRateTest(unittest.TestCase):
    def stream(self, stated, times):
        s = sweep.Stream({"codec_type": "video", "r_frame_rate": stated, "avg_frame_rate": "0/0"})
        s.ts = list(times)
        return s

    def test_a_clock_rate_that_the_packets_do_not_bear_out_admits_their_average(self):
        cases = [  # (stated, packet times, rates a reader may give)
            ("1000/1", [0.0, 1.0], [1000.0, 1.0]),                     # ASF's clock
            ("1000/1", [i / 1000 for i in range(10)], [1000.0]),       # a real 1000 fps
            ("25/1", [0.0, 1.0], [25.0]),                              # no clock
            ("1000/1", [0.5], [1000.0]),                               # one picture tells none
        ]
        for stated, times, want in cases:
            with self.subTest(stated=stated, times=times[:3]):
                got = sweep.picture_rates(self.stream(stated, times))
                self.assertEqual([round(r, 6) for r in got], want)


class SummaryTest(unittest.TestCase):
    def test_last_line_alone(self):
        self.assertEqual(sweep.summary(3, 0, []), ["3 passed, 0 failed"])
        lines = sweep.summary(3, 1, ["a/f.avi transcode-mp4"])
        self.assertEqual(lines[-1], "3 passed, 1 failed")
        self.assertIn("a/f.avi transcode-mp4", lines[0])


class StreamTest(unittest.TestCase):
    def stream(self, packets, **info):
        s = sweep.Stream(dict({"index": 0, "codec_type": "video", "r_frame_rate": "25/1"}, **info))
        for p in packets:
            s.add_packet(p)
        return s

    def test_span_uses_dts_when_pts_is_missing(self):
        # AVI with B-frames: packets carry only dts
        s = self.stream([{"dts_time": "%.2f" % (i * 0.04), "duration_time": "0.04",
                          "flags": "K_" if i == 0 else "__"} for i in range(10)])
        self.assertAlmostEqual(s.duration, 0.40)
        self.assertEqual(s.keys, [0.0])
        self.assertEqual(s.cfr_frames(), 10)
        self.assertAlmostEqual(s.frame(), 0.04)

    def test_no_times_leaves_the_span_unknown(self):
        self.assertIsNone(self.stream([{"pts_time": "N/A", "dts_time": "N/A"}]).duration)

    def test_the_length_of_a_merge_with_itself(self):
        def probe(*streams):
            p = sweep.Probe.__new__(sweep.Probe)
            p.streams = list(streams)
            return p

        def stream(kind, first, count, step):
            s = self.stream([{"pts_time": "%.3f" % (first + i * step), "duration_time": "%.3f" % step}
                             for i in range(count)], codec_type=kind)
            return s

        video = stream("video", 0.0, 100, 0.04)           # 0 .. 4.00 s
        short_audio = stream("audio", 0.0, 90, 0.04)      # 0 .. 3.60 s
        untimed = self.stream([{"pts_time": "N/A", "dts_time": "N/A", "duration_time": "0.04"}])
        cases = [  # (probe, kind, seconds or None)
            (probe(video), "video", 8.0),
            # the second copy's audio starts where the first video ends
            (probe(video, short_audio), "audio", 7.6),
            (probe(video, short_audio), "video", 8.0),
            # raw H.264 or an MPEG-PS without times: the merge check skips the length
            (probe(untimed), "video", None),
        ]
        for p, kind, want in cases:
            with self.subTest(kind=kind, want=want):
                got = sweep.merged_length(p, kind)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want)
        # a last picture of 0.92 s that the copy's Matroska keeps as 0.04 s: the second copy
        # still starts at 4.00 s
        self.assertAlmostEqual(sweep.merged_length(probe(video), "video", copied=3.12), 7.12)


class DecodedAudioTest(unittest.TestCase):
    def test_samples_are_counted_with_the_streams_rate(self):
        # ffprobe 5.1 prints pts_time,nb_samples for a frame (no sample_rate); 7.1 may add it
        cases = [("0.000000,1024\n0.021333,1024\n", 2048 / 48000.0),
                 ("0.000000,1024,48000\n0.021333,1024,48000\n", 2048 / 48000.0),
                 ("0.000000,1000,8000\n", 1000 / 8000.0)]
        saved = sweep.run
        try:
            for text, want in cases:
                with self.subTest(text=text):
                    sweep.run = lambda *a, **k: (0, text.encode(), b"")
                    s = sweep.Stream({"index": 0, "codec_type": "audio", "sample_rate": "48000"})
                    s.add_decoded("a.mkv", 10)
                    self.assertAlmostEqual(s.samples_length, want)
        finally:
            sweep.run = saved


class InfoTest(unittest.TestCase):
    def source(self, packets):
        """An MP4 that declares H.264 320x180 and mono AAC; packets per stream."""
        src = sweep.Source.__new__(sweep.Source)
        src.probe = sweep.Probe.__new__(sweep.Probe)
        src.probe.duration, src.probe.start = None, None
        v = sweep.Stream({"index": 0, "codec_type": "video", "codec_name": "h264", "width": 320,
                          "height": 180, "r_frame_rate": "15360/1"})
        a = sweep.Stream({"index": 1, "codec_type": "audio", "codec_name": "aac",
                          "channels": 1, "sample_rate": "44100"})
        for s in (v, a):
            for i in range(packets):
                s.add_packet({"pts_time": "%.3f" % (i / 30.0), "duration_time": "0.033"})
        src.probe.streams = [v, a]
        src.decoded, src.estimated, src.frames = None, False, packets
        return src

    def test_a_header_without_samples_is_judged_on_its_declared_streams(self):
        rec = {"hasVideo": True, "hasAudio": True, "width": 320, "height": 180, "frameRate": 0,
               "videoCodecName": "h264", "audioCodecName": "aac", "channels": 1,
               "sampleRate": 44100, "duration": 0}
        cases = [(0, []),  # an fMP4 init segment: streams as declared, no rate to compare
                 (3, ["frameRate 0, ffprobe 15360.000"])]
        for packets, problems in cases:
            with self.subTest(packets=packets):
                res = result(job="info")
                sweep.Sweep.compare_info(None, self.source(packets), rec, res)
                self.assertEqual([p for p in res.problems if not p.startswith("duration")],
                                 problems)


class ListedStreamsTest(unittest.TestCase):
    def test_the_streams_ffmpeg_lists_and_tessara_reports(self):
        err = ("Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
               "  Stream #0:0[0x1](eng): Audio: aac (mp4a / 0x6134706D), 96000 Hz, stereo\n"
               "  Stream #0:1: Video: h264, yuv420p, 320x180\n")
        saved = sweep.run
        try:
            sweep.run = lambda *a, **k: (1, b"", err)
            self.assertEqual(sweep.listed_streams("a.mp4", 10), {"audio", "video"})
            sweep.run = lambda *a, **k: (1, b"", "[mov] moov atom not found\n")
            self.assertEqual(sweep.listed_streams("a.mp4", 10), set())
        finally:
            sweep.run = saved
        self.assertEqual(sweep.reported_kinds(b'{"hasVideo": false, "hasAudio": true}'), {"audio"})
        self.assertEqual(sweep.reported_kinds(b'[{"hasVideo": true, "hasAudio": true}]'),
                         {"audio", "video"})
        self.assertIsNone(sweep.reported_kinds(b"{"))


class InfoDurationTest(unittest.TestCase):
    def test_a_raw_streams_length_is_judged_within_a_picture_and_a_millisecond(self):
        # raw MPEG-1 at 30 fps: 162 packets; ffmpeg's progress says 5433 ms
        src = InfoTest.source(None, 3)
        src.probe.streams[0].rates = [30.0]
        src.probe.streams = src.probe.streams[:1]
        src.decoded, src.estimated = 5.4333, True
        for got, fails in [(5399, False), (5433, False), (5360, True)]:
            with self.subTest(got=got):
                res = result(job="info")
                sweep.Sweep.compare_info(None, src, {"hasVideo": True, "width": 320, "height": 180,
                                                     "videoCodecName": "h264", "duration": got}, res)
                self.assertEqual(any(p.startswith("duration") for p in res.problems), fails,
                                 res.problems)


class ShownAudioTest(unittest.TestCase):
    def test_the_decoders_first_sample_starts_what_a_transcode_shows(self):
        # Opus in WebM from -0.3 s, whose pre-roll the decoder drops; video from 0
        p = sweep.Probe.__new__(sweep.Probe)
        v = sweep.Stream({"index": 0, "codec_type": "video", "r_frame_rate": "25/1"})
        a = sweep.Stream({"index": 1, "codec_type": "audio", "sample_rate": "48000"})
        for i in range(100):
            v.add_packet({"pts_time": "%.2f" % (i * 0.04), "duration_time": "0.04"})
        for i in range(215):
            a.add_packet({"pts_time": "%.3f" % (-0.3 + i * 0.02), "duration_time": "0.02"})
        p.streams = [v, a]
        self.assertAlmostEqual(a.duration, 4.3)
        self.assertAlmostEqual(p.av_offset(), -0.3)
        self.assertAlmostEqual(a.shown_span, 4.3)           # nothing decoded yet: the span
        a.decoded_first = 0.0
        self.assertAlmostEqual(a.shown_span, 4.0)
        self.assertAlmostEqual(p.shown_av_offset(), 0.0)
        a.decoded_first = -0.3                               # the decoder keeps it all
        self.assertAlmostEqual(p.shown_av_offset(), -0.3)


class PicturesTest(unittest.TestCase):
    def test_pictures_are_timed_from_the_media_start(self):
        # MPEG-TS whose audio starts 0.5 s before the video: ffmpeg's showinfo times the
        # pictures from 0, Matroska's from the media start (0.5)
        # an AVI of packed B-frames: packets carry only dts from 0, ffmpeg's first picture 0.04
        cases = [("mpegts", [0.0, 0.04], [0.5, 0.54]), ("matroska,webm", [0.5, 0.54], [0.5, 0.54]),
                 ("avi", [0.54, 0.58], [0.54, 0.58])]
        saved = sweep.grey_pictures
        try:
            for fmt, shown, want in cases:
                with self.subTest(fmt=fmt):
                    sweep.grey_pictures = lambda *a: [(t, b"") for t in shown]
                    p = sweep.Probe.__new__(sweep.Probe)
                    v = sweep.Stream({"index": 0, "codec_type": "video", "r_frame_rate": "25/1"})
                    a = sweep.Stream({"index": 1, "codec_type": "audio", "sample_rate": "48000"})
                    v.add_packet({"pts_time": "10.5", "duration_time": "0.04"})
                    a.add_packet({"pts_time": "10.0", "duration_time": "0.02"})
                    p.streams, p.start, p.format = [v, a], 10.0, fmt
                    src = sweep.Source.__new__(sweep.Source)
                    src.probe, src._pictures, src.path = p, None, "f.ts"
                    src.lock = __import__("threading").Lock()
                    got = [t for t, _ in src.pictures(2, 2, 10)]
                    for g, w in zip(got, want):
                        self.assertAlmostEqual(g, w)
        finally:
            sweep.grey_pictures = saved


class ClipContentTest(unittest.TestCase):
    def test_a_clip_holds_what_the_source_has_in_its_range(self):
        p = sweep.Probe.__new__(sweep.Probe)
        a = sweep.Stream({"index": 1, "codec_type": "audio", "sample_rate": "48000"})
        for i in range(200):                      # 0 .. 4 s with a gap from 2.74 to 3.80 s
            t = i * 0.02
            if not 2.74 <= t < 3.80:
                a.add_packet({"pts_time": "%.2f" % t, "duration_time": "0.02"})
        p.streams, p.start = [a], 0.0
        src = sweep.Source.__new__(sweep.Source)
        src.probe = p
        self.assertAlmostEqual(src.content_between("audio", 1.0, 3.0), 1.74)
        self.assertAlmostEqual(src.content_between("audio", 0.0, 2.0), 2.0)
        self.assertIsNone(src.content_between("audio", 2.8, 3.7))
        self.assertIsNone(src.content_between("video", 1.0, 3.0))


class CopyClipTest(unittest.TestCase):
    def test_a_copied_clips_pre_roll_before_0_is_not_its_length(self):
        def probe(first, count):
            p = sweep.Probe.__new__(sweep.Probe)
            a = sweep.Stream({"index": 0, "codec_type": "audio", "sample_rate": "48000"})
            for i in range(count):
                a.add_packet({"pts_time": "%.3f" % (first + i * 0.02), "duration_time": "0.02"})
            p.streams, p.start = [a], 0.0
            return p
        src = sweep.Source.__new__(sweep.Source)
        src.probe = probe(0.0, 500)
        for out, fails in [(probe(-0.3, 115), False),   # Opus pre-roll from -0.3 s, then 2 s
                           (probe(0.0, 115), True),     # 2.3 s of audio from 0
                           (probe(0.0, 100), False)]:
            with self.subTest(first=out.streams[0].first, packets=out.streams[0].packets):
                res = result(job="copy-clip-mkv")
                sweep.Sweep.check_copy_clip(None, src, out, res, (1000, 3000))
                self.assertEqual(bool(res.problems), fails, res.problems)


class DecodeCheckTest(unittest.TestCase):
    def test_only_the_null_muxers_rounded_dts_is_set_aside(self):
        dts = "[null @ 0x55] Application provided invalid, non monotonically increasing dts to muxer in stream 0: 3 >= 3"
        cases = [(dts + "\n", True),
                 (dts + "\n    Last message repeated 2 times\n", True),
                 ("", False),
                 (dts + "\nError while decoding stream #0:1: Invalid data found\n", False),
                 ("[matroska @ 0x55] non monotonically increasing dts\n", False)]
        for err, want in cases:
            with self.subTest(err=err):
                self.assertEqual(sweep.only_null_muxer_dts(err), want)


    def test_a_copy_may_keep_the_sources_own_damage(self):
        ac3 = "Error while decoding stream #0:1: Invalid data found when processing input"
        dts = "[null @ 0x55fe] Application provided invalid, non monotonically increasing dts to muxer in stream 0: 4 >= 4"
        cases = [(ac3, ac3, True),
                 (dts, dts.replace("0x55fe", "0x5617"), True),
                 (dts, ac3, False),
                 ("", "", False)]
        for out, source, same in cases:
            with self.subTest(out=out, source=source):
                self.assertEqual(sweep.same_problem(out, source), same)


class StartTest(unittest.TestCase):
    def output(self, audio_first, video_first=0.0):
        p = sweep.Probe.__new__(sweep.Probe)
        v = sweep.Stream({"index": 0, "codec_type": "video", "r_frame_rate": "25/1"})
        a = sweep.Stream({"index": 1, "codec_type": "audio", "sample_rate": "22050"})
        for i in range(10):
            v.add_packet({"pts_time": "%.4f" % (video_first + i * 0.04), "duration_time": "0.04"})
            a.add_packet({"pts_time": "%.4f" % (audio_first + i * 0.0464), "duration_time": "0.0464"})
        p.streams = [v, a]
        return p

    def test_an_encoded_output_may_start_its_audio_one_frame_early(self):
        src = sweep.Source.__new__(sweep.Source)
        src.probe = self.output(-0.119)
        cases = [  # (audio start of the output, primed, fails)
            (-0.120, False, False),
            (-0.171, True, False),    # AAC priming at 22.05 kHz: 46 ms
            (-0.171, False, True),
            (-0.260, True, True),
            (-0.060, True, True),     # late audio gets no allowance
        ]
        for first, primed, fails in cases:
            with self.subTest(first=first, primed=primed):
                res = result()
                sweep.Sweep.check_start(None, src, self.output(first), res, -0.119, primed=primed)
                self.assertEqual(bool(res.problems), fails, res.problems)


class PicturesTest(unittest.TestCase):
    def test_times_count_from_the_container_start(self):
        # an MPEG-TS whose audio starts 0.119 s before its first picture, read with -copyts
        log = ("[Parsed_showinfo_0] n:   0 pts:  900000 pts_time:10       pos: 1\n"
               "[Parsed_showinfo_0] n:   1 pts:  903750 pts_time:10.0417  pos: 2\n")
        got = sweep.paired_pictures(log, b"ab", 1, start=9.881)
        self.assertEqual([p for _, p in got], [b"a", b"b"])
        self.assertEqual([round(t, 4) for t, _ in got], [0.119, 0.1607])
        # a picture without a time sits at the start; a partial picture is left out
        got = sweep.paired_pictures(" pts_time:N/A x", b"abc", 2)
        self.assertEqual(got, [(0.0, b"ab")])


class DecodedLengthTest(unittest.TestCase):
    def probe(self, start, packet_times, stated_rate="1199/50"):
        p = sweep.Probe.__new__(sweep.Probe)
        p.start = start
        s = sweep.Stream({"index": 0, "codec_type": "video", "r_frame_rate": stated_rate})
        for t in packet_times:
            s.add_packet({"pts_time": t, "duration_time": "0.041701"})
        p.streams = [s]
        return p

    def test_a_raw_stream_lasts_its_pictures(self):
        cases = [  # (container start, packet times, frames, ffmpeg's end, length)
            (None, ["N/A"], 1, 0.083403, 1 / (1199 / 50)),     # one picture, placed a frame late
            (None, ["N/A"] * 100, 100, 4.04, 100 / (1199 / 50)),
            (0.0, ["0.0", "0.041701"], 2, 0.083403, 0.083403),  # times of its own: ffmpeg's end
            (None, ["0.0", "0.041701"], 2, 0.083403, 0.083403),
            (None, ["N/A"], 1, None, None),
        ]
        for start, times, frames, end, want in cases:
            with self.subTest(start=start, packets=len(times), end=end):
                got = sweep.decoded_length(self.probe(start, times), frames, end)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want, places=6)


class DeclaredStreamTest(unittest.TestCase):
    def test_a_stream_without_packets_may_be_reported_only_without_a_duration(self):
        p = sweep.Probe.__new__(sweep.Probe)
        p.streams = [sweep.Stream({"index": 0, "codec_type": "video"})]
        self.assertTrue(sweep.declared_only(p, "video", {"hasVideo": True, "duration": 0}))
        self.assertFalse(sweep.declared_only(p, "video", {"hasVideo": True, "duration": 40}))
        self.assertFalse(sweep.declared_only(p, "audio", {"hasAudio": True, "duration": 0}))
        p.streams[0].add_packet({"pts_time": "0.0"})
        self.assertTrue(p.best("video") is not None)
        self.assertFalse(sweep.declared_only(p, "video", {"hasVideo": True, "duration": 0}))


class UnreadTest(unittest.TestCase):
    def test_a_decoder_that_does_not_open_is_told_from_an_unreadable_file(self):
        cases = [  # (ffprobe -v warning's messages, only a decoder failed)
            ("[aac @ 0x1] Audio object type SBR+21 is not implemented.\n"
             "Could not open codec for input stream 0\n", True),
            ("x.mp4: Invalid data found when processing input\n", False),
            ("[mov] moov atom not found\n", False),
        ]
        for err, want in cases:
            with self.subTest(err=err[:30]):
                self.assertEqual(sweep.names_unopened_decoder(err), want)


class PsnrTest(unittest.TestCase):
    def test_values(self):
        a = bytes(range(256)) * 4
        self.assertEqual(sweep.psnr(a, a), 99.0)
        b = bytes((x + 16) % 256 for x in a)
        self.assertLess(sweep.psnr(a, b), sweep.PSNR_NEAR_DB)
        c = bytes(min(255, x + 2) for x in a)
        self.assertGreater(sweep.psnr(a, c), sweep.PSNR_MATCH_DB)
        self.assertEqual(sweep.psnr(a, a[:-1]), 0.0)


if __name__ == "__main__":
    unittest.main()
