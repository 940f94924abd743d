"""What a muted run leaves of what the user owns: the sink the session manager remembers for each
app and its state files, whatever way the run ends; a stream the user moves into a park; the
helper process that a muted run starts. Run inside `scripts/pw-session run --`."""

import os
import signal
import subprocess
import time
import unittest

import pwharness as h

DESK = "desk"
# The session manager writes what it remembers a second after the last change.
SAVED = 1.3


def state_files():
    """Every file of the session manager's state, by name, as bytes."""
    folder = os.path.join(os.environ["XDG_STATE_HOME"], "wireplumber")
    files = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return files


def linked_to(pid, sink, dump=None):
    """Whether every playback node of `pid` feeds `sink` and nothing else but brevlo's captures."""
    dump = dump if dump is not None else h.pw_dump()
    target = h.node_id_by_name(sink, dump)
    nodes = h.nodes_of_pid(pid, dump)
    captures = set(h.capture_nodes(dump))
    pairs = set(h.links(dump))
    return bool(nodes) and all((n, target) in pairs for n in nodes) and \
        all(i == target or i in captures for o, i in pairs if o in nodes)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def park_name(dump=None):
    dump = dump if dump is not None else h.pw_dump()
    names = [h._props(o).get("node.name") for o in dump if o["type"] == "PipeWire:Interface:Node"]
    return next((n for n in names if n and n.startswith("brevlo-aggregate-device") and n.endswith(".mute")), None)


