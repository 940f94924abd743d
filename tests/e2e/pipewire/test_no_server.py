"""brevlo without a reachable PipeWire server: a clear error that says what to check, exit status 1,
and fast. Runs outside any session."""

import os
import socket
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
                # The cause, told once and first: a consumer shows its first error.
                errors = [l["data"]["message"] for l in run.lines() if l.get("message_type") == "error"]
                self.assertEqual(errors[0], "Cannot connect to PipeWire", errors)
                self.assertEqual(errors.count("Cannot connect to PipeWire"), 1, errors)
                self.assertEqual(line["data"]["context"]["runtime_dir"], runtime_dir)
                self.assertIn("suggestion", line["data"]["context"])
                self.assertTrue(run.stderr().rstrip().splitlines()[-1].startswith("Error: "))
                self.assertIsNone(run.find("stream_start"))
                self.assertEqual(run.output(), b"")

    def test_a_socket_without_a_working_server_fails_in_bounded_time(self):
        runtime_dir = tempfile.mkdtemp(prefix="brevlo-dead-server.")
        self.addCleanup(os.rmdir, runtime_dir)
        env = {k: v for k, v in os.environ.items() if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR")}
        env["XDG_RUNTIME_DIR"] = runtime_dir
        path = os.path.join(runtime_dir, "pipewire-0")
        cases = [
            # What a server that died leaves behind: a socket nobody listens on.
            ("stale socket", False, 1.0, "nothing listens on the socket"),
            # A server that accepts and then never answers must not hang brevlo.
            ("server that never answers", True, 3.5, "the server did not answer in time"),
        ]
        for name, listening, within, reason in cases:
            with self.subTest(name):
                server = socket.socket(socket.AF_UNIX)
                server.bind(path)
                if listening:
                    server.listen(4)
                else:
                    server.close()
                try:
                    run = h.Run(env=env)
                    self.assertEqual(run.wait(timeout=10), 1)
                    self.assertLess(time.monotonic() - run.started, within)
                finally:
                    server.close()
                    os.unlink(path)
                line = run.find("error", "Cannot connect to PipeWire")
                self.assertIsNotNone(line, run.stderr())
                self.assertTrue(line["data"]["context"]["error"].startswith(reason), line)
                self.assertEqual(line["data"]["context"]["socket"], path)
                self.assertTrue(run.stderr().rstrip().splitlines()[-1].startswith("Error: "))
                self.assertIsNone(run.find("stream_start"))


if __name__ == "__main__":
    unittest.main()
