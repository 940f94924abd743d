"""Helpers for the end-to-end tests against a real PipeWire session.

The tests run inside `scripts/pw-session run -- ...`, so the environment already names a private
session. They start the real brevlo binary (BREVLO_BINARY) and players with known PIDs, then look
at brevlo's stdout (raw PCM) and stderr (JSON lines) and at the graph (pw-dump).
"""

import array
import atexit
import json
import re
import math
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BREVLO = os.environ.get("BREVLO_BINARY", "brevlo")
RATE = 48000
# The session's own sink (scripts/pw-session), the default.
SPEAKERS = "speakers"

# Tones and captures of this test process; removed when it ends.
_scratch = tempfile.mkdtemp(prefix="brevlo-e2e.")
atexit.register(shutil.rmtree, _scratch, ignore_errors=True)
_tones_dir = os.path.join(_scratch, "tones")
os.makedirs(_tones_dir)


def tone_file(name, *synth, rate=RATE, channels=2, seconds=30):
    """A sox-made WAV: `synth` are sox synth arguments, e.g. ("sine", "440")."""
    path = os.path.join(_tones_dir, f"{name}.wav")
    if not os.path.exists(path):
        subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path,
                        "synth", str(seconds), *synth, "vol", "0.5"], check=True)
    return path


def stereo_tone(freq):
    return tone_file(f"t{freq}", "sine", str(freq))


# ---------------------------------------------------------------------------------------------
# The graph

def pw_dump():
    """The graph's objects. pw-dump appends an update array when the graph changes while it
    dumps; later entries replace earlier ones, and an entry without info is a removal."""
    out = subprocess.run(["pw-dump"], check=True, capture_output=True, text=True).stdout
    decoder = json.JSONDecoder()
    objects, pos = {}, 0
    while True:
        while pos < len(out) and out[pos].isspace():
            pos += 1
        if pos >= len(out):
            break
        doc, pos = decoder.raw_decode(out, pos)
        for o in doc:
            if o.get("info") is None and o.get("props") is None and o.get("metadata") is None:
                objects.pop(o["id"], None)
            else:
                objects[o["id"]] = o
    return list(objects.values())


def _props(obj):
    return (obj.get("info") or {}).get("props") or {}


def nodes_of_pid(pid, dump=None):
    """IDs of the playback nodes whose client is the process `pid`."""
    dump = dump if dump is not None else pw_dump()
    clients = set()
    for o in dump:
        if o["type"] != "PipeWire:Interface:Client":
            continue
        p = _props(o)
        own = p.get("application.process.id") if p.get("client.api") == "pipewire-pulse" else \
            p.get("pipewire.sec.pid", p.get("application.process.id"))
        if own is not None and int(own) == pid:
            clients.add(o["id"])
    return [o["id"] for o in dump if o["type"] == "PipeWire:Interface:Node"
            and _props(o).get("media.class") == "Stream/Output/Audio"
            and _props(o).get("client.id") in clients]


def node_id_by_name(name, dump):
    for o in dump:
        if o["type"] == "PipeWire:Interface:Node" and _props(o).get("node.name") == name:
            return o["id"]
    return None


def links(dump=None):
    """(output node, input node) of every link."""
    dump = dump if dump is not None else pw_dump()
    return [(o["info"]["output-node-id"], o["info"]["input-node-id"]) for o in dump
            if o["type"] == "PipeWire:Interface:Link"]


def brevlo_nodes(dump=None):
    """Every node of brevlo's: capture nodes, and the silent sinks of muted runs."""
    dump = dump if dump is not None else pw_dump()
    return [o["id"] for o in dump if o["type"] == "PipeWire:Interface:Node"
            and str(_props(o).get("node.name", "")).startswith("brevlo-aggregate-device")]


def capture_nodes(dump=None):
    dump = dump if dump is not None else pw_dump()
    ours = set(brevlo_nodes(dump))
    return [o["id"] for o in dump if o["id"] in ours and _props(o).get("media.class") == "Stream/Input/Audio"]


def target_keys(dump=None):
    """The routing keys in the "default" metadata, brevlo's note of where a stream was included."""
    dump = dump if dump is not None else pw_dump()
    keys = []
    for o in dump:
        if o["type"] == "PipeWire:Interface:Metadata" and o.get("props", {}).get("metadata.name") == "default":
            keys += [m for m in o.get("metadata", [])
                     if m.get("key") in ("target.object", "target.node", "brevlo.return-target")]
    return keys


