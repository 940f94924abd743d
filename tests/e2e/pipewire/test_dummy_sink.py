"""A machine whose only sink is the session manager's dummy (a server, a container, a bot): a muted
run must not take its place nor become the default, and players return to it at once however the
run ends. Run inside `scripts/pw-session run --`: the session's speakers are removed first."""

import json
import signal
import subprocess
import time
import unittest

import pwharness as h

DUMMY = "auto_null"


def default_sink():
    out = subprocess.run(["pw-metadata", "0", "default.audio.sink"], capture_output=True, text=True).stdout
    start = out.find("value:'")
    if start < 0:
        return None
    return json.loads(out[start + 7:out.index("'", start + 7)]).get("name")


def linked_to_dummy(pid):
    dump = h.pw_dump()
    dummy = h.node_id_by_name(DUMMY, dump)
    nodes = h.nodes_of_pid(pid, dump)
    return bool(nodes) and all((n, dummy) in set(h.links(dump)) for n in nodes)


class DummySinkTest(h.PlayersAndRuns):

    @classmethod
    def setUpClass(cls):
        speakers = h.node_id_by_name(h.SPEAKERS, h.pw_dump())
        subprocess.run(["pw-cli", "destroy", str(speakers)], check=True, capture_output=True)
        # The session manager makes its dummy a second after the last sink went.
        if not h.wait_until(lambda: default_sink() == DUMMY, 5.0):
            raise AssertionError("no dummy sink")

    def test_the_dummy_stays_the_default_and_players_return_to_it_at_once(self):
        endings = ("SIGINT", "SIGKILL", "stdout closed")
        for ending in endings:
            with self.subTest(ending):
                player = self.play(h.stereo_tone(440))
                self.assertTrue(h.wait_until(lambda: linked_to_dummy(player.pid), 3.0))
                run = h.Run("--mute", "--include-processes", str(player.pid), stdout_pipe=ending == "stdout closed")
                self.runs.append(run)
                run.wait_stream_start()
                self.assertTrue(h.wait_until(lambda: not h.on_any_device(player.pid), 1.0), "still on the dummy")
                # Long enough for the session manager to act on a park it took for a sink.
                time.sleep(1.5)
                self.assertEqual(default_sink(), DUMMY)
                self.assertIsNotNone(h.node_id_by_name(DUMMY, h.pw_dump()), "the dummy went")
                if ending == "stdout closed":
                    run.proc.stdout.read(48000)
                    run.proc.stdout.close()
                    run.wait()
                else:
                    run.stop(signal.SIGINT if ending == "SIGINT" else signal.SIGKILL)
                ended = time.monotonic()
                self.assertTrue(h.wait_until(lambda: linked_to_dummy(player.pid), 2.0, 0.01), "not back on the dummy")
                back = time.monotonic() - ended
                self.assertTrue(h.wait_until(lambda: not h.brevlo_nodes(), 1.0), "the park is still there")
                # Each look at the graph takes a few tens of milliseconds on this machine.
                self.assertLess(back, 0.3, f"back after {back:.2f} s")
                self.assertEqual(default_sink(), DUMMY)
                player.stop()


if __name__ == "__main__":
    unittest.main()
