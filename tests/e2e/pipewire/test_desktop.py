"""What a real desktop does to a capture: players that start during a muted run, two runs at once,
the user moving a tapped app, a graph that changes rate, closed standard descriptors and sandboxed
players. Run inside `scripts/pw-session run --`."""

import os
import signal
import subprocess
import time
import unittest

import pwharness as h


def level_at(run, freq, start, length=0.5, count=2):
    return max(h.goertzel(h.window(c, h.RATE, start, length), freq, h.RATE) for c in h.channels(run.output(), count))


def linked_to(pid, sink_name, dump=None):
    dump = dump if dump is not None else h.pw_dump()
    sink = h.node_id_by_name(sink_name, dump)
    nodes = h.nodes_of_pid(pid, dump)
    pairs = set(h.links(dump))
    return bool(nodes) and all((n, sink) in pairs for n in nodes)


class MutedRunTest(h.PlayersAndRuns):

    def test_players_that_start_during_a_muted_run_play_to_the_end_and_are_captured(self):
        # The same app again and again, Pulse and native: the session manager must never be left
        # with a stream it will not link.
        players = [("paplay", 500), ("paplay", 700), ("pw-play", 900), ("paplay", 500), ("pw-play", 1100)]
        run = self.start("--mute", "--stereo")
        for tool, freq in players:
            with self.subTest(f"{tool} {freq} Hz"):
                self.play_short_tone_muted(tool, freq)
        self.assertEqual(run.stop(), 0, run.stderr())
        left, right = h.channels(run.output(), 2)
        for freq in {f for _, f in players}:
            self.assertGreater(h.peak_level(left, freq), 0.45, f"{freq} Hz missing")
        self.assertFalse(any(line.get("message_type") == "error" for line in run.lines()), run.stderr())
        # Players that end normally are the graph's churn, not errors.
        self.assertNotIn("PipeWire reported an error", run.messages())
        self.assert_nothing_remembered()

    def test_a_killed_muted_run_puts_every_app_back_where_it_was(self):
        # One app on the default sink, one the user sent to another sink.
        self.null_sink("elsewhere")
        a = self.play(h.stereo_tone(440)).wait_playing()
        b = self.play(h.stereo_tone(660))
        self.assertTrue(h.wait_until(lambda: h.nodes_of_pid(b.pid), 2.0))
        (node_b,) = h.nodes_of_pid(b.pid)
        subprocess.run(["pw-metadata", str(node_b), "target.object", "elsewhere"], check=True, capture_output=True)
        self.assertTrue(h.wait_until(lambda: linked_to(b.pid, "elsewhere"), 2.0))
        killed = self.start("--mute", "--include-processes", str(a.pid), str(b.pid))
        self.assertTrue(h.wait_until(lambda: not h.on_any_device(a.pid) and not h.on_any_device(b.pid), 1.0))
        time.sleep(0.5)
        killed.stop(signal.SIGKILL)
        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(a.pid) and linked_to(b.pid, "elsewhere"), 1.0),
                        "not back where they were within a second")
        # And they stay there, with nothing of the run left in the metadata.
        time.sleep(1.0)
        self.assertTrue(h.linked_to_sink(a.pid) and linked_to(b.pid, "elsewhere"))
        self.assertEqual([k["value"] for k in h.target_keys()], ["elsewhere"])
        self.assertEqual(h.brevlo_nodes(), [])

    def test_keys_that_a_killed_run_left_are_tidied_by_the_next_run(self):
        # As a run would leave them if it and its guardian were both killed: its park's name, and
        # where the app was before.
        self.null_sink("elsewhere")
        a = self.play(h.stereo_tone(440)).wait_playing()
        (node,) = h.nodes_of_pid(a.pid)
        for key, value in (("brevlo.return-target", "=elsewhere"),
                           ("target.object", "brevlo-aggregate-device.killed.mute")):
            subprocess.run(["pw-metadata", str(node), key, value], check=True, capture_output=True)
        later = self.start("--include-processes", str(a.pid))
        self.assertTrue(h.wait_until(lambda: linked_to(a.pid, "elsewhere"), 1.0), "the app was not put back")
        self.assertEqual([k["value"] for k in h.target_keys()], ["elsewhere"])
        self.assertEqual(later.stop(), 0, later.stderr())
        self.assertNotIn("brevlo", h.remembered_targets())

    def test_a_tapped_app_stays_muted_while_any_muted_run_taps_it(self):
        for first_to_stop in ("first", "second"):
            with self.subTest(f"the {first_to_stop} run stops first"):
                a = self.play(h.stereo_tone(440)).wait_playing()
                one = self.start("--mute", "--stereo", "--include-processes", str(a.pid))
                self.assertTrue(h.wait_until(lambda: not h.on_any_device(a.pid), 1.0))
                two = self.start("--mute", "--stereo", "--include-processes", str(a.pid))
                time.sleep(1.0)
                self.assertFalse(h.on_any_device(a.pid))
                stopping, staying = (one, two) if first_to_stop == "first" else (two, one)
                stopped_at = staying.written()
                self.assertEqual(stopping.stop(), 0, stopping.stderr())
                time.sleep(0.3)
                self.assertFalse(h.on_any_device(a.pid), "the app came back while a muted run taps it")
                time.sleep(1.0)
                self.assertFalse(h.on_any_device(a.pid))
                self.assertEqual(staying.stop(), 0, staying.stderr())
                # Both heard the app for their whole run.
                self.assertAlmostEqual(level_at(stopping, 440, 0.3), 0.5, delta=0.03)
                self.assertAlmostEqual(level_at(staying, 440, 0.3), 0.5, delta=0.03)
                self.assertAlmostEqual(level_at(staying, 440, stopped_at + 0.3), 0.5, delta=0.03)
                self.assertTrue(h.wait_until(lambda: h.linked_to_sink(a.pid), 1.0), "the app did not come back")
                self.assert_nothing_remembered()
                a.stop()

    def null_sink(self, name):
        module = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={name}"], check=True,
                                capture_output=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["pactl", "unload-module", module], capture_output=True)
        self.assertTrue(h.wait_until(lambda: h.node_id_by_name(name, h.pw_dump()), 2.0))

    def test_the_users_move_wins_and_is_kept(self):
        # Two sinks of our own, "main" the user's default.
        self.null_sink("main")
        self.null_sink("elsewhere")
        subprocess.run(["pw-metadata", "0", "default.configured.audio.sink", '{ "name": "main" }', "Spa:String:JSON"],
                       check=True, capture_output=True)
        a = self.play(h.stereo_tone(440))
        self.assertTrue(h.wait_until(lambda: linked_to(a.pid, "main"), 3.0))
        run = self.start("--mute", "--stereo", "--include-processes", str(a.pid))
        self.assertTrue(h.wait_until(lambda: not h.on_any_device(a.pid), 1.0))
        time.sleep(0.5)
        moved_at = run.written()
        (node,) = h.nodes_of_pid(a.pid)
        subprocess.run(["pw-metadata", str(node), "target.object", "elsewhere"], check=True, capture_output=True)
        self.assertTrue(h.wait_until(lambda: linked_to(a.pid, "elsewhere"), 1.0), "the user's move did not happen")
        time.sleep(1.0)
        self.assertEqual(run.stop(), 0, run.stderr())
        self.assertTrue(run.find("info", "A tapped stream was moved elsewhere; it stays tapped but is no longer muted"))
        left, _ = h.channels(run.output(), 2)
        # A link takes a graph cycle or two to flow (2048 frames each here), and ours can only be
        # made as the session manager's go.
        around_move = h.window(left, h.RATE, moved_at - 0.3, 1.0)
        self.assertLess(h.longest_zero_run(around_move), h.RATE // 10, "a gap in the capture")
        self.assertAlmostEqual(level_at(run, 440, moved_at + 0.5, 0.4), 0.5, delta=0.03)
        # The user's choice outlives the run.
        self.assertTrue(linked_to(a.pid, "elsewhere"))
        self.assertEqual([k["value"] for k in h.target_keys()], ["elsewhere"])


class GraphRateTest(h.PlayersAndRuns):

    def setUp(self):
        super().setUp()
        subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.allowed-rates", "[ 44100 48000 ]"],
                       check=True, capture_output=True)

    def tearDown(self):
        subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.allowed-rates", "[ 48000 ]"],
                       check=True, capture_output=True)
        super().tearDown()

    def test_the_stream_keeps_its_announced_rate_when_the_graph_changes_rate(self):
        tone = h.tone_file("t1000_44k", "sine", "1000", rate=44100, seconds=2)
        for name, args, rate, encoding in [("device format", [], 48000, "pcm_f32le"),
                                           ("converted", ["--sample-rate", "16000"], 16000, "pcm_s16le")]:
            with self.subTest(name):
                run = self.start("--stereo", *args)
                time.sleep(0.5)
                p = self.play(tone)
                self.assertEqual(p.proc.wait(4), 0)
                time.sleep(0.5)
                self.assertEqual(run.stop(), 0, run.stderr())
                self.assertEqual(run.metadata()["sample_rate"], rate)
                left, right = h.channels(run.output(), 2, encoding)
                onset = next(i for i, v in enumerate(left) if abs(v) > 0.1) / rate
                self.assertGreater(onset, 0.3)  # silence before the player
                for side in (left, right):
                    playing = h.window(side, rate, onset + 0.3, 1.2)
                    self.assertAlmostEqual(h.goertzel(playing, 1000, rate), 0.5, delta=0.03)
                    self.assertLess(h.goertzel(playing, 1088, rate), 0.01)  # 44.1 kHz audio read as 48 kHz
                    self.assertLess(h.longest_zero_run(playing), rate // 100)


class DescriptorTest(h.PlayersAndRuns):

    def test_a_closed_stdout_is_refused_before_the_audio_system_is_touched(self):
        proc = subprocess.run(["bash", "-c", f'exec "{h.BREVLO}" >&-'], capture_output=True, timeout=10)
        self.assertEqual(proc.returncode, 1)
        lines = proc.stderr.decode().splitlines()
        self.assertIn('"Standard output is closed"', lines[0])
        self.assertEqual(lines[-1], "Error: failure")
        self.assertNotIn("Connected to PipeWire", proc.stderr.decode())

    def test_closed_stdin_and_stderr_become_dev_null(self):
        out = os.path.join(h._scratch, "closed_fds.raw")
        with open(out, "wb") as f:
            proc = subprocess.Popen(["bash", "-c", f'exec "{h.BREVLO}" <&- 2>&-'], stdout=f)
        try:
            self.assertTrue(h.wait_until(lambda: os.path.getsize(out) > 0, 5.0), "no audio")
            for fd in (0, 2):
                self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/{fd}"), "/dev/null")
        finally:
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(10), 0)


