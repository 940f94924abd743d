"""The Python client against the real brevlo binary (BREVLO_BINARY) and a private PipeWire session
(run inside `scripts/pw-session run --`, with tests/e2e/pipewire on PYTHONPATH for the players and
the tone analysis). The client under test is the installed package, not this folder."""

import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import wave

import brevlo
import pwharness as h

BINARY = os.environ["BREVLO_BINARY"]
PS = os.environ["BREVLO_PS_BINARY"]
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


def fake_brevlo(test, script):
    """An executable shell script standing in for brevlo (it ignores the arguments)."""
    folder = tempfile.mkdtemp(prefix="brevlo-fake.")
    path = os.path.join(folder, "brevlo")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)
    test.addCleanup(lambda: (os.remove(path), os.rmdir(folder)))
    return path


METADATA_8K = json.dumps({"message_type": "metadata", "data": {
    "sample_rate": 8000, "channels_per_frame": 1, "bits_per_channel": 16, "is_float": False,
    "capture_mode": "audio", "encoding": "pcm_s16le"}})


def riff_chunks(path):
    """The chunks of a RIFF/WAVE file as {id: body}, with the RIFF size checked against the file."""
    with open(path, "rb") as f:
        data = f.read()
    riff, size, wave_id = struct.unpack("<4sI4s", data[:12])
    assert (riff, wave_id, size) == (b"RIFF", b"WAVE", len(data) - 8), (riff, wave_id, size, len(data))
    chunks, at = {}, 12
    while at < len(data):
        cid, csize = struct.unpack("<4sI", data[at:at + 8])
        chunks[cid.decode()] = data[at + 8:at + 8 + csize]
        at += 8 + csize + (csize & 1)
    assert at == len(data)
    return chunks


class ReadmeExampleTest(h.WithPlayer):
    """What the README shows, run for real against a player of a 440 Hz tone."""

    def test_readme_example(self):
        # The README's Python block itself, run with brevlo and brevlo-ps found on the PATH.
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        section = readme[readme.index("## From Python and Node"):]
        code = section[section.index("```python\n") + len("```python\n"):]
        code = code[:code.index("```")]
        audio = []

        def done():
            return len(audio) >= 16000       # one second of 16 kHz mono
        namespace = {"handle_audio": audio.extend, "done": done}
        folder = tempfile.mkdtemp(prefix="brevlo-readme.")
        self.addCleanup(shutil.rmtree, folder)
        old_cwd, old_path = os.getcwd(), os.environ["PATH"]
        os.chdir(folder)
        os.environ["PATH"] = os.path.dirname(os.path.abspath(BINARY)) + os.pathsep + old_path
        try:
            exec(compile(code, "README.md", "exec"), namespace)
        finally:
            os.chdir(old_cwd)
            os.environ["PATH"] = old_path
        capture = namespace["capture"]
        self.assertEqual(namespace["pid"], self.player.pid)
        self.assertEqual((capture.metadata.sample_rate, capture.metadata.channels_per_frame,
                          capture.metadata.encoding, capture.metadata.dtype), (16000, 1, "pcm_s16le", "<i2"))
        self.assertEqual(capture.chunk_bytes, 6400)
        self.assertEqual(capture.samples(b"\x01\x00\xff\xff").tolist(), [1, -1])
        level = h.goertzel([v / 32768.0 for v in audio[4000:16000]], 440, 16000)
        self.assertGreater(level, 0.3)
        # Leaving the block stopped brevlo with SIGINT and read it to its end.
        self.assertEqual(capture.exit_status, 0)
        self.assertTrue(capture.stream_stopped)
        with wave.open(os.path.join(folder, "capture.wav")) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 16000))
            self.assertGreater(w.getnframes(), 16000)

    def test_log_events_come_in_order(self):
        events = []
        with brevlo.Capture(include=[self.player.pid], binary=BINARY, on_log=events.append) as capture:
            next(iter(capture))
        kinds = [e["message_type"] for e in events]
        self.assertLess(kinds.index("metadata"), kinds.index("stream_start"))
        self.assertLess(kinds.index("stream_start"), kinds.index("stream_stop"))
        self.assertIn("Received SIGINT, initiating graceful shutdown...",
                      [e.get("data", {}).get("message") for e in events])
        self.assertTrue(h.linked_to_sink(self.player.pid))

    def test_every_chunk_is_whole_and_stop_hands_out_the_rest(self):
        with brevlo.Capture(include=[self.player.pid], chunk_duration=0.05, stereo=True,
                            binary=BINARY) as capture:
            self.assertEqual(capture.metadata.encoding, "pcm_f32le")
            sizes = []
            for chunk in capture:
                sizes.append(len(chunk))
                if len(sizes) == 10:
                    time.sleep(0.3)  # let audio pile up in the pipe
                    capture.stop()  # iteration goes on until brevlo has handed out everything
            self.assertTrue(capture.stream_stopped)
        rate = int(capture.metadata.sample_rate)
        self.assertGreaterEqual(len(sizes), 14)
        # Whole chunks; only the last, what the stop handed out after the last whole one, may be
        # shorter (whole frames).
        chunk = round(rate * 0.05) * 8
        self.assertEqual(set(sizes[:-1]), {chunk})
        self.assertTrue(0 < sizes[-1] <= chunk and sizes[-1] % 8 == 0, sizes[-1])
        self.assertEqual(capture.samples(b"\x00" * 16).typecode, "f")


