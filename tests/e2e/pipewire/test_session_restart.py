"""A session manager that restarts under a running capture. The session is good for one restart
(see below), so this file has a session of its own. Run inside `scripts/pw-session run --`."""

import os
import signal
import subprocess
import time
import unittest

import pwharness as h


class SessionManagerRestartTest(h.PlayersAndRuns):

    def restart_wireplumber(self):
        pids_file = os.path.join(os.environ["PW_SESSION_DIR"], "pids")
        with open(pids_file) as f:
            dbus, pw, wp, pwp = f.read().split()
        os.kill(int(wp), signal.SIGTERM)
        time.sleep(0.3)
        with open(os.path.join(os.environ["PW_SESSION_DIR"], "wireplumber-again.log"), "ab") as log:
            new = subprocess.Popen(["wireplumber"], stdout=log, stderr=log)
        # The session script stops the PID it recorded: record the new one.
        with open(pids_file, "w") as f:
            f.write(f"{dbus} {pw} {new.pid} {pwp}\n")
        self.assertTrue(h.wait_until(lambda: subprocess.run(["pw-metadata", "0", "default.audio.sink"],
                                                            capture_output=True, text=True).stdout.count('"name"'),
                                     5.0))
        return time.monotonic()

    def test_the_capture_heals_when_the_session_manager_restarts(self):
        # A restarted session manager takes seconds to take on the streams that exist, and here
        # may not link them again at all (its stand-in sink comes back late), so the session is
        # good for one restart: a muted and an unmuted run go through it together. Whatever the
        # session manager does, both capture on, and the muted app stays off its device.
        a = self.play(h.stereo_tone(440))
        b = self.play(h.stereo_tone(660))
        self.assertTrue(h.wait_until(lambda: h.nodes_of_pid(a.pid) and h.nodes_of_pid(b.pid), 3.0))
        unmuted = self.start("--stereo", "--include-processes", str(a.pid))
        muted = self.start("--stereo", "--mute", "--include-processes", str(b.pid))
        self.assertTrue(h.wait_until(lambda: not h.on_any_device(b.pid), 1.0))
        time.sleep(0.5)
        restarted = self.restart_wireplumber()
        for _ in range(6):
            time.sleep(0.5)
            self.assertFalse(h.on_any_device(b.pid), "the muted app is on its device again")
        ended = time.monotonic()
        for run, freq in ((unmuted, 440), (muted, 660)):
            self.assertEqual(run.stop(), 0, run.stderr())
            back, until = restarted - run.started, ended - run.started
            for side, samples in zip(("left", "right"), h.channels(run.output(), 2)):
                span = h.window(samples, h.RATE, back + 1.0, until - back - 1.0)
                self.assertLess(h.longest_zero_run(span), h.RATE // 100, f"{freq} Hz: a gap on the {side}")
                self.assertAlmostEqual(h.goertzel(h.window(samples, h.RATE, until - 0.5, 0.5), freq, h.RATE), 0.5,
                                       delta=0.03, msg=f"{freq} Hz {side}")
        self.assertEqual(h.target_keys(), [])


if __name__ == "__main__":
    unittest.main()
