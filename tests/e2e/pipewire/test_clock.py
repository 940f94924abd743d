"""The stream's frame count against the monotonic clock, through lone players back to back with the
sink suspending between them, then a round of players coming and going, overlapping, an idle
spell and a sink suspended under a player, and the driver changes they cause: a consumer that
takes the sample count as time (a transcriber's timestamps, a mix with a microphone) must not
drift. Held to what the README promises: within 50 ms of the clock at every moment, within 4 ms
after any silence."""

import time
import unittest

import churn
import pwharness as h

IN_SOUND = 0.050
AFTER_SILENCE = 0.004
# What churn.FileClock's reading may add: the best write's latency and the part of a chunk held
# back differ from window to window by up to a few milliseconds, less over the longer windows of
# a silence.
MEASURED_MOMENT = 0.005
MEASURED_SILENCE = 0.002


class StreamTimeIsWallTime(h.PlayersAndRuns):
    def test_frames_written_follow_the_monotonic_clock_through_churn(self):
        # Small chunks, so that little of a chunk waits for the next cycle.
        run = self.start("--chunk-duration", "0.005")
        meta = run.metadata()
        frame = meta["channels_per_frame"] * meta["bits_per_channel"] // 8
        clock = churn.FileClock([run.out_path], [frame], meta["sample_rate"])
        try:
            # The first seconds on the run's own clock, before anything plays.
            h.wait_until(lambda: run.written() > 1.0, timeout=10)
            start = time.monotonic()
            time.sleep(2.0)
            spells = churn.lone_players(50.0, h.stereo_tone(440))
            lone_end = time.monotonic()
            events = 2 * len(spells) + churn.churn(30.0, h.stereo_tone(440))
            time.sleep(2.0)
            end = time.monotonic()
        finally:
            clock.stop()
        self.assertGreaterEqual(events, 30)
        # At every moment, not only at the end: a loss and an overlap may cancel out there.
        timeline = clock.timeline(0, start, end)
        when, worst = max(timeline, key=lambda d: abs(d[1]))
        self.assertLess(abs(worst), IN_SOUND + MEASURED_MOMENT,
                        f"{worst * 1000:+.1f} ms of audio against {when:.1f} s of monotonic time, through "
                        f"{events} driver-changing events")
        silences = clock.after_silences(0, start, churn.silences(spells, lone_end))
        self.assertGreaterEqual(len(silences), 3)
        when, worst = max(silences, key=lambda d: abs(d[1]))
        self.assertLess(abs(worst), AFTER_SILENCE + MEASURED_SILENCE,
                        f"{worst * 1000:+.1f} ms off the clock in the silence at {when:.1f} s, after "
                        f"{len(spells)} lone players")
        run.stop()
        self.assertEqual(run.status, 0, run.stderr())


if __name__ == "__main__":
    unittest.main()
