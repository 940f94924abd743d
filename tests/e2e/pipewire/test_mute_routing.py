"""Muted runs on a desktop of several sinks: whatever layout each app's sink has, the capture hears
every app whole and no device hears any of them, not even a stream that starts during the run;
the default sink may change or go; runs hand apps over to each other. What a device plays is
measured on its monitor. Run inside `scripts/pw-session run --`."""

import signal
import subprocess
import tempfile
import time
import unittest

import pwharness as h

SINKS = {
    "stereo": "front-left,front-right",
    "5.1": "front-left,front-right,front-center,lfe,rear-left,rear-right",
    "7.1": "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right",
    "mono": "mono",
}
WINDOW = 0.05  # a hole is a 50 ms window where a tone that plays reads below HOLE
HOLE = 0.05
# A tone heard on a device: well above the dither of a silent monitor, far below the 0.5 it plays at.
AUDIBLE = 0.01
HALF_DB = 10 ** (0.5 / 20)


def ours(keys):
    """The keys a run left (the session manager notes "-1", following the default, by itself)."""
    return [k for k in keys if k["key"] == "brevlo.return-target" or "brevlo" in str(k.get("value"))]


def levels(samples, freq, start, end):
    """The tone's level in each 50 ms window from `start` to `end` (seconds)."""
    return [h.goertzel(h.window(samples, h.RATE, t, WINDOW), freq, h.RATE)
            for t in (start + i * WINDOW for i in range(int((end - start) / WINDOW)))]


