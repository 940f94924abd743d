"""brevlo-ps against a real PipeWire session: native and Pulse players, a player started by a shell,
a stream that is open but not moving; and the hint that brevlo's PID error gives for a parent whose
child plays. Run inside `scripts/pw-session run --`."""

import json
import os
import subprocess
import unittest

import pwharness as h

BREVLO_PS = os.environ.get("BREVLO_PS_BINARY", "brevlo-ps")


def brevlo_ps(*args, env=None):
    return subprocess.run([BREVLO_PS, *args], capture_output=True, text=True, timeout=20, env=env)


class ShellPlayer(h.Player):
    """`sh -c` running pw-play as its child: the PID a user sees first is the shell's."""

    def __init__(self, path):
        self.proc = subprocess.Popen(["sh", "-c", f"pw-play '{path}'; true"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.shell_pid = self.proc.pid
        self.pid = None
        if not h.wait_until(self._find_child, 3.0):
            raise AssertionError("the shell's player did not start")

    def _find_child(self):
        with open(f"/proc/{self.shell_pid}/task/{self.shell_pid}/children") as f:
            children = f.read().split()
        self.pid = int(children[0]) if children else None
        return self.pid

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, 15)
            except ProcessLookupError:
                pass
        self.proc.wait()


class BrevloPsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        tone = h.stereo_tone(440)
        cls.native = h.Player(tone, "pw-play").wait_playing()
        cls.pulse = h.Player(tone, "paplay").wait_playing()
        cls.shell = ShellPlayer(tone).wait_playing()
        # Open but never linked: the stream exists and moves no audio.
        cls.idle = h.Player.__new__(h.Player)
        cls.idle.proc = subprocess.Popen(["pw-play", "-P", "{ node.autoconnect = false }", tone],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.idle.pid = cls.idle.proc.pid
        if not h.wait_until(lambda: h.nodes_of_pid(cls.idle.pid), 3.0):
            raise AssertionError("the idle player's stream did not appear")

    @classmethod
    def tearDownClass(cls):
        for player in (cls.native, cls.pulse, cls.shell, cls.idle):
            player.stop()

    def rows(self):
        result = brevlo_ps("--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return {row["pid"]: row for row in map(json.loads, result.stdout.splitlines())}

    def test_every_player_is_listed_with_its_process_and_parent(self):
        rows = self.rows()
        me = os.getpid()
        cases = [
            ("native", self.native.pid, "pw-play", "/usr/bin/pw-cat", "pw-cat", me, True),
            ("Pulse", self.pulse.pid, "paplay", "/usr/bin/pacat", "paplay", me, True),
            ("under sh -c", self.shell.pid, "pw-play", "/usr/bin/pw-cat", "pw-cat", self.shell.shell_pid, True),
            ("open, not moving", self.idle.pid, "pw-play", "/usr/bin/pw-cat", "pw-cat", me, False),
        ]
        for name, pid, comm, executable, application, parent, running in cases:
            with self.subTest(name):
                self.assertIn(pid, rows)
                row = rows[pid]
                self.assertEqual(row, {
                    "pid": pid, "name": comm, "executable": executable, "application_name": application,
                    "parent_pid": parent, "parent_name": "sh" if parent != me else row["parent_name"],
                    "running": running, "streams": 1})
        # The shell itself plays nothing, and neither does anything outside the players.
        self.assertEqual(set(rows), {self.native.pid, self.pulse.pid, self.shell.pid, self.idle.pid})

    def test_the_table_shows_the_same_processes(self):
        result = brevlo_ps()
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split(),
                         ["PID", "NAME", "APPLICATION", "PPID", "PARENT", "PLAYING", "STREAMS", "EXECUTABLE"])
        by_pid = {int(line.split()[0]): line.split() for line in lines[1:]}
        self.assertEqual(by_pid[self.shell.pid],
                         [str(self.shell.pid), "pw-play", "pw-cat", str(self.shell.shell_pid), "sh", "yes", "1",
                          "/usr/bin/pw-cat"])
        self.assertEqual(by_pid[self.idle.pid][5], "no")

    def test_a_pid_error_names_the_descendants_that_play(self):
        sleeper = subprocess.Popen(["sleep", "30"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        players = sorted([self.native.pid, self.pulse.pid, self.shell.pid, self.idle.pid])
        cases = [
            ("include the shell", ["--include-processes", str(self.shell.shell_pid)],
             str(self.shell.shell_pid), str(self.shell.pid)),
            ("exclude this test, the parent of every player", ["--exclude-processes", str(os.getpid())],
             str(os.getpid()), ", ".join(map(str, players))),
            ("a process with nothing below it", ["--include-processes", str(sleeper.pid)], str(sleeper.pid), None),
        ]
        for name, args, failed, descendants in cases:
            with self.subTest(name):
                run = h.Run(*args)
                self.assertEqual(run.wait(), 1)
                line = run.find("error", "Failed to translate process IDs to audio objects")
                self.assertIsNotNone(line, run.stderr())
                context = line["data"]["context"]
                self.assertEqual(context["failed_pids"], failed)
                self.assertEqual(context["suggestion"], "Check that the process IDs exist and are running")
                self.assertEqual(context.get("descendants_with_audio"), descendants)
                self.assertEqual(run.stderr().rstrip().splitlines()[-1], "Error: failure")


class BrevloPsWithoutServerTest(unittest.TestCase):

    def test_no_server_gives_brevlos_error_and_status(self):
        env = h.env_without_server(self)
        runtime_dir = env["XDG_RUNTIME_DIR"]
        for args in ([], ["--json"]):
            with self.subTest(args=args):
                result = brevlo_ps(*args, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                error = json.loads(lines[0])
                self.assertEqual(error["message_type"], "error")
                self.assertEqual(error["data"]["message"], "Cannot connect to PipeWire")
                self.assertEqual(error["data"]["context"]["runtime_dir"], runtime_dir)
                self.assertEqual(lines[-1], "Error: failure")

    def test_a_bad_option_is_refused_with_help(self):
        result = brevlo_ps("--jsn")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Unknown option: --jsn\n")
        self.assertIn("USAGE:\n    brevlo-ps [OPTIONS]", result.stdout)


if __name__ == "__main__":
    unittest.main()
