"""Many muted runs against one session, each stopped by SIGINT or SIGTERM at a random moment (during
set-up as well as while audio flows): every run ends within two seconds, leaves nothing in the
graph, and every player is back on its sink afterwards. Run inside `scripts/pw-session run --`.
BREVLO_STORM_SEED repeats a storm; BREVLO_STORM_RUNS changes its length."""

import os
import random
import signal
import statistics
import sys
import time
import unittest

import pwharness as h

RUNS = int(os.environ.get("BREVLO_STORM_RUNS", "20"))
FRAME_BYTES = 4  # mono f32; the last write of a stop may be shorter than a chunk


def clients_of(pid, dump):
    return [o["id"] for o in dump if o["type"] == "PipeWire:Interface:Client"
            and h._props(o).get("pipewire.sec.pid") == pid]


class SignalStormTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # Long enough to outlast the storm.
        cls.a = h.Player(h.tone_file("storm440", "sine", "440", seconds=180), "pw-play").wait_playing()
        cls.b = h.Player(h.tone_file("storm1000", "sine", "1000", seconds=180), "paplay").wait_playing()

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()

    def test_stop_signals_at_random_moments_leave_nothing_behind(self):
        seed = int(os.environ.get("BREVLO_STORM_SEED", str(random.randrange(1 << 30))))
        rng = random.Random(seed)
        a, b = str(self.a.pid), str(self.b.pid)
        selections = [["--include-processes", a], ["--include-processes", a, b], ["--exclude-processes", b], []]
        endings = []
        for i in range(RUNS):
            sig = rng.choice([signal.SIGINT, signal.SIGTERM])
            delay = rng.uniform(0.0, 1.5)
            args = ["--mute", *rng.choice(selections)]
            with self.subTest(run=i, seed=seed, signal=sig.name, delay=round(delay, 3), args=args):
                run = h.Run(*args)
                time.sleep(delay)
                run.proc.send_signal(sig)
                sent = time.monotonic()
                status = run.end_within(self, 2.0, "no end within 2 s of the signal")
                endings.append(time.monotonic() - sent)

                messages = run.messages()
                if "Starting Brevlo..." in messages:
                    self.assertEqual(status, 0, run.stderr())
                    self.assertIn(f"Received {sig.name}, initiating graceful shutdown...", messages)
                    self.assertIn("Shutting down...", messages)
                    self.assertFalse(run.stderr().rstrip().splitlines()[-1].startswith("Error: "))
                    if run.find("stream_start"):
                        self.assertIsNotNone(run.find("stream_stop"), run.stderr())
                else:
                    # Only before its handlers exist may a stop signal end brevlo by its default action.
                    self.assertEqual(status, -sig, run.stderr())
                self.assertEqual(len(run.output()) % FRAME_BYTES, 0)

                self.assertTrue(h.wait_until(lambda: not h.brevlo_nodes(), 2.0), "a brevlo node is left")
                self.assertTrue(h.wait_until(lambda: h.linked_to_sink(self.a.pid) and h.linked_to_sink(self.b.pid),
                                             2.0), "a player is not back on its sink")
                dump = h.pw_dump()
                self.assertEqual(h.target_keys(dump), [])
                self.assertEqual(clients_of(run.pid, dump), [])
        # The session manager writes what it remembers a second after a change.
        time.sleep(1.3)
        self.assertNotIn("brevlo", h.remembered_targets())
        if endings:
            print(f"\nstorm seed {seed}: {len(endings)} runs, signal to exit median "
                  f"{statistics.median(endings) * 1000:.0f} ms, max {max(endings) * 1000:.0f} ms", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