class FailureTest(unittest.TestCase):
    """Each way a run can fail, and what the consumer sees of it."""

    def test_failures_before_the_stream(self):
        # The message is the cause, the first error of the run, however many errors follow it.
        no_server = h.env_without_server(self)
        sleeper = h.subprocess.Popen(["sleep", "30"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        cases = [
            ("a bad option", dict(include=[1], exclude=[2]),
             "Error: Cannot specify both --include-processes and --exclude-processes",
             "Cannot specify both --include-processes and --exclude-processes", None),
            ("a refused value", dict(chunk_duration=0), "Error: failure", "Invalid chunk duration",
             "Invalid chunk duration"),
            ("no audio server", dict(env=no_server), "Error: failure", "Cannot connect to PipeWire",
             "Failed to setup audio tap"),
            ("no audio server, a PID given", dict(env=no_server, include=[sleeper.pid], sample_rate=16000),
             "Error: failure", "Cannot connect to PipeWire", "Failed to translate process IDs to audio objects"),
            ("a PID without audio", dict(include=[sleeper.pid]), "Error: failure",
             "Failed to translate process IDs to audio objects", "Failed to translate process IDs to audio objects"),
        ]
        for name, options, error_line, message, last_error in cases:
            with self.subTest(name):
                with self.assertRaises(brevlo.BrevloError) as caught:
                    with brevlo.Capture(binary=BINARY, **options):
                        self.fail("the block ran")
                error = caught.exception
                self.assertEqual(error.exit_status, 1)
                self.assertEqual(error.error_line, error_line)
                self.assertTrue(str(error).startswith(message), str(error))
                self.assertFalse(error.stopped_by_client)
                if last_error is None:
                    self.assertIsNone(error.last_error)
                    self.assertEqual(error.error_events, [])
                else:
                    self.assertEqual(error.first_error["data"]["message"], message)
                    self.assertEqual(error.last_error["data"]["message"], last_error)
                if message.startswith("Cannot connect"):
                    # The follow-on errors stay available but are not the message.
                    self.assertNotIn(last_error, str(error))
                    self.assertIn(no_server["XDG_RUNTIME_DIR"], str(error))

    def test_timeouts_tell_what_happened(self):
        # (name, the stand-in's script, Capture options, message parts, stopped by the client,
        # chunks before the error)
        cases = [
            ("no metadata, still running", "exec sleep 30", dict(start_timeout=0.5),
             ["no metadata within 0.5 s", "still running; the client stopped it"], True, None),
            ("no metadata, exited but its pipes held open", "sleep 30 &\nexit 3", dict(start_timeout=0.5),
             ["no metadata within 0.5 s; exit status 3"], False, None),
            ("metadata, then no audio", f"echo '{METADATA_8K}' >&2\nexec sleep 30", dict(idle_timeout=0.5),
             ["no audio from brevlo for 0.5 s while it was running; the client stopped it"], True, 0),
            ("a chunk, then no audio", f"echo '{METADATA_8K}' >&2\nhead -c 4000 /dev/zero\nexec sleep 30",
             dict(idle_timeout=0.5), ["no audio from brevlo for 0.5 s"], True, 1),
        ]
        for name, script, options, parts, by_client, chunks_before in cases:
            with self.subTest(name):
                chunks = []
                with self.assertRaises(brevlo.BrevloError) as caught:
                    with brevlo.Capture(binary=fake_brevlo(self, script), **options) as capture:
                        chunks.extend(capture)
                for part in parts:
                    self.assertIn(part, str(caught.exception))
                self.assertNotIn("exit status 0", str(caught.exception))
                self.assertEqual(caught.exception.stopped_by_client, by_client)
                if chunks_before is not None:
                    self.assertEqual([len(c) for c in chunks], [3200] * chunks_before)

    def test_missing_binary(self):
        with self.assertRaises(brevlo.BrevloNotFoundError) as caught:
            brevlo.Capture(binary="/nonexistent/brevlo").start()
        self.assertIsInstance(caught.exception, FileNotFoundError)

    def test_brevlo_killed_mid_stream(self):
        player = h.Player(h.stereo_tone(660), "pw-play").wait_playing()
        self.addCleanup(player.stop)
        with self.assertRaises(brevlo.BrevloError) as caught:
            with brevlo.Capture(include=[player.pid], binary=BINARY) as capture:
                for count, _ in enumerate(capture):
                    if count == 2:
                        os.kill(capture.pid, signal.SIGKILL)
        self.assertEqual(caught.exception.exit_status, -signal.SIGKILL)
        self.assertTrue(str(caught.exception).startswith("brevlo was killed by signal 9"), str(caught.exception))
        self.assertIsNone(caught.exception.error_line)

    def test_an_exception_in_the_block_wins_and_brevlo_still_ends(self):
        player = h.Player(h.stereo_tone(660), "pw-play").wait_playing()
        self.addCleanup(player.stop)
        capture = brevlo.Capture(include=[player.pid], mute=True, binary=BINARY)
        with self.assertRaises(KeyError):
            with capture:
                next(iter(capture))
                raise KeyError("consumer bug")
        self.assertEqual(capture.exit_status, 0)
        self.assertTrue(capture.stream_stopped)
        # Muted while captured, back on its sink once brevlo has ended.
        self.assertTrue(h.wait_until(lambda: h.linked_to_sink(player.pid), 2.0))

    def test_a_consumer_interrupted_by_ctrl_c_still_drains(self):
        # Ctrl-C reaches the whole foreground process group; brevlo runs in a session of its
        # own, so only the consumer sees it and ends the capture the orderly way.
        player = h.Player(h.stereo_tone(660), "pw-play").wait_playing()
        self.addCleanup(player.stop)
        capture = brevlo.Capture(include=[player.pid], binary=BINARY)
        with self.assertRaises(KeyboardInterrupt):
            with capture:
                threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
                for _ in capture:
                    time.sleep(0.01)
        self.assertEqual(capture.exit_status, 0)
        self.assertTrue(capture.stream_stopped)


class RecordingTest(h.WithPlayer):
    """duration, record() and WavWriter, processes(): what recording programs wrote by hand."""

    def test_duration_stops_and_keeps_the_tail(self):
        with brevlo.Capture(include=[self.player.pid], sample_rate=16000, duration=1.0, binary=BINARY) as capture:
            sizes = [len(chunk) for chunk in capture]
        self.assertEqual(capture.exit_status, 0)
        self.assertTrue(capture.stream_stopped)
        self.assertEqual(set(sizes[:-1]), {6400})
        self.assertTrue(0 < sizes[-1] <= 6400 and sizes[-1] % 2 == 0, sizes[-1])
        # Stopped by the client after a second: about a second of audio, not a run without end.
        self.assertTrue(0.25 * 32000 <= sum(sizes) <= 4 * 32000, sum(sizes))

    def test_record_writes_a_wav_file_in_the_announced_format(self):
        folder = tempfile.mkdtemp(prefix="brevlo-record.")
        self.addCleanup(shutil.rmtree, folder)
        pcm = os.path.join(folder, "pcm.wav")
        metadata = brevlo.record(pcm, duration=1.0, include=[self.player.pid], sample_rate=16000, binary=BINARY)
        self.assertEqual((metadata.encoding, metadata.dtype), ("pcm_s16le", "<i2"))
        with wave.open(pcm) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 16000))
            frames = w.readframes(w.getnframes())
            self.assertEqual(len(frames), w.getnframes() * 2)
            self.assertEqual(os.path.getsize(pcm), 44 + len(frames))
        values = struct.unpack(f"<{len(frames) // 2}h", frames)
        self.assertGreater(h.goertzel([v / 32768.0 for v in values[-8000:]], 440, 16000), 0.3)

        flt = os.path.join(folder, "float.wav")
        metadata = brevlo.record(flt, duration=0.5, include=[self.player.pid], stereo=True, binary=BINARY)
        self.assertEqual((metadata.encoding, metadata.dtype), ("pcm_f32le", "<f4"))
        chunks = riff_chunks(flt)
        tag, channels, rate, byte_rate, block, bits, extension = struct.unpack("<HHIIHHH", chunks["fmt "])
        self.assertEqual((tag, channels, rate, byte_rate, block, bits, extension),
                         (3, 2, int(metadata.sample_rate), int(metadata.sample_rate) * 8, 8, 32, 0))
        self.assertEqual(struct.unpack("<I", chunks["fact"])[0] * 8, len(chunks["data"]))
        self.assertGreater(len(chunks["data"]), 0)
        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-show_streams", "-count_packets", "-of", "json", flt],
            check=True, stdout=subprocess.PIPE).stdout)["streams"][0]
        self.assertEqual((probe["codec_name"], probe["channels"], int(probe["sample_rate"])),
                         ("pcm_f32le", 2, int(metadata.sample_rate)))
        self.assertAlmostEqual(float(probe["duration"]), len(chunks["data"]) / 8 / metadata.sample_rate, places=3)

    def test_processes_lists_the_player(self):
        self.assertTrue(os.path.samefile(brevlo.find_brevlo_ps(BINARY), PS))
        for found in (brevlo.processes(binary=BINARY), brevlo.processes(ps_binary=PS)):
            rows = [row for row in found if row["pid"] == self.player.pid]
            self.assertEqual(len(rows), 1, found)
            self.assertTrue(rows[0]["running"])
            self.assertEqual(rows[0]["name"], "pw-play")
        with self.assertRaises(brevlo.BrevloError):
            brevlo.processes(ps_binary=fake_brevlo(self, "echo broken >&2; exit 2"))


if __name__ == "__main__":
    unittest.main()