class UserStateTest(h.PlayersAndRuns):

    def setUp(self):
        super().setUp()
        loaded = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={DESK}",
                                 "channels=2", "channel_map=front-left,front-right"], capture_output=True, text=True)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        self.addCleanup(subprocess.run, ["pactl", "unload-module", loaded.stdout.strip()], capture_output=True)
        self.assertTrue(h.wait_until(lambda: h.node_id_by_name(DESK, h.pw_dump()), 2.0))

    def send_paplay_to_the_desk_once(self):
        """The user sends paplay to the desk once; the session manager remembers it for paplay."""
        if f"paplay:target={DESK}" in h.remembered_targets():
            return
        first = self.play(h.stereo_tone(440), "paplay").wait_playing()
        # A sink the session manager has only just taken on may not be a target yet: on a busy
        # machine the first move can come to nothing (no Brevlo runs here), so it is asked again.
        for _ in range(3):
            subprocess.run(["pactl", "move-sink-input", self.sink_input_of(first.pid), DESK], check=True)
            if h.wait_until(lambda: linked_to(first.pid, DESK), 2.0):
                break
        # Written a second after the last change; a busy session manager takes longer.
        self.assertTrue(h.wait_until(lambda: f"paplay:target={DESK}" in h.remembered_targets(), 6.0),
                        f"not remembered: {h.remembered_targets()!r}, links {h.links()}")
        first.stop()
        time.sleep(SAVED)  # whatever its end changes is saved too

    def paplay_on_desk(self):
        """A Pulse player that the session manager sends to the desk by itself, as it remembers."""
        player = self.play(h.stereo_tone(440), "paplay")
        self.assertTrue(h.wait_until(lambda: linked_to(player.pid, DESK), 3.0), "not sent to the desk")
        return player

    def test_the_sink_a_user_chose_stays_remembered_however_a_muted_run_ends(self):
        self.send_paplay_to_the_desk_once()
        # The apps' own first streams are remembered (their volumes, by role): they play once
        # before the picture is taken. No run of brevlo comes before it: not even the first run
        # ever may leave a trace (the capture node is a filter, of which the session manager
        # remembers nothing).
        self.play(h.stereo_tone(660)).wait_playing().stop()
        time.sleep(SAVED)
        before = state_files()

        endings = ("SIGINT", "SIGKILL of brevlo", "stdout closed", "SIGKILL of brevlo and its helper")
        for ending in endings:
            with self.subTest(ending):
                desk = self.paplay_on_desk()
                other = self.play(h.stereo_tone(660)).wait_playing()  # on the default, as it was
                run = h.Run("--mute", "--include-processes", str(desk.pid), str(other.pid),
                            stdout_pipe=ending == "stdout closed", new_group=True)
                self.runs.append(run)
                run.wait_stream_start()
                self.assertTrue(h.wait_until(lambda: not h.on_any_device(desk.pid) and
                                             not h.on_any_device(other.pid), 1.0), "still on a device")
                time.sleep(SAVED)  # long enough for the session manager to save what it would
                if ending == "SIGINT":
                    self.assertEqual(run.stop(), 0, run.stderr())
                elif ending == "SIGKILL of brevlo":
                    run.stop(signal.SIGKILL)
                elif ending == "stdout closed":
                    run.proc.stdout.read(48000)
                    run.proc.stdout.close()
                    run.wait()
                else:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.wait()
                    # Nobody is left to give the apps back: the next run of brevlo does, any run.
                    self.start()
                ended = time.monotonic()
                self.assertTrue(h.wait_until(lambda: linked_to(desk.pid, DESK) and linked_to(other.pid, h.SPEAKERS),
                                             1.0, 0.01), "not back where the user had it")
                back = time.monotonic() - ended
                if ending != "SIGKILL of brevlo and its helper":
                    # Each look at the graph takes a few tens of milliseconds on this machine.
                    self.assertLess(back, 0.3, f"back after {back:.2f} s")
                # And the next stream of the app goes where the user wants it.
                desk.stop()
                self.paplay_on_desk().stop()
                other.stop()
                for run in self.runs:
                    run.stop(signal.SIGINT)
                time.sleep(SAVED)
                self.assertEqual(state_files(), before, "the session manager's state changed")

    def test_a_stream_the_user_moves_into_the_park_goes_back_where_it_was(self):
        self.send_paplay_to_the_desk_once()
        tapped = self.play(h.stereo_tone(440)).wait_playing()
        bystander = self.paplay_on_desk()
        run = self.start("--mute", "--stereo", "--include-processes", str(tapped.pid))
        self.assertTrue(h.wait_until(lambda: park_name() is not None, 2.0))
        park = park_name()
        dump = h.pw_dump()
        serial = next(h._props(o)["object.serial"] for o in dump if h._props(o).get("node.name") == park)
        node = h.nodes_of_pid(bystander.pid, dump)[0]
        moves = {
            "by name, as a sound panel does": lambda: subprocess.run(
                ["pactl", "move-sink-input", self.sink_input_of(bystander.pid), park], check=True),
            "by serial": lambda: subprocess.run(
                ["pw-metadata", str(node), "target.object", str(serial), "Spa:Id"], check=True,
                capture_output=True),
        }
        for how, move in moves.items():
            with self.subTest(how):
                move()
                self.assertTrue(h.wait_until(lambda: linked_to(bystander.pid, DESK), 1.0), "left in the park")
        self.assertEqual(run.stop(), 0, run.stderr())
        said = [line for line in run.lines() if line.get("message_type") == "info" and line["data"].get("message") ==
                "A stream was moved to the sink that holds muted streams; it was sent back"]
        self.assertEqual(len(said), 2, run.stderr())

    def sink_input_of(self, pid):
        listing = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True).stdout
        for block in listing.split("Sink Input #")[1:]:
            if f'application.process.id = "{pid}"' in block:
                return block.split()[0]
        raise AssertionError(f"no sink input of {pid}")

    def test_the_helper_lives_only_beside_a_muted_run_and_never_hurts_it(self):
        with self.subTest("an unmuted run starts none"):
            run = self.start()
            self.assertEqual(children(run.pid), [])
            self.assertEqual(run.stop(), 0)
        with self.subTest("gone as soon as a muted run ends"):
            run = self.start("--mute")
            helpers = children(run.pid)
            self.assertEqual(len(helpers), 1)
            self.assertEqual(run.stop(), 0)
            ended = time.monotonic()
            h.wait_until(lambda: not alive(helpers[0]), 2.0, 0.005)
            self.assertLess(time.monotonic() - ended, 0.1)
        with self.subTest("a muted run whose helper died still ends cleanly"):
            player = self.play(h.stereo_tone(440)).wait_playing()
            run = self.start("--mute", "--include-processes", str(player.pid))
            os.kill(children(run.pid)[0], signal.SIGKILL)
            time.sleep(0.3)
            self.assertEqual(run.stop(), 0, run.stderr())
            self.assertTrue(h.wait_until(lambda: h.linked_to_sink(player.pid), 1.0))


if __name__ == "__main__":
    unittest.main()
