"""Where the client finds Brevlo's programs, on POSIX and on Windows (simulated here by os.name,
os.sep and os.altsep, which are all the lookup reads), and that audio reaches the consumer byte
for byte. Needs no audio system; the tests run beside test_capture, and alone with
`python3 -m unittest test_programs` here."""

import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

import brevlo
from brevlo import _capture


def windows(sep="/"):
    """Windows' view of names: brevlo.exe, and "\\" as well as "/" between folders. `sep` is
    os.sep; the folders of these tests are the host's, so "/" unless a case needs "\\"."""
    return mock.patch.multiple(os, name="nt", sep=sep, altsep="/" if sep == "\\" else "\\")


def posix():
    return mock.patch.multiple(os, name="posix", sep="/", altsep=None)


class ProgramLookupTest(unittest.TestCase):
    def setUp(self):
        # One folder of each kind: Windows' file names and POSIX's, so that a lookup that picks
        # the other system's file shows.
        self.win = self.folder("brevlo.exe", "brevlo-ps.exe")
        self.unix = self.folder("brevlo", "brevlo-ps")
        self.both = self.folder("brevlo", "brevlo-ps", "brevlo.exe", "brevlo-ps.exe")
        self.empty = self.folder()

    def folder(self, *programs):
        folder = tempfile.mkdtemp(prefix="brevlo-lookup.")
        self.addCleanup(shutil.rmtree, folder)
        for name in programs:
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)
        return folder

    def test_brevlo_ps_is_found_beside_brevlo_or_on_the_path(self):
        cases = [
            # system, the PATH, binary, what find_brevlo_ps returns
            (windows, [self.win], "brevlo", os.path.join(self.win, "brevlo-ps.exe")),
            (windows, [self.empty, self.both], "brevlo", os.path.join(self.both, "brevlo-ps.exe")),
            (windows, [self.unix], "brevlo", "brevlo-ps.exe"),
            (windows, [], os.path.join(self.win, "brevlo.exe"), os.path.join(self.win, "brevlo-ps.exe")),
            (windows, [], os.path.join(self.both, "brevlo.exe"), os.path.join(self.both, "brevlo-ps.exe")),
            (windows, [], os.path.join(self.empty, "brevlo.exe"), "brevlo-ps.exe"),
            (windows, [], "brevlo", "brevlo-ps.exe"),
            (posix, [self.unix], "brevlo", os.path.join(self.unix, "brevlo-ps")),
            (posix, [self.both], "brevlo", os.path.join(self.both, "brevlo-ps")),
            (posix, [self.win], "brevlo", "brevlo-ps"),
            (posix, [], os.path.join(self.unix, "brevlo"), os.path.join(self.unix, "brevlo-ps")),
            (posix, [], "brevlo", "brevlo-ps"),
        ]
        for system, path, binary, expected in cases:
            with self.subTest(system=system.__name__, path=path, binary=binary):
                with system(), mock.patch.dict(os.environ, {"PATH": os.pathsep.join(path)}):
                    self.assertEqual(brevlo.find_brevlo_ps(binary), expected)

    def test_a_windows_path_with_either_separator_is_taken_as_it_is(self):
        for binary in (r"C:\Tools\brevlo.exe", "C:/Tools/brevlo.exe", r"tools\brevlo"):
            with self.subTest(binary), windows(sep="\\"), mock.patch.dict(os.environ, {"PATH": self.win}):
                self.assertEqual(_capture.find_program(binary), binary)

    def test_the_command_line_starts_the_program_on_the_path_of_its_environment(self):
        args = ["brevlo", "--sample-rate", "16000"]
        cases = [
            # system, the environment given (None: this process's), the PATH here, the program run
            (windows, {"Path": self.win}, self.empty, os.path.join(self.win, "brevlo.exe")),
            (windows, {"PATH": self.both}, self.empty, os.path.join(self.both, "brevlo.exe")),
            (windows, None, self.win, os.path.join(self.win, "brevlo.exe")),
            # Not found: the name as given, for CreateProcess to look up or refuse.
            (windows, {"PATH": self.unix}, self.win, "brevlo"),
            (windows, {}, self.win, "brevlo"),
            # POSIX's exec searches the environment's PATH itself: the command line is left as it is.
            (posix, {"PATH": self.unix}, self.empty, "brevlo"),
            (posix, None, self.unix, "brevlo"),
        ]
        for system, env, here, program in cases:
            with self.subTest(system=system.__name__, env=env, here=here):
                with system(), mock.patch.dict(os.environ, {"PATH": here}):
                    self.assertEqual(_capture.command(list(args), env), [program, *args[1:]])
        with windows():
            self.assertEqual(_capture.command([os.path.join(self.win, "brevlo.exe"), "-x"], {"PATH": ""}),
                             [os.path.join(self.win, "brevlo.exe"), "-x"])


class AudioBytesTest(unittest.TestCase):
    """The audio as Brevlo writes it: bytes that a text-mode pipe would change (CR, LF, CR LF,
    Ctrl-Z, a lone CR at a chunk's end) arrive unchanged, whatever system the lookup believes."""

    METADATA = json.dumps({"message_type": "metadata", "data": {
        "sample_rate": 8000, "channels_per_frame": 1, "bits_per_channel": 16, "is_float": False,
        "capture_mode": "audio", "encoding": "pcm_s16le"}})
    STOP = json.dumps({"message_type": "stream_stop", "data": {}})

    def test_bytes_through_the_pipe_unchanged(self):
        # 0.01 s chunks of 8 kHz 16-bit mono are 160 bytes; 480 bytes are three of them.
        pattern = b"\r\n\n\r\x1a\x00\xff" * 68 + b"\r\n\x1a\r"
        audio = pattern[:479] + b"\r"
        folder = tempfile.mkdtemp(prefix="brevlo-bytes.")
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "audio.raw"), "wb") as f:
            f.write(audio)
        for system, name in ((windows, "brevlo.exe"), (posix, "brevlo")):
            with self.subTest(system.__name__):
                program = os.path.join(folder, name)
                with open(program, "w") as f:
                    f.write(f"#!/bin/sh\necho '{self.METADATA}' >&2\nsleep 0.1\ncat '{folder}/audio.raw'\n"
                            f"echo '{self.STOP}' >&2\n")
                os.chmod(program, 0o755)
                env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
                capture = brevlo.Capture(binary="brevlo", chunk_duration=0.01, env=env)
                with system(), capture:
                    chunks = list(capture)
                self.assertEqual(b"".join(chunks), audio)
                self.assertEqual([len(c) for c in chunks], [160, 160, 160])
                self.assertEqual(capture.exit_status, 0)
                os.remove(program)


if __name__ == "__main__":
    unittest.main()
