"""The captured level and placement do not depend on the default sink's layout: stereo, mono, 5.1
and 7.1 null sinks, with stereo, left-only and genuine 5.1 players, muted and not. Run inside
`scripts/pw-session run --`."""

import math
import subprocess
import time
import unittest

import pwharness as h

SINKS = {
    "stereo": "front-left,front-right",
    "mono": "mono",
    "5.1": "front-left,front-right,front-center,lfe,rear-left,rear-right",
    "7.1": "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right",
}
HALF_DB = 10 ** (0.5 / 20)


class LayoutTest(h.PlayersAndRuns):

    def use_sink(self, layout):
        channel_map = SINKS[layout]
        loaded = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name=layout_{layout}",
                                 f"channels={channel_map.count(',') + 1}", f"channel_map={channel_map}"],
                                capture_output=True, text=True)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        module = loaded.stdout.strip()
        self.addCleanup(subprocess.run, ["pactl", "unload-module", module], capture_output=True)
        subprocess.run(["pw-metadata", "0", "default.configured.audio.sink", f'{{ "name": "layout_{layout}" }}',
                        "Spa:String:JSON"], check=True, capture_output=True)
        self.assertTrue(h.wait_until(lambda: f'layout_{layout}' in subprocess.run(
            ["pw-metadata", "0", "default.audio.sink"], capture_output=True, text=True).stdout, 3.0))

    def release_sink_and_players(self):
        for p in self.players:
            p.stop()
        self.players.clear()
        self.doCleanups()  # unloads the sink
        time.sleep(0.3)

    def capture(self, args, *players):
        run = self.start(*args)
        for p in players:
            self.assertTrue(h.wait_until(lambda: h.nodes_of_pid(p.pid), 3.0))
        # Muted apps move in over the first few hundred milliseconds; judge the level after that.
        time.sleep(2.5)
        self.assertEqual(run.stop(), 0, run.stderr())
        count = 1 if "--stereo" not in args else 2
        return [h.window(c, h.RATE, 1.2, 0.8) for c in h.channels(run.output(), count)]

    def assert_level(self, samples, freq, expected, what):
        level = h.goertzel(samples, freq, h.RATE)
        self.assertTrue(expected / HALF_DB <= level <= expected * HALF_DB, f"{what}: {level:.3f}, not {expected:.3f}")

    def test_levels_and_placement_on_every_sink_layout(self):
        centred = h.stereo_tone(440)
        left_only = h.tone_file("left660", "sine", "660", "sine", "0")  # right: a 0 Hz "sine" is silence
        surround = h.tone_file("fc300", "sine", "0", "sine", "0", "sine", "300", "sine", "0", "sine", "0", "sine", "0",
                               channels=6)
        for layout in SINKS:
            for mode in ([], ["--mute"]):
                with self.subTest(layout=layout, mode=mode or "unmuted"):
                    self.use_sink(layout)
                    try:
                        players = [self.play(centred), self.play(left_only), self.play(surround)]
                        left, right = self.capture(["--stereo", *mode], *players)
                    finally:
                        self.release_sink_and_players()
                    self.assert_level(left, 440, 0.5, "centred, left")
                    self.assert_level(right, 440, 0.5, "centred, right")
                    # A genuine centre channel, folded at -3 dB to both sides.
                    self.assert_level(left, 300, 0.5 / math.sqrt(2), "centre, left")
                    self.assert_level(right, 300, 0.5 / math.sqrt(2), "centre, right")
                    if layout != "mono":
                        self.assert_level(left, 660, 0.5, "left-only, left")
                        self.assertLess(h.goertzel(right, 660, h.RATE), 0.5 * 10 ** (-30 / 20), "left-only, right")

    def test_mono_output_keeps_the_level_of_centred_content(self):
        for layout in ("stereo", "5.1", "mono"):
            with self.subTest(layout=layout):
                self.use_sink(layout)
                try:
                    (mono,) = self.capture([], self.play(h.stereo_tone(440)))
                finally:
                    self.release_sink_and_players()
                self.assert_level(mono, 440, 0.5, "mono")


if __name__ == "__main__":
    unittest.main()
