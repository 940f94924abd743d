#!/usr/bin/env python3
"""The client's Windows way to end a capture, run here: brevlo-sim.exe under Wine, the client told
that it is on Windows (_capture._windows), so that it starts Brevlo with a pipe on its standard
input, stops it by closing that pipe, reads its output without select() and kills it with
Popen.kill(). A duration, stop() and leaving the block early each end the capture with the last
chunks, "stream_stop" and status 0; a Brevlo that hangs in its shutdown is killed after the grace.

    test_windows_stop.py BREVLO_SIM_EXE EMULATOR...

The windows build's ctest passes brevlo-sim.exe and CMAKE_CROSSCOMPILING_EMULATOR (the Wine command
of the toolchain file), with this client's folder on PYTHONPATH. Needs the wineserver that
scripts/build-windows keeps ready.
"""
import os
import shlex
import shutil
import struct
import sys
import tempfile
import time
import unittest
from unittest import mock

import brevlo
from brevlo import _capture

BINARY = None
EMULATOR = []

CHUNK = 2400 * 8  # --stereo, 0.05 s at 48 kHz
STDIN_LINE = "Standard input closed, initiating graceful shutdown..."


def counting_errors(audio):
    """brevlo-sim's counting sequence: sample k holds k."""
    whole = len(audio) // 4
    values = struct.unpack("<%df" % whole, audio[:whole * 4])
    return sum(1 for k, v in enumerate(values) if v != float(k))


class WindowsStopUnderWine(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="brevlo-windows-stop.")
        self.addCleanup(shutil.rmtree, folder, True)
        # The binary the client starts: Wine running brevlo-sim.exe, one process (exec), so that
        # the kill reaches the program itself.
        self.binary = os.path.join(folder, "brevlo")
        with open(self.binary, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(shlex.quote(part) for part in EMULATOR + [BINARY]))
        os.chmod(self.binary, 0o755)
        windows = mock.patch.object(_capture, "_windows", lambda: True)
        windows.start()
        self.addCleanup(windows.stop)

    def capture(self, scenario="pace=realtime", **options):
        self.events = []
        return brevlo.Capture(binary=self.binary, stereo=True, chunk_duration=0.05, on_log=self.events.append,
                              env=dict(os.environ, BREVLO_SIM=scenario), start_timeout=30, **options)

    def messages(self):
        return [e.get("data", {}).get("message") for e in self.events]

    def test_each_way_to_stop_ends_the_capture_in_order(self):
        def stop_after_five(capture, chunks):
            for chunk in capture:
                chunks.append(chunk)
                if len(chunks) == 5:
                    capture.stop()

        def leave_after_five(capture, chunks):
            for chunk in capture:
                chunks.append(chunk)
                if len(chunks) == 5:
                    return

        cases = [
            # name, Capture options, the consumer, whether it reads to the end
            ("duration", dict(duration=0.6), lambda capture, chunks: chunks.extend(capture), True),
            ("stop()", {}, stop_after_five, True),
            ("leaving the block early", {}, leave_after_five, False),
        ]
        for name, options, consume, to_the_end in cases:
            with self.subTest(name):
                chunks = []
                with self.capture(**options) as capture:
                    consume(capture, chunks)
                self.assertEqual(capture.exit_status, 0, self.messages())
                self.assertTrue(capture.stream_stopped)
                self.assertIn(STDIN_LINE, self.messages())
                self.assertNotIn("Received SIGINT, initiating graceful shutdown...", self.messages())
                self.assertGreaterEqual(len(chunks), 5)
                self.assertEqual({len(c) for c in chunks[:-1]}, {CHUNK})
                if to_the_end:
                    # The last chunk is what the stop handed out after the last whole one.
                    self.assertTrue(0 < len(chunks[-1]) <= CHUNK and len(chunks[-1]) % 8 == 0, len(chunks[-1]))
                self.assertEqual(counting_errors(b"".join(chunks)), 0)

    def test_a_brevlo_that_hangs_in_its_shutdown_is_killed_after_the_grace(self):
        # Each of the four teardown calls blocks for 3 s: the shutdown would last 12 s.
        capture = self.capture("pace=realtime,teardown_pause=3")
        with self.assertRaises(brevlo.BrevloError) as caught:
            with capture:
                next(iter(capture))
                stopped = time.monotonic()
        elapsed = time.monotonic() - stopped
        self.assertGreater(elapsed, _capture._STOP_GRACE - 0.5)
        self.assertLess(elapsed, _capture._STOP_GRACE + 4)
        self.assertNotEqual(caught.exception.exit_status, 0)
        self.assertIn(STDIN_LINE, self.messages())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BINARY = sys.argv[1]
    EMULATOR = sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
