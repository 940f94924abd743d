"""Muted taps against a real PipeWire session: the tapped app leaves its sink while it is tapped,
comes back however brevlo ends, and nothing else is drawn in. Run inside `scripts/pw-session run --`."""

import signal
import time
import unittest

import pwharness as h


def level(run, freq, start, length=0.5, count=2):
    chans = h.channels(run.output(), count)
    return max(h.goertzel(h.window(c, h.RATE, start, length), freq, h.RATE) for c in chans)


class MuteTest(unittest.TestCase):

    def setUp(self):
        self.players = []

    def tearDown(self):
        for p in self.players:
            p.stop()

    def play(self, freq, tool="pw-play"):
        player = h.Player(h.stereo_tone(freq), tool)
        self.players.append(player)
        return player

    def test_the_tapped_app_leaves_the_sink_and_comes_back_however_brevlo_ends(self):
        endings = [
            ("SIGINT", signal.SIGINT, 0),
            ("SIGTERM", signal.SIGTERM, 0),
            ("SIGKILL", signal.SIGKILL, -signal.SIGKILL),
            ("stdout closed", None, None),
        ]
        for name, sig, status in endings:
            with self.subTest(name):
                a = self.play(440, "paplay").wait_playing()
                b = self.play(1000).wait_playing()
                run = h.Run("--mute", "--stereo", "--include-processes", str(a.pid), stdout_pipe=sig is None)
                run.wait_stream_start()
                self.assertTrue(h.wait_until(lambda: not h.linked_to_sink(a.pid), 1.0), "A is still on the sink")
                self.assertTrue(h.linked_to_sink(b.pid))
                if sig is None:
                    # Read a second of audio, then hang up: the next write ends brevlo.
                    data = b""
                    while len(data) < h.RATE * 8:
                        data += run.proc.stdout.read(h.RATE * 8 - len(data))
                    run.proc.stdout.close()
                    run.wait()
                    left, right = h.channels(data, 2)
                    self.assertAlmostEqual(h.goertzel(h.window(left, h.RATE, 0.5, 0.5), 440, h.RATE), 0.5,
                                           delta=0.03)
                else:
                    time.sleep(1.2)
                    self.assertEqual(run.stop(sig), status, run.stderr())
                    self.assertAlmostEqual(level(run, 440, 0.5), 0.5, delta=0.03)
                    self.assertLess(level(run, 1000, 0.5), 0.01)
                self.assertTrue(h.wait_until(lambda: h.linked_to_sink(a.pid), 2.0), "A did not return to the sink")
                self.assertTrue(h.linked_to_sink(b.pid))
                self.assertEqual(h.brevlo_nodes(), [])
                if status == 0:
                    self.assertEqual(h.target_keys(), [])
                    # The session manager writes what it remembers a second after a change.
                    time.sleep(1.3)
                    self.assertNotIn("brevlo", h.remembered_targets())
                a.stop()
                b.stop()

    def test_an_app_with_the_same_role_that_starts_later_stays_out(self):
        # The session manager remembers where the tapped app went (after about a second) and sends
        # later streams of the same kind there too; brevlo must send them back.
        a = self.play(440).wait_playing()
        run = h.Run("--mute", "--stereo", "--include-processes", str(a.pid))
        started = run.wait_stream_start()
        time.sleep(1.5)
        c = self.play(660)
        c_started = time.monotonic() - run.started
        time.sleep(1.0)
        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(c.pid), 1.0), "the later app was taken off its sink")
        self.assertEqual(run.stop(), 0, run.stderr())
        self.assertLess(level(run, 660, c_started - started + 0.2, 0.6), 0.02)
        self.assertAlmostEqual(level(run, 440, 0.5), 0.5, delta=0.03)
        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(a.pid), 2.0))
        self.assertEqual(h.target_keys(), [])

    def test_a_pulse_app_that_starts_during_a_muted_tap_is_heard_and_muted(self):
        run = h.Run("--mute", "--stereo")
        started = run.wait_stream_start()
        d = self.play(880, "paplay")
        self.assertTrue(h.wait_until(lambda: h.nodes_of_pid(d.pid), 3.0))
        d_started = time.monotonic() - run.started
        self.assertTrue(h.wait_until(lambda: not h.linked_to_sink(d.pid) and
                                     any(src in h.nodes_of_pid(d.pid) for src, _ in h.links()), 2.0))
        time.sleep(1.2)
        self.assertFalse(h.linked_to_sink(d.pid))
        self.assertEqual(run.stop(), 0, run.stderr())
        self.assertAlmostEqual(level(run, 880, d_started - started + 0.4, 0.6), 0.5, delta=0.03)
        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(d.pid), 2.0))
        self.assertEqual(h.target_keys(), [])


if __name__ == "__main__":
    unittest.main()
