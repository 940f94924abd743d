#!/usr/bin/env python3
"""brevlo-sim.exe, the real entry point over the simulated platform, run under Wine with its
standard descriptors on pipes, as a client on Windows runs brevlo.exe: help and a bad command
line, the PCM stream byte for byte (no CR LF), JSON lines on standard error without CR, the two
ways to stop a run during the run and during set-up (Ctrl-C: SIGINT to the Wine process arrives as
CTRL_C_EVENT; the end of a pipe on standard input), standard input that is no pipe and never stops
it, a reader that stops reading and then stops the run, and a reader that hangs up. Every run that
reaches the audio layer must leave nothing of it behind (BREVLO_SIM_REPORT).

    test_cli_windows.py BREVLO_SIM_EXE [EMULATOR...]

ctest passes the binary and CMAKE_CROSSCOMPILING_EMULATOR (the Wine command of the toolchain file).
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
EMULATOR = []

FRAME = 8  # --stereo: two 32-bit floats
CHUNK = 2400 * FRAME  # --chunk-duration 0.05 at 48 kHz
STALL_LIMIT = 2.0  # ProcessShutdown::kStallLimit
DROPPED = "Standard output was not read during shutdown; the rest of the stream was dropped"
SIGINT_LINE = "Received SIGINT, initiating graceful shutdown..."
STDIN_LINE = "Standard input closed, initiating graceful shutdown..."
SHUTDOWN_TAIL = [SIGINT_LINE, "Shutting down...", "<stream_stop>", "Cleaning up audio tap manager"]
TEARDOWN = ["deviceStop", "deviceDestroyIOProcID", "destroyProcessTap", "destroyAggregateDevice"]


def windows_path(path):
    # Wine's Z: drive is the Unix root.
    return "Z:" + path.replace("/", "\\")


class Run:
    """One brevlo-sim.exe with pipes on its standard output and error, read by threads of ours,
    and on standard input /dev/null, a pipe of ours or a file. Standard output can be left unread
    (the pipe stays open) or closed; stderr is always read."""

    def __init__(self, args, scenario, workdir, stdin="null"):
        self.report = os.path.join(workdir, "report-%d.txt" % time.monotonic_ns())
        env = dict(os.environ, BREVLO_SIM=scenario, BREVLO_SIM_REPORT=windows_path(self.report))
        if stdin == "file":
            source = open(os.path.join(workdir, "input.txt"), "w+b")
            source.write(b"not a request to stop\n")
            source.seek(0)
        else:
            source = {"null": subprocess.DEVNULL, "pipe": subprocess.PIPE}[stdin]
        self.proc = subprocess.Popen(EMULATOR + [BINARY] + list(args), stdin=source,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        if stdin == "file":
            source.close()
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Lock()
        self.stop_reading = threading.Event()
        self.hang_up = threading.Event()
        self.signalled_at = None
        self.threads = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for thread in self.threads:
            thread.start()

    def _read_out(self):
        while not self.stop_reading.is_set():
            if self.hang_up.is_set():
                self.proc.stdout.close()
                return
            block = self.proc.stdout.read1(1 << 16)
            if not block:
                return
            with self.lock:
                self.out += block

    def _read_err(self):
        for block in iter(lambda: self.proc.stderr.read1(1 << 16), b""):
            with self.lock:
                self.err += block

    def held(self):
        with self.lock:
            return len(self.out), bytes(self.err)

    def wait_until(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(*self.held()):
                return True
            if self.proc.poll() is not None:
                return predicate(*self.held())
            time.sleep(0.02)
        return False

    def interrupt(self):
        self.signalled_at = time.monotonic()
        self.proc.send_signal(signal.SIGINT)

    def close_stdin(self):
        # What comes before the end is read and ignored.
        self.proc.stdin.write(b"q\n" * 100)
        self.proc.stdin.flush()
        self.signalled_at = time.monotonic()
        self.proc.stdin.close()

    def end(self, timeout=30.0):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        ended = time.monotonic()
        for thread in self.threads:
            thread.join(10)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe is not None and not pipe.closed:
                pipe.close()
        elapsed = None if self.signalled_at is None else ended - self.signalled_at
        return status, elapsed

    def lines(self):
        return bytes(self.err).split(b"\n")[:-1] if self.err.endswith(b"\n") else bytes(self.err).split(b"\n")

    def counts(self):
        counts, calls = {}, []
        try:
            with open(self.report) as report:
                for line in report.read().splitlines():
                    key, _, value = line.partition("=")
                    if key == "call":
                        calls.append(value.split("(")[0])
                    else:
                        counts[key] = int(value)
        except FileNotFoundError:
            pass
        return counts, calls


def labels(lines):
    result = []
    for line in lines:
        try:
            record = json.loads(line)
        except ValueError:
            result.append(line.decode(errors="replace"))
            continue
        message = record.get("data", {}).get("message")
        result.append(message if message else "<%s>" % record.get("message_type"))
    return result


def find(lines, message):
    for line in lines:
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("data", {}).get("message") == message:
            return record
    return None


def counting_errors(out):
    whole = len(out) // 4
    values = struct.unpack("<%df" % whole, bytes(out[:whole * 4]))
    return sum(1 for k, v in enumerate(values) if v != float(k))


def set_up_line(message):
    return lambda out, err: message.encode() in err


def bytes_out(count):
    return lambda out, err: out >= count


class BrevloSimOnWindows(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="brevlo-sim-windows-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def run_sim(self, args, scenario="pace=realtime", stdin="null"):
        return Run(args, scenario, self.workdir, stdin)

    def assert_clean_stderr(self, run, allow_text_last=False):
        raw = bytes(run.err)
        self.assertNotIn(b"\r", raw, "a CR reached standard error")
        lines = run.lines()
        self.assertTrue(lines, "nothing on standard error")
        for index, line in enumerate(lines):
            if allow_text_last and index == len(lines) - 1:
                continue
            try:
                json.loads(line)
            except ValueError:
                self.fail("not a JSON line: %r" % line)
        return lines

    def assert_nothing_left(self, run):
        counts, calls = run.counts()
        for key in ("live_taps", "live_devices", "live_io_procs", "running_io_procs", "invalid_calls"):
            self.assertEqual(counts.get(key), 0, "%s in %s" % (key, counts))
        self.assertEqual(calls[-4:], TEARDOWN)

    def test_command_lines_that_never_reach_the_audio_layer(self):
        """Help on stdout in bytes (no CR, the bullets' UTF-8 intact), status 0; a bad command line:
        one "Error: " line on stderr (the help after it on stdout where the option itself was
        wrong), status 1."""
        cases = [
            ("help", ["--help"], 0, b"", True),
            ("short help", ["-h"], 0, b"", True),
            ("unknown option", ["--bogus"], 1, b"Error: Unknown option: --bogus\n", True),
            ("a number in another locale's form", ["--chunk-duration", "0,5"], 1,
             b"Error: Invalid value '0,5' for option: chunk-duration\n", True),
            ("both process lists", ["--include-processes", "1", "--exclude-processes", "2"], 1,
             b"Error: Cannot specify both --include-processes and --exclude-processes\n", False),
        ]
        for name, args, status, error, help_follows in cases:
            with self.subTest(name):
                run = self.run_sim(args)
                code, _ = run.end()
                self.assertEqual(code, status, bytes(run.err))
                self.assertEqual(bytes(run.err), error)
                out = bytes(run.out)
                if help_follows:
                    self.assertTrue(out.startswith(b"Capture system audio and stream to stdout\n\n"), out[:80])
                    self.assertIn(b"\n\xe2\x80\xa2 include-processes: ", out)
                    self.assertIn(b"\nUSAGE:\n    brevlo [OPTIONS]\n\nOPTIONS:\n", out)
                    self.assertNotIn(b"\r", out)
                else:
                    self.assertEqual(out, b"")

    def test_a_stop_ends_the_run_in_order_with_the_stream_intact(self):
        """Ctrl-C (CTRL_C_EVENT), and the end of a pipe on standard input (what comes before it is
        ignored), while audio flows and while the device is still being set up: the stop's own line,
        the shutdown in order, status 0, stdout the simulated counting sequence byte for byte to its
        last whole frame, and nothing left of the audio layer. A pipe on standard input that stays
        open while Ctrl-C stops the run does not hold up its exit (its reader waits in ReadFile)."""
        flowing = ("pace=realtime", bytes_out(10 * CHUNK), 10 * CHUNK)
        # The device reads as not alive for ever: set-up polls it for two seconds.
        setting_up = ("pace=realtime,dead_checks=forever,sleeps=real", set_up_line("not ready; retrying"), 0)
        cases = [
            # name, standard input, how it is stopped, its line, when
            ("Ctrl-C while audio flows", "null", Run.interrupt, SIGINT_LINE, flowing),
            ("Ctrl-C during set-up", "null", Run.interrupt, SIGINT_LINE, setting_up),
            ("Ctrl-C, standard input an open pipe", "pipe", Run.interrupt, SIGINT_LINE, flowing),
            ("standard input closed while audio flows", "pipe", Run.close_stdin, STDIN_LINE, flowing),
            ("standard input closed during set-up", "pipe", Run.close_stdin, STDIN_LINE, setting_up),
        ]
        for name, stdin, stop, line, (scenario, ready, least) in cases:
            with self.subTest(name):
                run = self.run_sim(["--stereo", "--chunk-duration", "0.05"], scenario, stdin)
                self.assertTrue(run.wait_until(ready), bytes(run.err)[-2000:])
                stop(run)
                status, elapsed = run.end()
                self.assertEqual(status, 0, bytes(run.err)[-2000:])
                self.assertLess(elapsed, STALL_LIMIT)
                lines = self.assert_clean_stderr(run)
                names = labels(lines)
                self.assertEqual(names[-4:], [line] + SHUTDOWN_TAIL[1:])
                self.assertEqual(find(lines, line)["message_type"], "info")
                self.assertEqual([n for n in names if n in (SIGINT_LINE, STDIN_LINE)], [line])
                self.assertNotIn("Error", " ".join(n for n in names if n.startswith("Error")))
                self.assertGreaterEqual(len(run.out), least)
                self.assertEqual(len(run.out) % FRAME, 0)
                self.assertEqual(counting_errors(run.out), 0)
                self.assert_nothing_left(run)

    def test_standard_input_that_is_no_pipe_never_stops_the_run(self):
        """/dev/null (FILE_TYPE_CHAR under Wine, as NUL is on Windows) and a file (FILE_TYPE_DISK)
        on standard input reach their end at once: the run goes on until Ctrl-C."""
        for stdin in ("null", "file"):
            with self.subTest(stdin):
                run = self.run_sim(["--stereo", "--chunk-duration", "0.05"], stdin=stdin)
                self.assertTrue(run.wait_until(bytes_out(4 * CHUNK)), bytes(run.err)[-2000:])
                time.sleep(1.0)
                self.assertIsNone(run.proc.poll(), bytes(run.err)[-2000:])
                run.interrupt()
                status, _ = run.end()
                self.assertEqual(status, 0, bytes(run.err)[-2000:])
                names = labels(self.assert_clean_stderr(run))
                self.assertEqual(names[-4:], SHUTDOWN_TAIL)
                self.assertNotIn(STDIN_LINE, names)

    def test_a_reader_that_stops_reading_cannot_hold_up_the_shutdown(self):
        """Standard output left unread, then Ctrl-C: the writers give the reader the stall limit,
        the rest of the stream is dropped and said so, and the run ends with status 0."""
        run = self.run_sim(["--stereo", "--chunk-duration", "0.05"])
        self.assertTrue(run.wait_until(bytes_out(4 * CHUNK)), bytes(run.err)[-2000:])
        run.stop_reading.set()
        # Stalled: what brevlo wrote has stopped growing in the pipe (stderr goes on).
        time.sleep(1.0)
        run.interrupt()
        status, elapsed = run.end()
        self.assertEqual(status, 0, bytes(run.err)[-2000:])
        self.assertGreater(elapsed, STALL_LIMIT - 0.1)
        self.assertLess(elapsed, STALL_LIMIT + 3.0)
        lines = self.assert_clean_stderr(run)
        self.assertEqual(labels(lines)[-5:], SHUTDOWN_TAIL[:2] + [DROPPED] + SHUTDOWN_TAIL[2:])
        dropped = find(lines, DROPPED)
        self.assertEqual(dropped["message_type"], "error")
        self.assertGreater(int(dropped["data"]["context"]["bytes_dropped"]), 0)
        self.assertEqual(counting_errors(run.out), 0)
        self.assert_nothing_left(run)

    def test_a_reader_that_hangs_up_ends_the_run(self):
        """Standard output closed by its reader: the next write fails as EPIPE does on POSIX, and
        the run ends at once after the usual shutdown, with status 1 and the error named."""
        run = self.run_sim(["--stereo", "--chunk-duration", "0.05"])
        self.assertTrue(run.wait_until(bytes_out(4 * CHUNK)), bytes(run.err)[-2000:])
        run.hang_up.set()
        hung_up = time.monotonic()
        status, _ = run.end()
        self.assertLess(time.monotonic() - hung_up, STALL_LIMIT)
        self.assertEqual(status, 1, bytes(run.err)[-2000:])
        lines = self.assert_clean_stderr(run, allow_text_last=True)
        self.assertEqual(lines[-1], b"Error: failure")
        failed = find(lines, "Failed to write audio data")
        self.assertIsNotNone(failed, bytes(run.err)[-2000:])
        self.assertEqual(failed["data"]["context"]["errno"], "EPIPE")
        self.assertEqual(labels(lines)[-4:], ["Failed to write audio data", "<stream_stop>",
                                              "Cleaning up audio tap manager", "Error: failure"])
        self.assertEqual(counting_errors(run.out), 0)
        self.assert_nothing_left(run)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = sys.argv[1]
    EMULATOR = sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
