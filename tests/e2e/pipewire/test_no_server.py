"""brevlo without a reachable PipeWire server: a clear error that says what to check, exit status 1,
and fast. Runs outside any session."""

import os
import tempfile
import time
import unittest

import pwharness as h


class NoServerTest(unittest.TestCase):

    def test_a_missing_server_fails_fast_with_a_clear_error(self):
        empty_runtime_dir = tempfile.mkdtemp(prefix="brevlo-no-server.")
        self.addCleanup(os.rmdir, empty_runtime_dir)
        base = {k: v for k, v in os.environ.items()
                if k not in ("XDG_RUNTIME_DIR", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER")}
        cases = [
            ("runtime dir without a socket, all processes", dict(base, XDG_RUNTIME_DIR=empty_runtime_dir), [],
             empty_runtime_dir),
            ("runtime dir without a socket, a PID list", dict(base, XDG_RUNTIME_DIR=empty_runtime_dir),
             ["--include-processes", str(os.getpid())], empty_runtime_dir),
            ("no runtime dir at all", base, [], "XDG_RUNTIME_DIR is not set"),
        ]
        for name, env, args, runtime_dir in cases:
            with self.subTest(name):
                run = h.Run(*args, env=env)
                self.assertEqual(run.wait(), 1)
                self.assertLess(time.monotonic() - run.started, 1.0)
                line = run.find("error", "Cannot connect to PipeWire")
                self.assertIsNotNone(line, run.stderr())
                self.assertEqual(line["data"]["context"]["runtime_dir"], runtime_dir)
                self.assertIn("suggestion", line["data"]["context"])
                self.assertTrue(run.stderr().rstrip().splitlines()[-1].startswith("Error: "))
                self.assertIsNone(run.find("stream_start"))
                self.assertEqual(run.output(), b"")


if __name__ == "__main__":
    unittest.main()
