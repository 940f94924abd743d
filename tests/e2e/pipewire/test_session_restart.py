"""The session's daemons restart under a running capture: pipewire-pulse, and the session manager,
after which the session is good for nothing else (see below), so this file has a session of its
own and the session manager goes last. Run inside `scripts/pw-session run --`."""

import os
import signal
import subprocess
import time
import unittest

import pwharness as h


# Daemons started again; the session script stops them by the PIDs it records.
restarted_daemons = []


class DaemonRestartTest(h.PlayersAndRuns):

    def restart(self, daemon):
        """Stops the session's `daemon` and starts it again; the session script will stop the new one."""
        pids_file = os.path.join(os.environ["PW_SESSION_DIR"], "pids")
        with open(pids_file) as f:
            pids = dict(zip(("dbus", "pipewire", "wireplumber", "pipewire-pulse"), f.read().split()))
        os.kill(int(pids[daemon]), signal.SIGTERM)
        time.sleep(0.3)
        with open(os.path.join(os.environ["PW_SESSION_DIR"], f"{daemon}-again.log"), "ab") as log:
            restarted_daemons.append(subprocess.Popen([daemon], stdout=log, stderr=log))
            pids[daemon] = str(restarted_daemons[-1].pid)
        with open(pids_file, "w") as f:
            f.write(" ".join(pids.values()) + "\n")

    def restart_wireplumber(self):
        self.restart("wireplumber")
        self.assertTrue(h.wait_until(lambda: subprocess.run(["pw-metadata", "0", "default.audio.sink"],
                                                            capture_output=True, text=True).stdout.count('"name"'),
                                     5.0))
        return time.monotonic()

    def test_a_pulse_app_after_a_pulse_server_restart_is_captured_and_muted(self):
        run = self.start("--mute", "--stereo")
        self.restart("pipewire-pulse")
        self.assertTrue(h.wait_until(lambda: os.path.exists(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse",
                                                                         "native")), 3.0))
        time.sleep(0.3)
        self.play_short_tone_muted("paplay", 880)
        self.assertEqual(run.stop(), 0, run.stderr())
        left, _ = h.channels(run.output(), 2)
        self.assertGreater(h.peak_level(left, 880), 0.45)
        self.assertEqual(h.target_keys(), [])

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
        self.restart_wireplumber()
        restarted = {run: run.written() for run in (unmuted, muted)}
        for _ in range(8):
            time.sleep(0.5)
            self.assertFalse(h.on_any_device(b.pid), "the muted app is on its device again")
        ended = {run: run.written() for run in (unmuted, muted)}
        for run, freq in ((unmuted, 440), (muted, 660)):
            self.assertEqual(run.stop(), 0, run.stderr())
            back, until = restarted[run], ended[run]
            for side, samples in zip(("left", "right"), h.channels(run.output(), 2)):
                # The session manager itself takes up to a second or so to configure our node
                # again (longer on a loaded machine); from then on nothing may be missing.
                span = h.window(samples, h.RATE, back + 2.0, until - back - 2.0)
                self.assertLess(h.longest_zero_run(span), h.RATE // 100, f"{freq} Hz: a gap on the {side}")
                self.assertAlmostEqual(h.goertzel(h.window(samples, h.RATE, until - 0.5, 0.5), freq, h.RATE), 0.5,
                                       delta=0.03, msg=f"{freq} Hz {side}")
        self.assertEqual(h.target_keys(), [])


if __name__ == "__main__":
    unittest.main()