class Monitor:
    """What a sink plays, recorded from its monitor (float32 stereo) while it runs."""

    def __init__(self, sink):
        self.path = tempfile.mktemp(suffix=".raw", dir=h._scratch)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["parec", "-d", f"{sink}.monitor", "--format=float32le", "--rate=48000",
                                      "--channels=2", "--latency-msec=20", "--raw", self.path],
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        """Both sides; the recording must span most of the time it ran, or it proves nothing."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        with open(self.path, "rb") as f:
            sides = h.channels(f.read(), 2)
        ran = time.monotonic() - self.started
        assert len(sides[0]) >= (ran - 0.6) * h.RATE, f"{len(sides[0]) / h.RATE:.2f} s recorded of {ran:.2f} s"
        return sides

    def loudest(self, freq, start=0.0):
        """The highest level of `freq` in any 50 ms window on either side, from `start` on."""
        sides = self.stop()
        return max((max(levels(s, freq, start, len(s) / h.RATE - WINDOW), default=0.0) for s in sides), default=0.0)


class MuteRoutingTest(h.PlayersAndRuns):

    def setUp(self):
        super().setUp()
        self.captured_from = []

    def sink(self, name, channel_map):
        loaded = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={name}",
                                 f"channels={channel_map.count(',') + 1}", f"channel_map={channel_map}"],
                                capture_output=True, text=True)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        self.addCleanup(subprocess.run, ["pactl", "unload-module", loaded.stdout.strip()], capture_output=True)
        self.assertTrue(h.wait_until(lambda: h.node_id_by_name(name, h.pw_dump()), 2.0))
        return loaded.stdout.strip()

    def play_on(self, sink, freq, tool="pw-play"):
        target = ["--target", sink] if tool == "pw-play" else ["-d", sink]
        player = subprocess.Popen([tool, *target, h.stereo_tone(freq)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (player.terminate(), player.wait()))
        self.assertTrue(h.wait_until(lambda: h.nodes_of_pid(player.pid), 3.0))
        return player

    def assert_whole(self, run, freqs, start, end, level=0.5):
        """Every tone in `freqs` at its level on both sides, with no hole, from `start` to `end`."""
        freqs = freqs if isinstance(freqs, (list, tuple)) else [freqs]
        holes = {}
        for freq in freqs:
            for side, samples in zip(("left", "right"), h.channels(run.output(), 2)):
                found = levels(samples, freq, start, end)
                holes[f"{freq} Hz {side}"] = [round(start + i * WINDOW, 2) for i, v in enumerate(found) if v < HOLE]
        self.assertEqual({k: v for k, v in holes.items() if v}, {}, "holes (seconds into the run)")
        for freq in freqs:
            for side, samples in zip(("left", "right"), h.channels(run.output(), 2)):
                found = levels(samples, freq, start, end)
                mean = sum(found) / len(found)
                self.assertTrue(level / HALF_DB <= mean <= level * HALF_DB, f"{freq} Hz {side}: {mean:.3f}")

    def test_apps_on_sinks_of_every_layout_are_captured_whole_and_heard_nowhere(self):
        freqs = {"stereo": 440, "5.1": 550, "7.1": 660, "mono": 770}
        for layout, channel_map in SINKS.items():
            self.sink(f"apps_{layout}", channel_map)
        for layout, freq in freqs.items():
            self.play_on(f"apps_{layout}", freq)
        time.sleep(0.5)
        run = self.start("--mute", "--stereo")
        time.sleep(0.5)
        monitors = {layout: Monitor(f"apps_{layout}") for layout in SINKS}
        monitors["speakers"] = Monitor(h.SPEAKERS)
        time.sleep(4.0)
        heard = {name: max(m.loudest(f) for f in freqs.values()) for name, m in monitors.items()}
        self.assertEqual(run.stop(), 0, run.stderr())
        # Every tone whole, at its level, from the first second on (the apps move in before).
        self.assert_whole(run, list(freqs.values()), 1.0, 4.5)
        for name, level in heard.items():
            self.assertLess(level, AUDIBLE, f"heard on {name}")
        self.assertTrue(h.wait_until(lambda: not h.brevlo_nodes(), 2.0))
        self.assertEqual(h.target_keys(), [])

    def test_a_stream_that_starts_during_a_muted_run_is_never_heard(self):
        run = self.start("--mute", "--stereo")
        time.sleep(0.5)
        for tool, freq in (("pw-play", 880), ("paplay", 990)):
            with self.subTest(tool):
                monitor = Monitor(h.SPEAKERS)
                time.sleep(0.3)
                started = run.written()
                player = self.play_on(h.SPEAKERS, freq, tool)
                time.sleep(1.5)
                self.assertLess(monitor.loudest(freq), AUDIBLE, f"{tool} was heard on the speakers")
                player.terminate()
                player.wait()
                self.captured_from.append((freq, started))
        self.assertEqual(run.stop(), 0, run.stderr())
        # Captured whole once it plays (a Pulse client starts writing a little after its stream;
        # `started` may lag the player's start by a chunk).
        for freq, started in self.captured_from:
            left, right = h.channels(run.output(), 2)
            for samples in (left, right):
                found = levels(samples, freq, started + 0.7, started + 1.4)
                self.assertEqual(sum(1 for v in found if v < HOLE), 0, f"{freq} Hz not captured whole")

    def test_the_default_sink_changing_or_going_changes_nothing_in_a_muted_capture(self):
        left_only = h.tone_file("left660", "sine", "660", "sine", "0")
        player = subprocess.Popen(["pw-play", left_only], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (player.terminate(), player.wait()))
        centred = self.play_on(h.SPEAKERS, 440)
        self.assertTrue(h.wait_until(lambda: h.nodes_of_pid(player.pid), 3.0))
        time.sleep(0.3)
        run = self.start("--mute", "--stereo")
        time.sleep(1.0)
        changes = []
        for layout in ("mono", "5.1"):
            module = self.sink(f"default_{layout}", SINKS[layout])
            subprocess.run(["pw-metadata", "0", "default.configured.audio.sink", f'{{ "name": "default_{layout}" }}',
                            "Spa:String:JSON"], check=True, capture_output=True)
            changes.append(run.written())
            time.sleep(1.0)
            subprocess.run(["pactl", "unload-module", module], check=True, capture_output=True)
            changes.append(run.written())
            time.sleep(1.0)
        self.assertEqual(run.stop(), 0, run.stderr())
        self.assert_whole(run, 440, 0.8, changes[-1] + 0.8)
        left, right = h.channels(run.output(), 2)
        found = levels(left, 660, 0.8, changes[-1] + 0.8)
        self.assertEqual(sum(1 for v in found if v < HOLE), 0, "the left-only tone has holes")
        self.assertTrue(0.5 / HALF_DB <= sum(found) / len(found) <= 0.5 * HALF_DB)
        self.assertLess(max(levels(right, 660, 0.8, changes[-1] + 0.8)), 0.5 * 10 ** (-30 / 20), "left went right")

    def test_muted_runs_hand_apps_over_without_a_blip_or_a_hole(self):
        a = self.play_on(h.SPEAKERS, 440)
        b = self.play_on(h.SPEAKERS, 660, "paplay")
        time.sleep(0.5)
        for ending in ("first stops", "second stops", "first is killed"):
            with self.subTest(ending):
                first = self.start("--mute", "--stereo", "--include-processes", str(a.pid), str(b.pid))
                self.assertTrue(h.wait_until(lambda: not h.on_any_device(a.pid) and not h.on_any_device(b.pid), 1.0))
                second = self.start("--mute", "--stereo", "--include-processes", str(a.pid), str(b.pid))
                time.sleep(0.5)
                monitor = Monitor(h.SPEAKERS)
                time.sleep(0.5)
                stopping, staying = (second, first) if ending == "second stops" else (first, second)
                handed = staying.written()
                stopping.stop(signal.SIGKILL if ending == "first is killed" else signal.SIGINT)
                time.sleep(1.0)
                sides = monitor.stop()
                heard = max(max(levels(s, f, 0.0, len(s) / h.RATE - WINDOW), default=0.0)
                            for s in sides for f in (440, 660))
                self.assertEqual(staying.stop(), 0, staying.stderr())
                self.assertLess(heard, AUDIBLE, "a blip on the speakers")
                self.assert_whole(staying, [440, 660], handed - 0.5, handed + 0.9)
                self.assertTrue(h.wait_until(lambda: h.linked_to_sink(a.pid) and h.linked_to_sink(b.pid), 1.0))
                self.assertEqual(ours(h.target_keys()), [])

    def test_two_muted_runs_started_together_keep_the_app_muted_when_one_stops(self):
        # Both plan the app at the same moment, each from a view that the other's writes have not
        # reached yet, and the first stops while their writes may still be on their way: the app
        # must stay with the second. Measured before the fix: 1 try in 40 heard (none in 20 when
        # the first ran half a second).
        long_tone = h.tone_file("t440long", "sine", "440", seconds=120)  # outlasts every try

        def start_player():
            player = subprocess.Popen(["pw-play", long_tone], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (player.poll() is None and player.terminate(), player.wait()))
            self.assertTrue(h.wait_until(lambda: h.linked_to_sink(player.pid), 3.0))
            return player

        player = start_player()
        tries, heard, crashed = 20, [], []
        for attempt in range(tries):
            args = ("--mute", "--include-processes", str(player.pid))
            monitor = Monitor(h.SPEAKERS)
            first = h.Run(*args)
            second = h.Run(*args)
            self.runs += [first, second]
            first.wait_stream_start()
            second.wait_stream_start()
            self.assertEqual(first.stop(), 0, first.stderr())
            stopped = time.monotonic() - monitor.started
            # Whatever the second run needs to take the app over, it has had by then.
            time.sleep(1.2)
            if monitor.loudest(440, stopped + 0.3) >= AUDIBLE or h.on_any_device(player.pid):
                heard.append(attempt)
            self.assertEqual(second.stop(), 0, second.stderr())
            if player.poll() is not None:
                # pw-play itself dies now and then as its stream moves between parks (SIGSEGV in
                # its PipeWire 0.3.65 library, seen 1 try in about 30, before and after this
                # change): not the routing's doing, but counted and shown.
                crashed.append((attempt, player.returncode))
                player = start_player()
                continue
            self.assertTrue(h.wait_until(lambda: h.linked_to_sink(player.pid), 1.0),
                            f"try {attempt}: not back; keys {h.target_keys()}, links {h.links()}")
        print(f"\nheard on the speakers after the first run stopped: {len(heard)} of {tries} tries; "
              f"player died in {crashed}", flush=True)
        self.assertEqual(heard, [])

if __name__ == "__main__":
    unittest.main()
