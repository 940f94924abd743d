"""A listed process ends and a new player is given its PID: the lists name the process that ended,
never the newcomer. Run inside `scripts/pw-session run --`; needs root to choose the next PID."""

import time
import unittest

import pwharness as h

NEXT_PID = "/proc/sys/kernel/ns_last_pid"
ENDED = "A listed process has ended; a process that takes its PID is not taken for it"


def level(run, freq, start, length):
    """The highest level of `freq` in a quarter second of the stretch."""
    return max(h.peak_level(h.window(c, h.RATE, start, length), freq) for c in h.channels(run.output(), 2))


class PidReuseTest(h.PlayersAndRuns):

    def play_as(self, pid, path, attempts=20):
        """A player that the kernel gives `pid`: the next PID is set just before each start, and a
        process elsewhere on the machine may take it first. None when no attempt got it."""
        for _ in range(attempts):
            try:
                with open(NEXT_PID, "w") as f:
                    f.write(str(pid - 1))
            except OSError as e:
                self.skipTest(f"cannot choose the next PID ({NEXT_PID}): {e}")
            player = self.play(path)
            if player.pid == pid:
                return player
            player.stop()
        return None

    def test_a_new_process_with_a_listed_pid_is_not_taken_for_the_listed_one(self):
        cases = [
            # name, options, the ended player's level while it played, the newcomer's level
            ("include", ["--include-processes"], 0.5, 0.0),
            ("include, muted", ["--mute", "--include-processes"], 0.5, 0.0),
            ("exclude", ["--exclude-processes"], 0.0, 0.5),
        ]
        for name, options, listed_level, new_level in cases:
            with self.subTest(name):
                for player in self.players:  # what a failed case left playing
                    player.stop()
                listed = self.play(h.stereo_tone(440)).wait_playing()
                pid = listed.pid
                run = self.start("--stereo", *options, str(pid))
                self.assertTrue(h.wait_until(lambda: run.written() >= 1.2, 10.0), run.stderr())
                self.assertAlmostEqual(level(run, 440, 0.4, 0.6), listed_level, delta=0.03,
                                       msg="the listed player, before it ended")

                listed.stop()
                newcomer = self.play_as(pid, h.stereo_tone(1000))
                if newcomer is None:
                    run.stop()
                    self.skipTest(f"PID {pid} went to other processes every time")
                # Unless it is wrongly taken for the listed player, it plays on its sink.
                newcomer.wait_playing()
                since = run.written()
                self.assertTrue(h.wait_until(lambda: run.written() >= since + 1.7, 10.0), run.stderr())
                if "--mute" in options:
                    dump = h.pw_dump()
                    self.assertTrue(h.linked_to_sink(pid, dump), "the newcomer left its sink")
                    self.assertFalse(set(h.links(dump)) & {(n, b) for n in h.nodes_of_pid(pid, dump)
                                                           for b in h.brevlo_nodes(dump)},
                                     "the newcomer is linked to brevlo")
                self.assertEqual(run.stop(), 0, run.stderr())
                # A window that starts a chunk and more after the newcomer began.
                self.assertAlmostEqual(level(run, 1000, since + 0.5, 1.0), new_level, delta=0.03,
                                       msg="the newcomer")
                told = [line["data"].get("context") for line in run.lines()
                        if line.get("message_type") == "info" and line["data"].get("message") == ENDED]
                self.assertEqual(len(told), 1, run.stderr())
                self.assertEqual(told[0]["pid"], str(pid))
                newcomer.stop()


if __name__ == "__main__":
    unittest.main()
