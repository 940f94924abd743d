"""The audio server going away under a running brevlo, or its capture node destroyed by someone
else: brevlo says so, hands out the audio it holds, ends with status 1 within two seconds, and
leaves nothing behind in a server that is still there. Each case starts its own private session,
since most of them end it."""

import contextlib
import os
import shlex
import signal
import subprocess
import time
import unittest

import pwharness as h

PW_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "pw-session")


@contextlib.contextmanager
def private_session():
    """A session of its own, whose environment this process uses until it ends; yields the
    daemons' PIDs by name."""
    exports = subprocess.run([PW_SESSION, "start"], check=True, capture_output=True, text=True).stdout
    saved = dict(os.environ)
    try:
        for line in exports.splitlines():
            words = shlex.split(line)
            if words[:1] == ["export"]:
                name, _, value = words[1].partition("=")
                os.environ[name] = value
            elif words[:1] == ["unset"]:
                for name in words[1:]:
                    os.environ.pop(name, None)
        with open(os.path.join(os.environ["PW_SESSION_DIR"], "pids")) as f:
            pids = dict(zip(("dbus", "pipewire", "wireplumber", "pipewire-pulse"), map(int, f.read().split())))
        yield pids
    finally:
        subprocess.run([PW_SESSION, "stop"], check=False)
        os.environ.clear()
        os.environ.update(saved)


def destroy_capture_node(_pids):
    (node,) = h.capture_nodes()
    subprocess.run(["pw-cli", "destroy", str(node)], check=True, capture_output=True)


def stop_server(sig):
    return lambda pids: os.kill(pids["pipewire"], sig)


class ServerLossTest(unittest.TestCase):

    def test_losing_the_device_ends_the_run_with_an_error(self):
        cases = [
            ("the server stops", stop_server(signal.SIGTERM), False, False),
            ("the server is killed during a muted tap", stop_server(signal.SIGKILL), True, False),
            ("another client destroys the capture node", destroy_capture_node, True, True),
        ]
        for name, lose, muted, server_survives in cases:
            with self.subTest(name), private_session() as pids:
                player = h.Player(h.stereo_tone(440), "pw-play").wait_playing()
                try:
                    run = h.Run("--stereo", *(["--mute"] if muted else []), "--include-processes", str(player.pid))
                    started = run.wait_stream_start()
                    if muted:
                        self.assertTrue(h.wait_until(lambda: not h.linked_to_sink(player.pid), 1.0))
                    time.sleep(1.1)
                    lost_at = time.monotonic()
                    lose(pids)
                    status = run.end_within(self, 5, "brevlo did not end after losing its device")
                    ended_in = time.monotonic() - lost_at
                    self.assertEqual(status, 1, run.stderr())
                    self.assertLess(ended_in, 2.0)

                    labels = [line.get("data", {}).get("message", line.get("message_type")) for line in run.lines()]
                    self.assertEqual(labels[-1], "text")
                    self.assertEqual(run.lines()[-1]["text"], "Error: failure")
                    line = run.find("error", "Audio device is no longer available")
                    self.assertIsNotNone(line, run.stderr())
                    self.assertEqual(list(line["data"]["context"]), ["device_id"])
                    lost = labels.index("Audio device is no longer available")
                    self.assertEqual(labels.count("stream_stop"), 1)
                    self.assertGreater(labels.index("stream_stop"), lost)
                    self.assertNotIn("Shutting down...", labels)

                    # Whole frames, and all of them: what was captured before the loss is kept.
                    out = run.output()
                    self.assertEqual(len(out) % 8, 0)
                    seconds = len(out) / (h.RATE * 8)
                    self.assertGreater(seconds, (lost_at - run.started) - started - 0.45)
                    left, right = h.channels(out, 2)
                    for samples in (left, right):
                        self.assertAlmostEqual(h.goertzel(h.window(samples, h.RATE, 0.3, 0.6), 440, h.RATE), 0.5,
                                               delta=0.03)

                    if server_survives:
                        self.assertEqual(h.brevlo_nodes(), [])
                        self.assertEqual(h.target_keys(), [])
                        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(player.pid), 2.0),
                                        "the player did not return to its sink")
                finally:
                    player.stop()


if __name__ == "__main__":
    unittest.main()
