"""brevlo on a server that no session manager configures: the capture stream never starts, and
brevlo must say so and point at the session manager instead of failing with only a format error;
once a session manager runs, the same command captures and says nothing of the kind. Run inside
`scripts/pw-session run --without-session-manager --`; the tests run in order."""

import os
import signal
import subprocess
import unittest

import pwharness as h

NEVER_STARTED = "Capture stream never started"


def default_sink_set():
    out = subprocess.run(["pw-metadata", "0", "default.audio.sink"], capture_output=True, text=True).stdout
    return '"name"' in out


class NoSessionManagerTest(unittest.TestCase):

    def test_a_stream_that_never_starts_names_the_session_manager(self):
        cases = [
            ("all processes", []),
            ("all processes, muted", ["--mute"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                run = h.Run(*args)
                # A muted run's park is made once, by its helper, even with nobody to configure it.
                parks = []

                def count_parks():
                    names = [h._props(o).get("node.name", "") for o in h.pw_dump()
                             if o["type"] == "PipeWire:Interface:Node"]
                    parks.append(sum(1 for n in names if n.startswith("brevlo-aggregate-device") and n.endswith(".mute")))
                    return run.proc.poll() is not None

                h.wait_until(count_parks, 15.0)
                self.assertLessEqual(max(parks), 1 if "--mute" in args else 0)
                self.assertEqual(run.wait(timeout=15), 1, run.stderr())
                errors = [line for line in run.lines() if line.get("message_type") == "error"]
                messages = [line["data"]["message"] for line in errors]
                # One line that says why, before the format error that ends the run.
                self.assertEqual(messages.count(NEVER_STARTED), 1, run.stderr())
                self.assertLess(messages.index(NEVER_STARTED),
                                messages.index("Failed to get device format after device readiness check and retries"))
                context = errors[messages.index(NEVER_STARTED)]["data"]["context"]
                self.assertTrue(context["node_name"].startswith("brevlo-aggregate-device."), context)
                self.assertEqual(context["suggestion"], "Check that a session manager such as wireplumber is running")
                self.assertTrue(run.stderr().rstrip().splitlines()[-1].startswith("Error: deviceFormatUnavailable("))
                self.assertIsNone(run.find("stream_start"))
                self.assertEqual(run.output(), b"")
                self.assertEqual(h.brevlo_nodes(), [])

    def test_b_once_a_session_manager_runs_the_stream_starts_and_nothing_is_said(self):
        wireplumber = subprocess.Popen(["wireplumber"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(h.wait_until(default_sink_set, 10.0), "wireplumber set no default sink")
            run = h.Run()
            run.wait_stream_start()
            self.assertTrue(h.wait_until(lambda: os.path.getsize(run.out_path) > 0, 3.0), "no audio came out")
            self.assertEqual(run.stop(signal.SIGINT), 0, run.stderr())
            self.assertIsNone(run.find("error", NEVER_STARTED), run.stderr())
        finally:
            wireplumber.terminate()
            wireplumber.wait()


if __name__ == "__main__":
    unittest.main()
