"""brevlo against a real PipeWire session: which apps it hears, at what level, in which format, and
that it leaves nothing behind. Run inside `scripts/pw-session run --` (one session for the file)."""

import os
import signal
import subprocess
import time
import unittest

import pwharness as h


class NothingLeftBehind:
    """After every run: no capture node, no link into it, no routing key in the metadata."""

    def assert_nothing_left(self):
        self.assertTrue(h.wait_until(lambda: not h.brevlo_nodes(), 2.0), "a brevlo node is still in the graph")
        self.assertEqual(h.target_keys(), [])


class PlayingAppsTest(unittest.TestCase, NothingLeftBehind):
    """Two apps play all along: A (pw-play, native, 440 Hz) and B (paplay, Pulse, 1000 Hz)."""

    @classmethod
    def setUpClass(cls):
        cls.a = h.Player(h.stereo_tone(440), "pw-play").wait_playing()
        cls.b = h.Player(h.stereo_tone(1000), "paplay").wait_playing()

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()

    def capture(self, *args, seconds=1.6):
        run = h.Run(*args)
        run.wait_stream_start()
        time.sleep(seconds)
        # Unmuted taps never take an app off its sink.
        self.assertTrue(h.linked_to_sink(self.a.pid) and h.linked_to_sink(self.b.pid))
        self.assertEqual(run.stop(signal.SIGINT), 0, run.stderr())
        self.assert_nothing_left()
        return run

    def test_process_selection(self):
        a, b = str(self.a.pid), str(self.b.pid)
        cases = [
            ("include the native app", ["--include-processes", a], {440: True, 1000: False}),
            ("include the Pulse app", ["--include-processes", b], {440: False, 1000: True}),
            ("exclude the native app", ["--exclude-processes", a], {440: False, 1000: True}),
            ("include both", ["--include-processes", a, b], {440: True, 1000: True}),
            ("all", [], {440: True, 1000: True}),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                run = self.capture("--stereo", *args)
                left, right = h.channels(run.output(), 2)
                for freq, present in expected.items():
                    for side, samples in (("left", left), ("right", right)):
                        level = h.goertzel(h.window(samples, h.RATE, 0.5, 0.8), freq, h.RATE)
                        if present:
                            self.assertAlmostEqual(level, 0.5, delta=0.03, msg=f"{freq} Hz {side}")
                        else:
                            self.assertLess(level, 0.01, f"{freq} Hz {side}")

    def test_mono_keeps_the_level_of_centred_content(self):
        run = self.capture("--include-processes", str(self.a.pid))
        meta = run.metadata()
        self.assertEqual((meta["channels_per_frame"], meta["encoding"]), (1, "pcm_f32le"))
        (mono,) = h.channels(run.output(), 1)
        # (L+R)/2: not 0.707 (a power-preserving mix) and not 1.0 (both sides summed).
        self.assertAlmostEqual(h.goertzel(h.window(mono, h.RATE, 0.5, 0.8), 440, h.RATE), 0.5, delta=0.03)

    def test_conversion_to_16_khz(self):
        run = self.capture("--sample-rate", "16000", "--include-processes", str(self.a.pid))
        meta = run.metadata()
        self.assertEqual((meta["sample_rate"], meta["channels_per_frame"], meta["encoding"]),
                         (16000, 1, "pcm_s16le"))
        (mono,) = h.channels(run.output(), 1, "pcm_s16le")
        self.assertAlmostEqual(h.goertzel(h.window(mono, 16000, 0.5, 0.8), 440, 16000), 0.5, delta=0.03)
        self.assertLess(h.goertzel(h.window(mono, 16000, 0.5, 0.8), 1000, 16000), 0.01)

    def test_a_stalled_reader_loses_whole_frames_and_is_told(self):
        run = h.Run("--stereo", "--include-processes", str(self.a.pid), stdout_pipe=True)
        run.wait_stream_start()
        # More than the few seconds that brevlo can hold while its stdout is blocked.
        time.sleep(7.5)
        self.assertTrue(h.linked_to_sink(self.a.pid) and self.a.proc.poll() is None)
        data = b""
        while len(data) < h.RATE * 8 * 8:
            data += run.proc.stdout.read(h.RATE * 8)
        self.assertEqual(run.stop(), 0)
        run.proc.stdout.close()
        # Told as it happens, then at most once a second while it lasts: the lines add up.
        drops = [line for line in run.lines() if line.get("message_type") == "error" and
                 line.get("data", {}).get("message") == "Audio dropped: the capture ring was full"]
        self.assertTrue(drops, run.stderr())
        self.assertGreater(sum(int(line["data"]["context"]["frames_lost"]) for line in drops), h.RATE // 2)
        # The app plays the same tone on both sides (but for sox's dither): a shift by one sample
        # would part them by up to 0.03.
        left, right = h.channels(data, 2)
        self.assertLess(max(abs(l - r) for l, r in zip(left, right)), 0.002)
        self.assertAlmostEqual(h.goertzel(h.window(left, h.RATE, 7.0, 0.8), 440, h.RATE), 0.5, delta=0.03)
        self.assert_nothing_left()

    def test_pids_without_a_client_fail_the_run(self):
        idle = subprocess.Popen(["sleep", "30"])
        try:
            cases = [
                ("a process that plays nothing", [idle.pid], [idle.pid]),
                ("a PID that does not exist, beside a player", [self.a.pid, 999999], [999999]),
            ]
            for name, pids, failing in cases:
                with self.subTest(name):
                    run = h.Run("--include-processes", *map(str, pids))
                    self.assertEqual(run.wait(), 1)
                    self.assertLess(time.monotonic() - run.started, 1.5)
                    line = run.find("error", "Failed to translate process IDs to audio objects")
                    self.assertIsNotNone(line, run.stderr())
                    self.assertEqual(line["data"]["context"]["failed_pids"], ", ".join(map(str, failing)))
                    self.assertTrue(run.stderr().rstrip().splitlines()[-1].startswith("Error: "))
                    self.assertIsNone(run.find("stream_start"))
                    self.assert_nothing_left()
        finally:
            idle.kill()
            idle.wait()


class LaterAppsTest(unittest.TestCase, NothingLeftBehind):

    def test_apps_that_start_after_the_tap_are_tapped(self):
        run = h.Run("--stereo")
        started = run.wait_stream_start()
        native = h.Player(h.stereo_tone(660), "pw-play")
        pulse = h.Player(h.stereo_tone(880), "paplay")
        try:
            native.wait_playing()
            pulse.wait_playing()
            joined = time.monotonic() - run.started
            time.sleep(1.2)
            self.assertEqual(run.stop(), 0, run.stderr())
        finally:
            native.stop()
            pulse.stop()
        self.assert_nothing_left()
        left, right = h.channels(run.output(), 2)
        # The stream began before the players; look well after both had reached the sink.
        start = joined - started + 0.3
        for freq in (660, 880):
            for samples in (left, right):
                self.assertAlmostEqual(h.goertzel(h.window(samples, h.RATE, start, 0.5), freq, h.RATE), 0.5,
                                       delta=0.03, msg=f"{freq} Hz")


class ChannelOrderTest(unittest.TestCase, NothingLeftBehind):

    def test_left_and_right_stay_apart(self):
        player = h.Player(h.tone_file("l440_r660", "sine", "440", "sine", "660"), "pw-play").wait_playing()
        try:
            run = h.Run("--stereo", "--include-processes", str(player.pid))
            run.wait_stream_start()
            time.sleep(1.4)
            self.assertEqual(run.stop(), 0)
        finally:
            player.stop()
        self.assert_nothing_left()
        left, right = (h.window(c, h.RATE, 0.5, 0.8) for c in h.channels(run.output(), 2))
        self.assertAlmostEqual(h.goertzel(left, 440, h.RATE), 0.5, delta=0.03)
        self.assertLess(h.goertzel(left, 660, h.RATE), 0.01)
        self.assertAlmostEqual(h.goertzel(right, 660, h.RATE), 0.5, delta=0.03)
        self.assertLess(h.goertzel(right, 440, h.RATE), 0.01)


class SilenceTest(unittest.TestCase, NothingLeftBehind):

    def test_silence_flows_at_the_real_rate_when_nothing_plays(self):
        run = h.Run("--stereo")
        started = run.wait_stream_start()
        time.sleep(2.0)
        stopped = time.monotonic() - run.started
        self.assertEqual(run.stop(), 0)
        self.assert_nothing_left()
        left, right = h.channels(run.output(), 2)
        seconds = len(left) / h.RATE
        # Whole 0.2 s chunks, less the partial last one; the clock may run a quantum ahead.
        self.assertGreater(seconds, (stopped - started) - 0.45)
        self.assertLess(seconds, (stopped - started) + 0.25)
        self.assertTrue(all(v == 0.0 for v in left) and all(v == 0.0 for v in right))


if __name__ == "__main__":
    unittest.main()