class SandboxTest(h.PlayersAndRuns):

    def sandboxed_player(self, freq):
        """paplay in a PID namespace of its own (as every Flatpak app is): it calls itself PID 1."""
        outer = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", "paplay", h.stereo_tone(freq)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (outer.poll() is None and outer.terminate(), outer.wait()))
        children = h.wait_until(lambda: subprocess.run(["pgrep", "-P", str(outer.pid)], capture_output=True,
                                                       text=True).stdout.split(), 3.0)
        if outer.poll() is not None or not children:
            self.skipTest("cannot make a PID namespace here")
        pid = int(children[0])
        self.assertTrue(h.wait_until(lambda: any(
            o["type"] == "PipeWire:Interface:Client" and
            (o.get("info") or {}).get("props", {}).get("application.process.id") == 1
            for o in h.pw_dump()), 3.0), "the sandboxed player never connected")
        time.sleep(0.5)
        return pid

    def test_a_sandboxed_app_is_found_by_its_host_pid(self):
        pid = self.sandboxed_player(660)
        other = self.play(h.stereo_tone(440)).wait_playing()
        for name, args, expected in [("include", ["--include-processes", str(pid)], {660: True, 440: False}),
                                     ("exclude", ["--exclude-processes", str(pid)], {660: False, 440: True})]:
            with self.subTest(name):
                run = self.start("--stereo", *args)
                time.sleep(1.2)
                self.assertEqual(run.stop(), 0, run.stderr())
                for freq, present in expected.items():
                    level = level_at(run, freq, 0.5)
                    if present:
                        self.assertAlmostEqual(level, 0.5, delta=0.03, msg=f"{freq} Hz")
                    else:
                        self.assertLess(level, 0.01, f"{freq} Hz")
        other.stop()


if __name__ == "__main__":
    unittest.main()
