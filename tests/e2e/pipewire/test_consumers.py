"""brevlo under consumers that misbehave: a reader that stalls and resumes, one that hangs up, and
one that stops reading before it stops brevlo. The stream must stay whole frames of the right
samples, any loss must be told and must be exactly what was told, and neither a hang-up nor a
reader that takes nothing may keep brevlo from ending with nothing left behind. Run inside
`scripts/pw-session run --`."""

import datetime
import math
import signal
import subprocess
import threading
import time
import unittest

import pwharness as h
import sine_fit

# 0.2 s holds 88.618 periods: a lost or repeated chunk moves the phase, as does a lost frame.
FREQ = 443.09
FRAME = 8  # stereo f32
CHUNK = int(0.2 * h.RATE)
# A loaded machine may make the graph miss a player's cycle (1024 frames or a multiple): silence
# that brevlo rightly passes on, and that the phase check allows for.
GRAPH_CYCLE = 1024


def read_exactly(stream, count):
    data = bytearray()
    while len(data) < count:
        block = stream.read(count - len(data))
        if not block:
            break
        data += block
    return bytes(data)


class ConsumerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.player = h.Player(h.tone_file("consumer", "sine", str(FREQ), seconds=60), "pw-play").wait_playing()

    @classmethod
    def tearDownClass(cls):
        cls.player.stop()

    def test_a_stalled_reader_loses_nothing_or_exactly_what_is_reported(self):
        cases = [
            # The capture ring holds 3.5 s: a 2 s stall costs nothing.
            ("stall of 2 s", 2.0, False),
            ("stall of 7 s", 7.0, True),
        ]
        for name, stall, loses in cases:
            with self.subTest(name):
                run = h.Run("--stereo", "--include-processes", str(self.player.pid), stdout_pipe=True)
                started = run.wait_stream_start()
                data = read_exactly(run.proc.stdout, h.RATE * FRAME)
                time.sleep(stall)
                self.assertIsNone(run.proc.poll())
                # What the stall held back, then more that was captured after it.
                data += read_exactly(run.proc.stdout, int((stall + 1.5) * h.RATE) * FRAME)
                stopped = time.monotonic() - run.started
                run.proc.send_signal(signal.SIGINT)
                data += run.proc.stdout.read()
                self.assertEqual(run.wait(), 0, run.stderr())
                run.proc.stdout.close()

                drops = [line for line in run.lines() if line.get("data", {}).get("message") ==
                         "Audio dropped: the capture ring was full"]
                lost = sum(int(line["data"]["context"]["frames_lost"]) for line in drops)
                self.assertEqual(len(data) % FRAME, 0)
                seconds = len(data) / (h.RATE * FRAME) + lost / h.RATE
                # Everything the stream carried, less the partial last chunk, counting what was lost.
                self.assertGreater(seconds, stopped - started - 0.45)
                self.assertLess(seconds, stopped - started + 0.25)

                left, right = h.channels(data, 2)
                start = CHUNK * 3  # the player joins the capture a moment after it starts
                for side, samples in (("left", left), ("right", right)):
                    fits, steps, breaks, _ = sine_fit.check(samples, FREQ, h.RATE, CHUNK, start, GRAPH_CYCLE)
                    if not loses:
                        self.assertEqual(drops, [], run.stderr())
                        self.assertEqual(breaks, [], f"{side}: phase steps {steps}")
                        self.assertTrue(all(abs(f[1] - 0.5) < 0.02 and f[3] < 0.01 for f in fits), side)
                        continue
                    self.assertGreater(lost, h.RATE // 2, run.stderr())
                    # The loss is one gap in the stream (a window that straddles it makes two
                    # steps), and the phase moved by exactly the frames reported lost.
                    self.assertIn(len(breaks), (1, 2), f"{side}: phase steps {steps}")
                    self.assertLessEqual(breaks[-1][0] - breaks[0][0], CHUNK)
                    moved = sine_fit.wrap(sum(step for _, step in breaks))
                    expected = sine_fit.wrap(2 * math.pi * FREQ * lost / h.RATE)
                    self.assertLess(abs(sine_fit.wrap(moved - expected)), 0.02, f"{side}: {moved} vs {expected}")
                    whole = [f for f in fits if all(f[0] != at and f[0] + CHUNK != at for at, _ in breaks)]
                    self.assertTrue(all(abs(f[1] - 0.5) < 0.02 and f[3] < 0.01 for f in whole), side)
                self.assertEqual(h.brevlo_nodes(), [])

    def test_a_slow_reader_hears_of_its_loss_while_it_lasts_and_stops_brevlo_in_time(self):
        """A reader at 20 KB/s, a twentieth of the stream: loss starts once the ring is full and
        is told within a second, while the writer is stuck on the pipe, then about once a second;
        after SIGINT what is still held goes out for two seconds at most, and the stream that
        reached the reader is whole frames."""
        run = h.Run("--stereo", "--include-processes", str(self.player.pid), stdout_pipe=True)
        self.addCleanup(lambda: run.proc.poll() is None and run.proc.kill())
        run.wait_stream_start()
        data = bytearray()
        first_told = None
        stop_at = time.monotonic() + 10.0
        while time.monotonic() < stop_at:
            data += run.proc.stdout.read(2000)
            time.sleep(0.1)
            if first_told is None and run.find("error", "Audio dropped: the capture ring was full"):
                first_told = time.monotonic() - run.started
        drops = [line for line in run.lines() if line.get("data", {}).get("message") ==
                 "Audio dropped: the capture ring was full"]
        self.assertIsNotNone(first_told, run.stderr())
        # The ring holds 3.5 s and the pipe a little more: loss begins about 4 s in.
        self.assertLess(first_told, 6.0, run.stderr())
        self.assertGreaterEqual(len(drops), 2, "loss that goes on is told again")
        told = [datetime.datetime.fromisoformat(line["timestamp"].replace("Z", "+00:00")) for line in drops]
        gaps = [(b - a).total_seconds() for a, b in zip(told, told[1:])]
        self.assertGreater(min(gaps), 0.9, f"at most once a second: {gaps}")

        run.proc.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        while run.proc.poll() is None and time.monotonic() - signalled < 10:
            block = run.proc.stdout.read1(2000)
            data += block
            time.sleep(0.1)
        ended = time.monotonic() - signalled
        data += run.proc.stdout.read()
        run.proc.stdout.close()
        self.assertEqual(run.wait(), 0, run.stderr())
        self.assertLess(ended, 3.0, "the shutdown waited for the slow reader")
        self.assertEqual(len(data) % FRAME, 0)
        self.assertIsNotNone(run.find("error", "Standard output was not read during shutdown; "
                                               "the rest of the stream was dropped"), run.stderr())
        self.assertEqual(h.brevlo_nodes(), [])

    def test_a_reader_that_stalls_costs_the_graph_nothing(self):
        """The writer waits for the reader, never PipeWire's thread: while standard output takes
        nothing for 3 seconds, the graph charges no error (pw-top's ERR) to brevlo's node, and
        nothing is lost."""
        top = h.GraphTop()
        self.addCleanup(top.stop)
        run = h.Run("--stereo", "--include-processes", str(self.player.pid), stdout_pipe=True)
        self.addCleanup(lambda: run.proc.poll() is None and run.proc.kill())
        run.wait_stream_start()
        reading = threading.Event()
        reading.set()

        def reader():
            while reading.is_set() and run.proc.stdout.read1(1 << 16):
                pass
        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        before = top.errors("brevlo")
        self.assertIsNotNone(before, "pw-top showed no brevlo node")
        reading.clear()
        time.sleep(3.0)  # nothing read: the pipe is full within a fifth of a second
        self.assertEqual(top.errors("brevlo", settle=0.2), before)
        self.assertIsNone(run.find("error", "Audio dropped: the capture ring was full"), run.stderr())
        self.assertEqual(run.stop(), 0, run.stderr())
        run.proc.stdout.close()

    def test_a_reader_that_hangs_up_ends_brevlo_and_leaves_the_graph_clean(self):
        for muted in (False, True):
            with self.subTest(muted=muted):
                run = h.Run("--stereo", *(["--mute"] if muted else []), "--include-processes",
                            str(self.player.pid), stdout_pipe=True)
                run.wait_stream_start()
                if muted:
                    self.assertTrue(h.wait_until(lambda: not h.linked_to_sink(self.player.pid), 1.0))
                self.assertEqual(len(read_exactly(run.proc.stdout, h.RATE * FRAME)), h.RATE * FRAME)
                run.proc.stdout.close()
                closed = time.monotonic()
                status = run.end_within(self, 2.0, "brevlo went on after its reader hung up")
                self.assertEqual(status, -signal.SIGPIPE, run.stderr())
                self.assertLess(time.monotonic() - closed, 2.0)
                self.assertTrue(h.wait_until(lambda: not h.brevlo_nodes(), 2.0))
                self.assertTrue(h.wait_until(lambda: h.linked_to_sink(self.player.pid), 2.0))
                # Killed by the signal, brevlo cannot take back a muted app's routing key; what
                # stays must route nowhere.
                dump = h.pw_dump()
                serials = {h._props(o).get("object.serial") for o in dump if o["type"] == "PipeWire:Interface:Node"}
                self.assertEqual([k for k in h.target_keys(dump) if k["value"] in serials], [])

    def test_a_reader_that_stops_reading_cannot_hold_up_the_shutdown(self):
        """The reader keeps the pipe open but takes nothing, and then stops brevlo (or brevlo
        loses its device): the shutdown gives the reader two seconds, drops the rest of the
        stream, says so, and releases the muted player."""
        def destroy_capture_node(run):
            (node,) = h.capture_nodes()
            subprocess.run(["pw-cli", "destroy", str(node)], check=True, capture_output=True)

        cases = [
            ("SIGTERM", lambda run: run.proc.send_signal(signal.SIGTERM), 0, "Shutting down..."),
            ("the capture node destroyed", destroy_capture_node, 1, "Audio device is no longer available"),
        ]
        dropped_message = "Standard output was not read during shutdown; the rest of the stream was dropped"
        for name, end, status, shutdown_line in cases:
            with self.subTest(name):
                run = h.Run("--stereo", "--mute", "--include-processes", str(self.player.pid), stdout_pipe=True)
                run.wait_stream_start()
                self.assertTrue(h.wait_until(lambda: not h.linked_to_sink(self.player.pid), 1.0))
                read = read_exactly(run.proc.stdout, h.RATE * FRAME)
                # The pipe is full within a fifth of a second; brevlo's IO thread then waits.
                time.sleep(1.0)
                ended = time.monotonic()
                end(run)
                self.assertEqual(run.end_within(self, 10, "brevlo hung in its shutdown"), status, run.stderr())
                seconds = time.monotonic() - ended
                self.assertGreater(seconds, 1.9)
                self.assertLess(seconds, 3.0)
                read += run.proc.stdout.read()
                run.proc.stdout.close()

                labels = [line.get("data", {}).get("message", line.get("message_type")) for line in run.lines()]
                self.assertIn(shutdown_line, labels)
                line = run.find("error", dropped_message)
                self.assertIsNotNone(line, run.stderr())
                dropped = int(line["data"]["context"]["bytes_dropped"])
                self.assertGreater(dropped, 0)
                self.assertEqual(labels.count("stream_stop"), 1)
                # Before stream_stop, where a reader may stop reading.
                self.assertLess(labels.index(dropped_message), labels.index("stream_stop"))
                # Every frame brevlo handed out either reached the reader or was dropped whole.
                self.assertEqual((len(read) + dropped) % FRAME, 0)

                self.assertTrue(h.wait_until(lambda: h.linked_to_sink(self.player.pid), 2.0),
                                "the player did not return to its sink")
                self.assertEqual(h.brevlo_nodes(), [])
                self.assertEqual(h.target_keys(), [])


if __name__ == "__main__":
    unittest.main()
