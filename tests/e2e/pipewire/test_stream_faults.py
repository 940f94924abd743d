"""brevlo's two pipes under faults: the audio library asked to log (PIPEWIRE_DEBUG), a standard
error that nobody reads, and a standard output that fails for good. Standard error must carry
only JSON lines and the final "Error: " line, and no pipe may keep brevlo running or a muted app
off its sink. Run inside `scripts/pw-session run --`."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import pwharness as h

FRAME = 8  # stereo f32


def check_protocol(test, raw):
    """Every line of `raw` (standard error's bytes) is UTF-8 JSON, or the last one is "Error: "."""
    lines = raw.split(b"\n")
    test.assertEqual(lines[-1], b"", "standard error does not end with a whole line")
    parsed = []
    for number, line in enumerate(lines[:-1]):
        if line.startswith(b"Error: ") and number == len(lines) - 2:
            continue
        try:
            parsed.append(json.loads(line.decode("utf-8")))
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            test.fail(f"line {number + 1} is not a protocol line ({error}): {line[:300]!r}")
    return parsed


class StreamFaultTest(h.WithPlayer):

    def assert_player_back(self):
        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(self.player.pid), 2.0),
                        "the muted player did not return to its sink")
        self.assertEqual(h.brevlo_nodes(), [])
        self.assertEqual(h.target_keys(), [])

    def test_the_librarys_log_becomes_protocol_lines(self):
        cases = [
            # name, PIPEWIRE_DEBUG, arguments, exit status
            ("level 3, a run ended by SIGTERM", "3", ["--mute", "--include-processes", str(self.player.pid)], 0),
            ("level D with a topic pattern", "pw.stream:T,D", ["--include-processes", str(self.player.pid)], 0),
            ("level 3, a failed set-up", "3", ["--include-processes", "999999"], 1),
        ]
        for name, debug, args, status in cases:
            with self.subTest(name):
                env = dict(os.environ, PIPEWIRE_DEBUG=debug)
                run = h.Run("--stereo", *args, env=env)
                if status == 0:
                    run.wait_stream_start()
                    time.sleep(1.0)
                    self.assertEqual(run.stop(signal.SIGTERM), 0, run.stderr()[-3000:])
                else:
                    self.assertEqual(run.end_within(self, 10, "brevlo did not end"), status)
                with open(run.err_path, "rb") as f:
                    raw = f.read()
                lines = check_protocol(self, raw)
                library = [line for line in lines if line.get("data", {}).get("message", "").startswith("PipeWire logged")]
                self.assertTrue(library, "the library logged nothing at this level")
                for line in library:
                    self.assertEqual(set(line["data"]["context"]), {"topic", "level", "message"})
                    self.assertEqual(line["message_type"], "error" if line["data"]["context"]["level"] == "error"
                                     else "debug")
                levels = {line["data"]["context"]["level"] for line in library}
                self.assertLessEqual(levels, {"error", "warn", "info"} if debug == "3" else
                                     {"error", "warn", "info", "debug", "trace"})
                if status == 1:
                    self.assertEqual(raw.rstrip(b"\n").split(b"\n")[-1], b"Error: failure")
                self.assertTrue(h.wait_until(lambda: h.linked_to_sink(self.player.pid), 2.0))

    def test_a_standard_error_nobody_reads_cannot_hold_up_the_shutdown(self):
        """The reader keeps standard error open but stops reading, and the pipe fills up: audio
        goes on flowing, and SIGTERM ends brevlo within 3 s with the muted player back; also when
        the reader stops reading standard output as well."""
        for reads_stdout in (True, False):
            with self.subTest(reads_stdout=reads_stdout):
                self.run_with_full_stderr(reads_stdout)

    def run_with_full_stderr(self, reads_stdout):
        read_end, write_end = os.pipe()
        run_env = dict(os.environ, PIPEWIRE_DEBUG="3")  # plenty to say at shutdown
        proc = subprocess.Popen([h.BREVLO, "--stereo", "--mute", "--include-processes", str(self.player.pid)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=write_end, env=run_env)
        try:
            received = bytearray()
            while b'"stream_start"' not in received:
                block = os.read(read_end, 65536)
                self.assertTrue(block, "brevlo ended before stream_start")
                received += block
            self.assertTrue(h.wait_until(lambda: not h.linked_to_sink(self.player.pid), 1.0))

            # From here on nobody reads standard error. Fill what room is left in the pipe through
            # a description of our own, so that the one brevlo shares stays blocking.
            filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                while True:
                    os.write(filler, b"x" * 4096)
            except BlockingIOError:
                pass
            os.close(filler)
            os.close(write_end)
            write_end = -1

            audio = bytearray()
            reading = threading.Thread(target=read_all, args=(proc.stdout, audio), daemon=True)
            if reads_stdout:
                reading.start()
            time.sleep(1.0)
            flowing = len(audio)
            if reads_stdout:
                self.assertGreater(flowing, h.RATE * FRAME // 2, "audio stopped while standard error was full")

            signalled = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                self.fail("brevlo hung on its full standard error")
            seconds = time.monotonic() - signalled
            self.assertEqual(status, 0)
            # The first line after the signal already meets the full pipe: the limit is waited out,
            # once for both pipes.
            self.assertGreater(seconds, 1.9)
            self.assertLess(seconds, 3.0)
            if reads_stdout:
                reading.join(5)
                self.assertGreater(len(audio), flowing)
            else:
                read_all(proc.stdout, audio)
            self.assertEqual(len(audio) % FRAME, 0)
            self.assert_player_back()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if write_end >= 0:
                os.close(write_end)
            os.close(read_end)
            proc.stdout.close()

    def test_a_standard_output_that_fills_up_ends_the_run_cleanly(self):
        mount_point = tempfile.mkdtemp(prefix="brevlo-full.")
        self.addCleanup(shutil.rmtree, mount_point, ignore_errors=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount_point],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: " + (mounted.stderr.strip() or "mount failed"))
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point], capture_output=True)

        path = os.path.join(mount_point, "out.raw")
        started = time.monotonic()
        run = h.Run("--stereo", "--mute", "--include-processes", str(self.player.pid), out_path=path)
        # 256 KiB hold less than a second of 48 kHz stereo float.
        status = run.end_within(self, 10, "brevlo went on writing to a full file system")
        self.assertLess(time.monotonic() - started, 5.0)
        self.assertEqual(status, 1, run.stderr())

        with open(run.err_path, "rb") as f:
            raw = f.read()
        lines = check_protocol(self, raw)
        self.assertEqual(raw.rstrip(b"\n").split(b"\n")[-1], b"Error: failure")
        failures = [line for line in lines if line.get("data", {}).get("message") == "Failed to write audio data"]
        self.assertEqual(len(failures), 1, run.stderr())
        context = failures[0]["data"]["context"]
        self.assertEqual(failures[0]["message_type"], "error")
        self.assertEqual(context["errno"], "ENOSPC")
        self.assertEqual(context["error"], os.strerror(28))
        size = os.path.getsize(path)
        self.assertEqual(int(context["bytes_written"]), size)
        self.assertGreater(size, 0)
        self.assertEqual(size % FRAME, 0)
        # The normal shutdown follows: stream_stop after the report, then the clean-up.
        types = [line.get("message_type") for line in lines]
        self.assertEqual(types.count("stream_stop"), 1)
        self.assertLess(lines.index(failures[0]), types.index("stream_stop"))
        self.assert_player_back()


def read_all(stream, into):
    while block := stream.read1(65536):
        into += block


if __name__ == "__main__":
    unittest.main()
