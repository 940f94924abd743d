"""Every app reads the level and placement it has on a stereo sink, whatever its own layout (mono,
stereo, 5.1, 7.1) and whatever the default sink's layout (stereo, mono, 5.1, 7.1), from the start or
after the default sink changes layout mid-run, muted and not. Run inside `scripts/pw-session run --`."""

import math
import os
import statistics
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
SILENT = 0.5 * 10 ** (-30 / 20)
CENTRE = 0.5 / math.sqrt(2)  # a genuine centre channel, folded at -3 dB to both sides
# Where an unmuted app reads otherwise, because PipeWire has already mixed it down to its sink's
# layout and only the sink's channels reach us: on a 5.1 sink a 7.1 app's side channel plays from
# the rear speaker at -3 dB (spa/plugins/audioconvert/channelmix-ops.c:341-345 in PipeWire 0.3.65,
# "assign SL+SR to RL+RR"), which we fold as rear content, -3 dB again.
SHAPED_BY_THE_SINK = {("7.1 side left", "5.1"): (0.25, 0.0)}


def steady_level(samples, freq):
    """The tone's level: the median over 100 ms windows (every tone here has whole cycles in one),
    so that a momentary hole, which other tests judge, does not pass for a level."""
    windows = [h.goertzel(h.window(samples, h.RATE, i / 10, 0.1), freq, h.RATE)
               for i in range(int(len(samples) / h.RATE * 10))]
    return statistics.median(windows)


def mono_tone_32(freq, encoding):
    """A one-channel 32-bit WAV at 44.1 kHz, which a Pulse player sends on as it is: float ones
    name no position, integer ones the centre (sox writes a channel mask)."""
    path = os.path.join(h._tones_dir, f"mono{encoding}{freq}.wav")
    if not os.path.exists(path):
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "32", "-e", encoding, path,
                        "synth", "30", "sine", str(freq), "vol", "0.5"], check=True)
    return path


class LayoutTest(h.PlayersAndRuns):

    def load_sink(self, name, layout):
        channel_map = SINKS[layout]
        loaded = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={name}",
                                 f"channels={channel_map.count(',') + 1}", f"channel_map={channel_map}"],
                                capture_output=True, text=True)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        module = loaded.stdout.strip()
        self.addCleanup(subprocess.run, ["pactl", "unload-module", module], capture_output=True)
        self.assertTrue(h.wait_until(lambda: h.node_id_by_name(name, h.pw_dump()), 2.0))
        return module

    def make_default(self, name):
        subprocess.run(["pw-metadata", "0", "default.configured.audio.sink", f'{{ "name": "{name}" }}',
                        "Spa:String:JSON"], check=True, capture_output=True)
        self.assertTrue(h.wait_until(lambda: f'"{name}"' in subprocess.run(
            ["pw-metadata", "0", "default.audio.sink"], capture_output=True, text=True).stdout, 3.0))

    def use_sink(self, layout):
        self.load_sink(f"layout_{layout}", layout)
        self.make_default(f"layout_{layout}")

    def release_sink_and_players(self):
        for p in self.players:
            p.stop()
        self.players.clear()
        self.doCleanups()  # unloads the sinks
        time.sleep(0.3)

    def wait_written(self, run, seconds):
        self.assertTrue(h.wait_until(lambda: run.written() >= seconds, seconds + 10.0), "the run fell behind")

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

    def test_every_app_reads_as_on_a_stereo_sink(self):
        # What each app plays, how, and what it reads on a stereo sink (left, right).
        apps = [
            ("centred stereo", h.stereo_tone(440), "pw-play", 440, 0.5, 0.5),
            ("left-only stereo", h.tone_file("left660", "sine", "660", "sine", "0"), "pw-play", 660, 0.5, 0.0),
            ("5.1 centre", h.tone_file("fc300", "sine", "0", "sine", "0", "sine", "300", "sine", "0", "sine", "0",
                                       "sine", "0", channels=6), "pw-play", 300, CENTRE, CENTRE),
            # Side channels fold like rear ones, at -3 dB to their own side.
            ("7.1 side left", h.tone_file("sl740", "sine", "0", "sine", "0", "sine", "0", "sine", "0", "sine", "0",
                                          "sine", "0", "sine", "740", "sine", "0", channels=8), "pw-play", 740,
             CENTRE, 0.0),
            ("mono float", mono_tone_32(520, "floating-point"), "paplay", 520, 0.5, 0.5),
            # PipeWire itself plays this one at 0.709 on a stereo sink (its centre twice).
            ("mono centre", mono_tone_32(600, "signed-integer"), "paplay", 600, 0.5, 0.5),
            ("mono", h.tone_file("mono880", "sine", "880", channels=1), "pw-play", 880, 0.5, 0.5),
        ]
        for layout in SINKS:
            for switch in (False, True):
                for mode in ([], ["--mute"]):
                    with self.subTest(layout=layout, switch=switch, mode=mode or "unmuted"):
                        try:
                            left, right = self.run_case(layout, switch, mode, apps)
                        finally:
                            self.release_sink_and_players()
                        # A one-channel sink keeps only the level (the mean of the two sides) of an
                        # app it plays; a muted app plays to our stereo park.
                        placed = layout != "mono" or mode
                        wrong = []
                        for what, _, _, freq, expected_left, expected_right in apps:
                            if not placed:
                                expected_left = expected_right = (expected_left + expected_right) / 2
                            if not mode and (what, layout) in SHAPED_BY_THE_SINK:
                                expected_left, expected_right = SHAPED_BY_THE_SINK[(what, layout)]
                            for side, samples, expected in (("left", left, expected_left),
                                                            ("right", right, expected_right)):
                                level = steady_level(samples, freq)
                                if not (level < SILENT if expected == 0 else
                                        expected / HALF_DB <= level <= expected * HALF_DB):
                                    wrong.append(f"{what}, {side}: {level:.3f}, not {expected:.3f}")
                        self.assertEqual(wrong, [])

    def run_case(self, layout, switch, mode, apps):
        """Both sides of 0.8 s of the capture, at least 1.6 s after the apps reached `layout`'s sink
        as the default: from the start, or after the default changed from a sink of another layout
        that then went away (as when a headset changes profile)."""
        if switch:
            first = "mono" if layout == "stereo" else "stereo"
            module = self.load_sink(f"first_{first}", first)
            self.make_default(f"first_{first}")
        else:
            self.use_sink(layout)
        players = [self.play(path, tool) for _, path, tool, *_ in apps]
        for p in players:
            self.assertTrue(h.wait_until(lambda: h.nodes_of_pid(p.pid), 3.0))
        run = self.start("--stereo", *mode)
        # Muted apps move in over the first few hundred milliseconds.
        self.wait_written(run, 1.5)
        start = 0.0
        if switch:
            self.use_sink(layout)
            subprocess.run(["pactl", "unload-module", module], check=True, capture_output=True)
            start = run.written()
        self.wait_written(run, start + 2.6)
        self.assertEqual(run.stop(), 0, run.stderr())
        return [h.window(c, h.RATE, start + 1.6, 0.8) for c in h.channels(run.output(), 2)]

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