def linked_to_sink(pid, dump=None):
    """Whether every playback node of `pid` feeds the default sink."""
    dump = dump if dump is not None else pw_dump()
    sink = node_id_by_name(SPEAKERS, dump)
    nodes = nodes_of_pid(pid, dump)
    pairs = set(links(dump))
    return bool(nodes) and all((n, sink) in pairs for n in nodes)


def env_without_server(test):
    """This environment, but pointing at an empty runtime folder (removed after `test`): a
    session whose server cannot be reached. The folder's path is in XDG_RUNTIME_DIR."""
    runtime_dir = tempfile.mkdtemp(prefix="brevlo-no-server.", dir=_scratch)
    test.addCleanup(os.rmdir, runtime_dir)
    env = {k: v for k, v in os.environ.items() if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR")}
    env["XDG_RUNTIME_DIR"] = runtime_dir
    return env


def remembered_targets():
    """The routing targets the session manager stored (per kind of stream) for later streams."""
    path = os.path.join(os.environ["XDG_STATE_HOME"], "wireplumber", "restore-stream")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return "".join(line for line in f if ":target" in line)


def wait_until(predicate, timeout=3.0, pause=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(pause)


# ---------------------------------------------------------------------------------------------
# Players

class Player:
    """pw-play (a native client) or paplay (a Pulse client) playing a file, with its PID."""

    def __init__(self, path, tool="pw-play"):
        self.proc = subprocess.Popen([tool, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def wait_playing(self, timeout=3.0):
        """Until the player's stream is linked to the sink (paplay needs up to ~0.5 s)."""
        if not wait_until(lambda: linked_to_sink(self.pid), timeout):
            raise AssertionError(f"player {self.pid} did not reach the sink")
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


class GraphTop:
    """pw-top running on a pseudo-terminal (it draws a full screen, and 0.3.65 has no batch mode):
    the error count (ERR) it shows for the nodes whose name contains a given text."""

    def __init__(self):
        self.proc = subprocess.Popen(["script", "-qfc", "pw-top", "/dev/null"], stdout=subprocess.PIPE,
                                     stdin=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, TERM="xterm", COLUMNS="220", LINES="40"))
        os.set_blocking(self.proc.stdout.fileno(), False)
        self._text = ""

    def errors(self, name_part, settle=1.5):
        """ERR of the last row naming `name_part` on the screens drawn so far (None before one)."""
        time.sleep(settle)
        block = self.proc.stdout.read() or b""
        self._text += re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b" ", block).decode(errors="replace")
        rows = [line.split() for line in self._text.splitlines() if name_part in line]
        # S ID QUANT RATE WAIT BUSY W/Q B/Q ERR FORMAT... NAME: ERR follows the two ratios.
        for fields in reversed(rows):
            ratios = [i for i, f in enumerate(fields) if re.fullmatch(r"\d+\.\d\d", f)]
            if len(ratios) >= 2 and ratios[1] + 1 < len(fields) and fields[ratios[1] + 1].isdigit():
                return int(fields[ratios[1] + 1])
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# ---------------------------------------------------------------------------------------------
# brevlo

class Run:
    """One brevlo process: stdout to a file (its own, or `out_path`; or a pipe when asked),
    stderr parsed as JSON lines."""

    def __init__(self, *args, env=None, stdout_pipe=False, out_path=None, new_group=False):
        self.dir = tempfile.mkdtemp(prefix="run.", dir=_scratch)
        self.out_path = out_path or os.path.join(self.dir, "out.raw")
        self.err_path = os.path.join(self.dir, "err.log")
        self._err = open(self.err_path, "wb")
        self._out = None if stdout_pipe else open(self.out_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([BREVLO, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if stdout_pipe else self._out,
                                     stderr=self._err, env=env, start_new_session=new_group)
        self.pid = self.proc.pid
        self.status = None

    def lines(self):
        with open(self.err_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        result = []
        for raw in text.splitlines():
            try:
                result.append(json.loads(raw))
            except json.JSONDecodeError:
                result.append({"message_type": "text", "text": raw})
        return result

    def messages(self):
        return [line.get("data", {}).get("message") for line in self.lines()]

    def find(self, message_type, message=None):
        for line in self.lines():
            if line.get("message_type") == message_type and \
                    (message is None or line.get("data", {}).get("message") == message):
                return line
        return None

    def wait_stream_start(self, timeout=5.0):
        """Seconds from exec to the stream_start line."""
        if not wait_until(lambda: self.find("stream_start") or self.proc.poll() is not None, timeout, 0.005):
            raise AssertionError("no stream_start\n" + self.stderr())
        if not self.find("stream_start"):
            raise AssertionError(f"brevlo ended with {self.proc.poll()} before stream_start\n" + self.stderr())
        return time.monotonic() - self.started

    def metadata(self):
        line = self.find("metadata")
        return line["data"] if line else None

    def written(self):
        """Seconds of audio written so far: the run's own clock, which starts at its first cycle. The
        wall-clock time since exec runs ahead of it by the start-up, which a loaded machine makes
        several tenths of a second long. Lags what is captured by up to a chunk."""
        meta = self.metadata()
        frame = meta["channels_per_frame"] * meta["bits_per_channel"] // 8
        return os.path.getsize(self.out_path) / frame / meta["sample_rate"]

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.status = self.proc.wait(timeout)
        for f in (self._out, self._err):
            if f:
                f.close()
        return self.status

    def wait(self, timeout=10):
        """Until brevlo ends on its own; its exit status."""
        self.status = self.proc.wait(timeout)
        for f in (self._out, self._err):
            if f:
                f.close()
        return self.status

    def end_within(self, test, timeout, why):
        """Like wait, but a run still going after `timeout` is killed and fails `test` with `why`."""
        try:
            return self.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop(signal.SIGKILL)
            test.fail(why + "\n" + self.stderr())

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read()


# ---------------------------------------------------------------------------------------------
# Tests

def on_any_device(pid, dump=None):
    """Whether any playback node of `pid` feeds something other than a brevlo capture node."""
    dump = dump if dump is not None else pw_dump()
    ours = set(brevlo_nodes(dump))
    nodes = set(nodes_of_pid(pid, dump))
    return any(o in nodes and i not in ours for o, i in links(dump))


class WithPlayer(unittest.TestCase):
    """Tests that share one player of a 440 Hz tone (pw-play) for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.player = Player(stereo_tone(440), "pw-play").wait_playing()

    @classmethod
    def tearDownClass(cls):
        cls.player.stop()


class PlayersAndRuns(unittest.TestCase):
    """A test that starts players and brevlo runs, and stops whatever is left of them."""

    def setUp(self):
        self.players = []
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            if run.proc.poll() is None:
                run.stop(signal.SIGKILL)
        for p in self.players:
            p.stop()

    def play(self, path, tool="pw-play"):
        player = Player(path, tool)
        self.players.append(player)
        return player

    def start(self, *args, **kwargs):
        run = Run(*args, **kwargs)
        self.runs.append(run)
        run.wait_stream_start()
        return run

    def play_short_tone_muted(self, tool, freq):
        """Plays a 1 s tone while a muted run taps everything: the player must be off its device
        soon after its stream appears, and end in time."""
        p = self.play(tone_file(f"short{freq}", "sine", str(freq), seconds=1), tool)
        self.assertTrue(wait_until(lambda: nodes_of_pid(p.pid), 2.0), "no stream")
        # Off its device within about 100 ms of appearing (a dump takes a few tens of ms).
        time.sleep(0.3)
        self.assertFalse(on_any_device(p.pid), "the player is on its device")
        self.assertEqual(p.proc.wait(3), 0)

    def assert_nothing_remembered(self):
        self.assertEqual(target_keys(), [])
        # The session manager writes what it remembers a second after a change.
        time.sleep(1.2)
        self.assertNotIn("brevlo", remembered_targets())


# ---------------------------------------------------------------------------------------------
# Signal analysis

def channels(data, count, encoding="pcm_f32le"):
    """De-interleaved channels of raw PCM, as floats in [-1, 1]."""
    if encoding == "pcm_f32le":
        samples = array.array("f")
        samples.frombytes(data[: len(data) - len(data) % (4 * count)])
    else:
        ints = array.array("h")
        ints.frombytes(data[: len(data) - len(data) % (2 * count)])
        samples = [v / 32768.0 for v in ints]
    return [samples[c::count] for c in range(count)]


def goertzel(samples, freq, rate):
    """Amplitude of `freq` in `samples`: 0.5 for a sine of peak 0.5."""
    n = len(samples)
    if n == 0:
        return 0.0
    k = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + k * s1 - s2, s1
    return 2.0 * math.sqrt(max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / n


def window(samples, rate, start_s, length_s):
    a = int(start_s * rate)
    return samples[a: a + int(length_s * rate)]


def peak_level(samples, freq, rate=RATE, length=0.25):
    """The highest level of `freq` in any window of `length` seconds (stepping by half a window)."""
    n, step = int(length * rate), int(length * rate / 2)
    return max((goertzel(samples[a:a + n], freq, rate) for a in range(0, max(1, len(samples) - n), step)),
               default=0.0)


def longest_zero_run(samples):
    best = run = 0
    for v in samples:
        run = run + 1 if v == 0.0 else 0
        best = max(best, run)
    return best
