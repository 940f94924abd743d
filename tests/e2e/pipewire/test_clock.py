"""The stream's frame count against the monotonic clock, through a minute of players coming and
going, idle spells, a suspended sink and the driver changes they cause: a consumer that takes the
sample count as time (a transcriber's timestamps, a mix with a microphone) must not drift."""

import time
import unittest

import churn
import pwharness as h

# The default chunk: what the stream promises to stay within.
CHUNK = 0.2


class StreamTimeIsWallTime(h.PlayersAndRuns):
    def test_frames_written_follow_the_monotonic_clock_through_churn(self):
        # Small chunks, so that the file's size follows the audio closely.
        run = self.start("--chunk-duration", "0.02")
        meta = run.metadata()
        frame = meta["channels_per_frame"] * meta["bits_per_channel"] // 8
        clock = churn.FileClock([run.out_path], [frame], meta["sample_rate"])
        try:
            # The first seconds on the run's own clock, before anything plays.
            h.wait_until(lambda: run.written() > 1.0, timeout=10)
            start = time.monotonic()
            time.sleep(3.0)
            events = churn.churn(58.0, h.stereo_tone(440))
            time.sleep(3.0)
            end = time.monotonic()
        finally:
            clock.stop()
        # Not only at the end: a loss and an overlap may cancel out there.
        drifts = [(t - start, clock.drift(0, start, t)) for t in range(int(start) + 6, int(end) + 1, 2)]
        when, worst = max(drifts, key=lambda d: abs(d[1]))
        self.assertGreaterEqual(events, 20)
        self.assertLess(abs(worst), CHUNK,
                        f"{worst * 1000:+.0f} ms of audio against {when:.1f} s of monotonic time, through "
                        f"{events} driver-changing events")
        run.stop()
        self.assertEqual(run.status, 0, run.stderr())


if __name__ == "__main__":
    unittest.main()
