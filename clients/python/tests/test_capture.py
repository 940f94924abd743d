"""The Python client against the real brevlo binary (BREVLO_BINARY) and a private PipeWire session
(run inside `scripts/pw-session run --`, with tests/e2e/pipewire on PYTHONPATH for the players and
the tone analysis). The client under test is the installed package, not this folder."""

import os
import signal
import threading
import time
import unittest

import brevlo
import pwharness as h

BINARY = os.environ["BREVLO_BINARY"]


class ReadmeExampleTest(h.WithPlayer):
    """What the README shows, run for real against a player of a 440 Hz tone."""

    def test_readme_example(self):
        events = []
        audio = []
        handle_audio = audio.extend
        def done():
            return len(audio) >= 16000       # one second of 16 kHz mono
        # -- as in the README --
        with brevlo.Capture(include=[self.player.pid], sample_rate=16000, binary=BINARY,
                            on_log=events.append) as capture:
            print(capture.metadata)
            for chunk in capture:
                samples = capture.samples(chunk)
                handle_audio(samples)
                if done():
                    break
        # --
        self.assertEqual((capture.metadata.sample_rate, capture.metadata.channels_per_frame,
                          capture.metadata.encoding), (16000, 1, "pcm_s16le"))
        self.assertEqual(capture.chunk_bytes, 6400)
        self.assertEqual(capture.samples(b"\x01\x00\xff\xff").tolist(), [1, -1])
        level = h.goertzel([v / 32768.0 for v in audio[4000:16000]], 440, 16000)
        self.assertGreater(level, 0.3)
        # Leaving the block stopped brevlo with SIGINT and read it to its end.
        self.assertEqual(capture.exit_status, 0)
        self.assertTrue(capture.stream_stopped)
        kinds = [e["message_type"] for e in events]
        self.assertLess(kinds.index("metadata"), kinds.index("stream_start"))
        self.assertLess(kinds.index("stream_start"), kinds.index("stream_stop"))
        self.assertIn("Received SIGINT, initiating graceful shutdown...",
                      [e.get("data", {}).get("message") for e in events])
        self.assertTrue(h.linked_to_sink(self.player.pid))

    def test_every_chunk_is_whole_and_stop_hands_out_the_rest(self):
        with brevlo.Capture(include=[self.player.pid], chunk_duration=0.05, stereo=True,
                            binary=BINARY) as capture:
            self.assertEqual(capture.metadata.encoding, "pcm_f32le")
            sizes = []
            for chunk in capture:
                sizes.append(len(chunk))
                if len(sizes) == 10:
                    time.sleep(0.3)  # let audio pile up in the pipe
                    capture.stop()  # iteration goes on until brevlo has handed out everything
            self.assertTrue(capture.stream_stopped)
        rate = int(capture.metadata.sample_rate)
        self.assertGreaterEqual(len(sizes), 14)
        # Whole chunks; only the last, what the stop handed out after the last whole one, may be
        # shorter (whole frames).
        chunk = round(rate * 0.05) * 8
        self.assertEqual(set(sizes[:-1]), {chunk})
        self.assertTrue(0 < sizes[-1] <= chunk and sizes[-1] % 8 == 0, sizes[-1])
        self.assertEqual(capture.samples(b"\x00" * 16).typecode, "f")


class FailureTest(unittest.TestCase):
    """Each way a run can fail, and what the consumer sees of it."""

    def test_failures_before_the_stream(self):
        no_server = h.env_without_server(self)
        sleeper = h.subprocess.Popen(["sleep", "30"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        cases = [
            ("a bad option", dict(include=[1], exclude=[2]),
             "Error: Cannot specify both --include-processes and --exclude-processes", None),
            ("a refused value", dict(chunk_duration=0), "Error: failure", "Invalid chunk duration"),
            ("no audio server", dict(env=no_server), "Error: failure", "Failed to setup audio tap"),
            ("a PID without audio", dict(include=[sleeper.pid]), "Error: failure",
             "Failed to translate process IDs to audio objects"),
        ]
        for name, options, error_line, last_error in cases:
            with self.subTest(name):
                with self.assertRaises(brevlo.BrevloError) as caught:
                    with brevlo.Capture(binary=BINARY, **options):
                        self.fail("the block ran")
                error = caught.exception
                self.assertEqual(error.exit_status, 1)
                self.assertEqual(error.error_line, error_line)
                self.assertIn(error_line, str(error))
                if last_error is None:
                    self.assertIsNone(error.last_error)
                else:
                    self.assertEqual(error.last_error["data"]["message"], last_error)
                    self.assertIn(last_error, str(error))
                if name == "no audio server":
                    self.assertIn("Cannot connect to PipeWire", [e["data"]["message"] for e in error.error_events])

    def test_missing_binary(self):
        with self.assertRaises(brevlo.BrevloNotFoundError) as caught:
            brevlo.Capture(binary="/nonexistent/brevlo").start()
        self.assertIsInstance(caught.exception, FileNotFoundError)

    def test_brevlo_killed_mid_stream(self):
        player = h.Player(h.stereo_tone(660), "pw-play").wait_playing()
        self.addCleanup(player.stop)
        with self.assertRaises(brevlo.BrevloError) as caught:
            with brevlo.Capture(include=[player.pid], binary=BINARY) as capture:
                for count, _ in enumerate(capture):
                    if count == 2:
                        os.kill(capture.pid, signal.SIGKILL)
        self.assertEqual(caught.exception.exit_status, -signal.SIGKILL)
        self.assertIn("killed by signal 9", str(caught.exception))
        self.assertIsNone(caught.exception.error_line)

    def test_an_exception_in_the_block_wins_and_brevlo_still_ends(self):
        player = h.Player(h.stereo_tone(660), "pw-play").wait_playing()
        self.addCleanup(player.stop)
        capture = brevlo.Capture(include=[player.pid], mute=True, binary=BINARY)
        with self.assertRaises(KeyError):
            with capture:
                next(iter(capture))
                raise KeyError("consumer bug")
        self.assertEqual(capture.exit_status, 0)
        self.assertTrue(capture.stream_stopped)
        # Muted while captured, back on its sink once brevlo has ended.
        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(player.pid), 2.0))

    def test_a_consumer_interrupted_by_ctrl_c_still_drains(self):
        # Ctrl-C reaches the whole foreground process group; brevlo runs in a session of its
        # own, so only the consumer sees it and ends the capture the orderly way.
        player = h.Player(h.stereo_tone(660), "pw-play").wait_playing()
        self.addCleanup(player.stop)
        capture = brevlo.Capture(include=[player.pid], binary=BINARY)
        with self.assertRaises(KeyboardInterrupt):
            with capture:
                threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
                for _ in capture:
                    time.sleep(0.01)
        self.assertEqual(capture.exit_status, 0)
        self.assertTrue(capture.stream_stopped)


if __name__ == "__main__":
    unittest.main()
