"""Brevlo as a child process: its standard output cut into whole chunks, its standard error read as
events on a thread of its own, and its end turned into a normal return or a BrevloError."""

import array
import json
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional

Event = Dict[str, Any]

_DEFAULT_CHUNK_DURATION = 0.2


class BrevloError(Exception):
    """Brevlo failed: it could not start, refused its command line, could not set up the capture,
    ended without being asked to, or stalled past a timeout.

    The message is the first error of the run (its cause: "Cannot connect to PipeWire", not the
    follow-on errors after it), or what the client saw when Brevlo said nothing (killed, stalled).

    first_error: the first "error" event of the run, or None.
    error_events: every "error" event of the run, in order.
    last_error: the last "error" event before the end, or None.
    error_line: Brevlo's plain-text last line ("Error: failure", "Error: Unknown option: --x"),
        or None when it wrote none (killed, stalled, or never started).
    exit_status: the exit status; negative for the signal that ended it; None when it never ran.
    stopped_by_client: True when the client ended a Brevlo that was still running (a timeout).
    """

    def __init__(self, message: str, error_line: Optional[str] = None, last_error: Optional[Event] = None,
                 exit_status: Optional[int] = None, error_events: Optional[List[Event]] = None,
                 stopped_by_client: bool = False) -> None:
        super().__init__(message)
        self.error_line = error_line
        self.last_error = last_error
        self.exit_status = exit_status
        self.error_events = list(error_events or [])
        self.first_error = self.error_events[0] if self.error_events else None
        self.stopped_by_client = stopped_by_client


def describe_error(event: Event) -> str:
    """One error event as text: its message, then its context ("key=value, ...") in parentheses."""
    data = event.get("data") or {}
    text = str(data.get("message", "unknown error"))
    context = data.get("context") or {}
    if context:
        text += " (" + ", ".join(f"{key}={value}" for key, value in context.items()) + ")"
    return text


class BrevloNotFoundError(BrevloError, FileNotFoundError):
    """The Brevlo executable was not found."""


def program_file(name: str) -> str:
    """The file name of one of Brevlo's programs here: "brevlo.exe" for "brevlo" on Windows."""
    return name + ".exe" if os.name == "nt" and not os.path.splitext(name)[1] else name


def find_program(binary: str, env: Optional[Dict[str, str]] = None) -> Optional[str]:
    """`binary` itself when it names a folder, else the first of its file on the PATH (`env`'s
    PATH when given), or None."""
    if os.sep in binary or (os.altsep and os.altsep in binary):
        return binary
    path = None
    if env is not None:
        path = next((value for key, value in env.items() if key.upper() == "PATH"), "")
    return shutil.which(program_file(binary), path=path)


def command(args: List[str], env: Optional[Dict[str, str]]) -> List[str]:
    """The command line to start. POSIX's exec looks a bare name up on the PATH of the environment
    it is given; Windows' CreateProcess looks in the caller's folders first and then on the
    caller's PATH alone, so there the name is looked up here, the POSIX way."""
    if os.name != "nt":
        return args
    found = find_program(args[0], env)
    return [found, *args[1:]] if found else args


def _windows() -> bool:
    """Whether Brevlo is started, stopped and read the Windows way: the one place that decides it
    (the tests run that way elsewhere by setting it)."""
    return os.name == "nt"


# CREATE_NEW_PROCESS_GROUP: Brevlo outside the consumer's console group, so that a Ctrl-C meant for
# the consumer does not reach it (and CTRL_BREAK_EVENT can still be sent to it alone). 0 where the
# system has no such flag: the Windows way exercised elsewhere, by the tests.
_NEW_PROCESS_GROUP = getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0)


class _SelectReads:
    """Standard output read as it arrives, select() saying when: POSIX."""

    def __init__(self, pipe: Any) -> None:
        self._fd = pipe.fileno()

    def read(self, size: int, timeout: Optional[float]) -> Optional[bytes]:
        """At most `size` bytes, b"" at the end, None when nothing came within `timeout` seconds
        (None: wait for as long as it takes)."""
        if timeout is not None and not select.select([self._fd], [], [], timeout)[0]:
            return None
        return os.read(self._fd, size)


class _ThreadedReads:
    """Standard output read by a thread of its own, which hands over what it reads: on Windows,
    where select() takes sockets only. The hand-over holds a few blocks, so that a consumer that
    falls behind still holds Brevlo up, as a full pipe does."""

    _BLOCK = 65536
    _HELD_BLOCKS = 16

    def __init__(self, pipe: Any) -> None:
        self._fd = pipe.fileno()
        self._blocks: "queue.Queue[bytes]" = queue.Queue(self._HELD_BLOCKS)
        self._rest = b""
        self._ended = False
        threading.Thread(target=self._pump, name="brevlo-output", daemon=True).start()

    def _pump(self) -> None:
        while True:
            try:
                block = os.read(self._fd, self._BLOCK)
            except OSError:
                block = b""
            self._blocks.put(block)
            if not block:
                return

    def read(self, size: int, timeout: Optional[float]) -> Optional[bytes]:
        if not self._rest:
            if self._ended:
                return b""
            try:
                self._rest = self._blocks.get(timeout=timeout)
            except queue.Empty:
                return None
            if not self._rest:
                self._ended = True
                return b""
        data, self._rest = self._rest[:size], self._rest[size:]
        return data


# Per encoding: numpy's dtype string and the array module's type code of one sample.
_SAMPLE_TYPES = {"pcm_f32le": ("<f4", "f"), "pcm_s16le": ("<i2", "h")}


@dataclass(frozen=True)
class Metadata:
    """The format of standard output, from Brevlo's "metadata" line."""

    sample_rate: float
    channels_per_frame: int
    bits_per_channel: int
    is_float: bool
    encoding: str
    capture_mode: str
    raw: Event = field(repr=False, compare=False)

    @property
    def bytes_per_frame(self) -> int:
        return self.channels_per_frame * self.bits_per_channel // 8

    @property
    def dtype(self) -> str:
        """The numpy dtype string of one sample ("<f4" or "<i2"): numpy.frombuffer(chunk, dtype)."""
        return self._sample_type(0, "dtype")

    @property
    def typecode(self) -> str:
        """The array module's type code of one sample."""
        return self._sample_type(1, "array type")

    def _sample_type(self, which: int, what: str) -> str:
        types = _SAMPLE_TYPES.get(self.encoding)
        if types is None:
            raise ValueError(f"no {what} for the encoding {self.encoding!r}")
        return types[which]


def samples(chunk: bytes, metadata: Metadata) -> "array.array[Any]":
    """The samples of `chunk`, interleaved, as floats ('f') or 16-bit integers ('h')."""
    result = array.array(metadata.typecode)
    result.frombytes(chunk)
    if sys.byteorder == "big":
        result.byteswap()
    return result


def command_line(binary: str, include: Optional[Iterable[int]], exclude: Optional[Iterable[int]],
                 sample_rate: Optional[float], stereo: bool, mute: bool,
                 chunk_duration: Optional[float]) -> List[str]:
    args = [binary]
    if include:
        args += ["--include-processes", *(str(int(pid)) for pid in include)]
    if exclude:
        args += ["--exclude-processes", *(str(int(pid)) for pid in exclude)]
    if sample_rate is not None:
        args += ["--sample-rate", str(sample_rate)]
    if stereo:
        args.append("--stereo")
    if mute:
        args.append("--mute")
    if chunk_duration is not None:
        args += ["--chunk-duration", str(chunk_duration)]
    return args


# How long Brevlo has to end after the stop (SIGINT, or on Windows its standard input closed)
# before the client kills it. Brevlo itself gives up handing out its audio 2 s after the stop;
# this only catches one that hangs.
_STOP_GRACE = 6.0


class Capture:
    """One run of Brevlo.

        with brevlo.Capture(include=[pid], sample_rate=16000) as capture:
            print(capture.metadata)
            for chunk in capture:       # bytes, chunk_duration of audio each
                handle(capture.samples(chunk))

    Entering the block starts Brevlo and returns once its "metadata" line has come; leaving it
    stops Brevlo (SIGINT; on Windows, the end of its standard input, a pipe that the client holds),
    reads what Brevlo still hands out until "stream_stop" and its exit, and raises
    BrevloError if Brevlo failed. `on_log` is called with every event (a dict, one per JSON line
    on Brevlo's standard error), on the thread that reads them. `binary` is the executable (on
    the PATH or a path; on Windows "brevlo" finds brevlo.exe), `env` the environment it runs in
    (this process's by default; a bare name is looked up on its PATH).

    start_timeout: seconds to wait for the "metadata" line; then Brevlo is stopped and entering
        raises BrevloError. idle_timeout: when set, iteration raises BrevloError (and stops Brevlo)
        once no audio has come for that many seconds. duration: when set, Brevlo is asked to stop
        that many seconds after its metadata came; iteration ends with all it captured.
    """

    def __init__(self, include: Optional[Iterable[int]] = None, exclude: Optional[Iterable[int]] = None,
                 sample_rate: Optional[float] = None, stereo: bool = False, mute: bool = False,
                 chunk_duration: Optional[float] = None, binary: str = "brevlo",
                 on_log: Optional[Callable[[Event], None]] = None, start_timeout: float = 10.0,
                 env: Optional[Dict[str, str]] = None, idle_timeout: Optional[float] = None,
                 duration: Optional[float] = None) -> None:
        self.args = command_line(binary, include, exclude, sample_rate, stereo, mute, chunk_duration)
        self.chunk_duration = _DEFAULT_CHUNK_DURATION if chunk_duration is None else chunk_duration
        self.on_log = on_log
        self.start_timeout = start_timeout
        self.idle_timeout = idle_timeout
        self.duration = duration
        self.env = env
        self.metadata: Optional[Metadata] = None
        self.last_error: Optional[Event] = None
        self.error_events: List[Event] = []
        self.error_line: Optional[str] = None
        self.stream_stopped = False
        self.exit_status: Optional[int] = None
        self._proc: Optional["subprocess.Popen[bytes]"] = None
        self._windows = False
        self._output: Any = None
        self._stdin_lock = threading.Lock()
        self._reader: Optional[threading.Thread] = None
        self._metadata_or_end = threading.Event()
        self._stop_requested = False
        self._timer: Optional[threading.Timer] = None
        self._closed = False

    # -- the run ------------------------------------------------------------------------------

    def start(self) -> "Capture":
        # A session (on Windows a process group) of its own: a Ctrl-C meant for the consumer must
        # not stop Brevlo behind its back; the consumer stops it, and reads the end of the stream.
        # On Windows, where no signal can ask it to stop, the end of a pipe on its standard input
        # does: stop() closes it. Unbuffered, so that select() on the pipe tells the truth about
        # what is left to read. Bytes on every system: without text=True the pipes open "rb", on
        # Windows over a descriptor without _O_TEXT, so no LF becomes CR LF on the way.
        self._windows = _windows()
        if self._windows:
            system: Dict[str, Any] = dict(stdin=subprocess.PIPE, creationflags=_NEW_PROCESS_GROUP)
        else:
            system = dict(stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            self._proc = subprocess.Popen(command(self.args, self.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          env=self.env, bufsize=0, **system)
        except FileNotFoundError as error:
            raise BrevloNotFoundError(f"brevlo not found: {self.args[0]}") from error
        self._output = (_ThreadedReads if self._windows else _SelectReads)(self._proc.stdout)
        self._reader = threading.Thread(target=self._read_events, name="brevlo-events", daemon=True)
        self._reader.start()
        if not self._metadata_or_end.wait(self.start_timeout):
            running = self._proc.poll() is None
            self._shutdown()
            if running:
                raise self._failure(f"brevlo sent no metadata within {self.start_timeout:g} s and was still "
                                    "running; the client stopped it", stopped_by_client=True)
            raise self._failure(f"brevlo sent no metadata within {self.start_timeout:g} s")
        if self.metadata is None:
            # It ended before the stream began: a refused command line or a failed set-up.
            self._shutdown()
            raise self._failure("brevlo ended before its metadata")
        if self.duration is not None:
            self._timer = threading.Timer(self.duration, self.stop)
            self._timer.daemon = True
            self._timer.start()
        return self

    def __enter__(self) -> "Capture":
        return self.start()

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        # An exception from the block is the one to see; Brevlo's own failure comes second.
        self.close(raise_on_failure=exc_type is None)

    @property
    def pid(self) -> Optional[int]:
        return self._proc.pid if self._proc else None

    @property
    def chunk_bytes(self) -> int:
        """The size of one whole chunk of output."""
        if self.metadata is None:
            raise RuntimeError("the capture has not started")
        frames = max(1, round(self.metadata.sample_rate * self.chunk_duration))
        return frames * self.metadata.bytes_per_frame

    def __iter__(self) -> Iterator[bytes]:
        """Whole chunks until the stream ends; only the last may be shorter (whole frames).
        Raises BrevloError when Brevlo ends without being asked to stop and fails, or when no
        audio came for idle_timeout seconds."""
        if self._proc is None or self._proc.stdout is None or self.metadata is None:
            raise RuntimeError("the capture has not started")
        size = self.chunk_bytes
        frame = self.metadata.bytes_per_frame
        pending = bytearray()
        while True:
            data = self._output.read(size - len(pending), self.idle_timeout)
            if data is None:
                running = self._proc.poll() is None
                self._shutdown()
                if running:
                    raise self._failure(f"no audio from brevlo for {self.idle_timeout:g} s while it was "
                                        "running; the client stopped it", stopped_by_client=True)
                raise self._failure(f"no audio from brevlo for {self.idle_timeout:g} s")
            if not data:
                whole = len(pending) - len(pending) % frame
                if whole:
                    yield bytes(pending[:whole])
                break
            pending += data
            if len(pending) == size:
                yield bytes(pending)
                pending.clear()
        self._wait()
        if self.exit_status != 0 and not self._stop_requested:
            raise self._failure("brevlo ended")

    def samples(self, chunk: bytes) -> "array.array[Any]":
        if self.metadata is None:
            raise RuntimeError("the capture has not started")
        return samples(chunk, self.metadata)

    def stop(self) -> None:
        """Asks Brevlo to stop: SIGINT, or on Windows the end of its standard input. Iterating goes
        on with the audio it still hands out."""
        self._stop_requested = True
        if self._proc is None:
            return
        if self._windows:
            # From the duration's timer and from the consumer's thread alike: closed once.
            with self._stdin_lock:
                if self._proc.stdin is not None and not self._proc.stdin.closed:
                    try:
                        self._proc.stdin.close()
                    except OSError:
                        pass
        elif self._proc.poll() is None:
            try:
                self._proc.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass

    def close(self, raise_on_failure: bool = True) -> None:
        """Stops Brevlo, drops the rest of its output, waits for its end; then raises
        BrevloError if it failed."""
        if self._proc is None or self._closed:
            return
        self._shutdown()
        if raise_on_failure and self.exit_status != 0:
            raise self._failure("brevlo failed")

    # -- the end ------------------------------------------------------------------------------

    def _shutdown(self) -> None:
        """The stop, the rest of the output read and dropped (Brevlo waits for its last chunks to
        be read before it ends), the exit awaited; killed (SIGKILL to its process group; on
        Windows TerminateProcess) if it has not ended _STOP_GRACE seconds after the stop."""
        assert self._proc is not None
        if self._closed:
            return
        self._closed = True
        if self._timer is not None:
            self._timer.cancel()
        self.stop()
        # One that has exited already may have left children that hold its pipes open.
        grace = _STOP_GRACE if self._proc.poll() is None else 0.5
        stdout = self._proc.stdout
        if stdout is not None:
            deadline = time.monotonic() + grace
            killed = False
            while True:
                left = deadline - time.monotonic()
                if not killed and left <= 0:
                    self._kill()
                    killed = True
                if self._output.read(65536, None if killed else max(0.0, left)) == b"":
                    break
            stdout.close()
        try:
            self._proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self._kill()
        self._wait()

    def _kill(self) -> None:
        assert self._proc is not None
        try:
            if self._windows:
                # A process group on Windows has no call that ends it whole; Brevlo starts no
                # process of its own.
                self._proc.kill()
            else:
                os.killpg(self._proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def _wait(self) -> None:
        assert self._proc is not None
        self.exit_status = self._proc.wait()
        # A stop asked for before Brevlo had set up its handlers ends it by the signal itself.
        if self._stop_requested and self.exit_status == -signal.SIGINT:
            self.exit_status = 0
        if self._reader is not None:
            self._reader.join()

    # -- the events ---------------------------------------------------------------------------

    def _read_events(self) -> None:
        assert self._proc is not None and self._proc.stderr is not None
        for raw in self._proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("Error: "):
                self.error_line = line
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue  # the help text after a refused command line goes to stdout; nothing else is plain
            if not isinstance(event, dict):
                continue
            kind = event.get("message_type")
            if kind == "metadata":
                data = event.get("data", {})
                self.metadata = Metadata(sample_rate=float(data["sample_rate"]),
                                         channels_per_frame=int(data["channels_per_frame"]),
                                         bits_per_channel=int(data["bits_per_channel"]),
                                         is_float=bool(data["is_float"]), encoding=str(data["encoding"]),
                                         capture_mode=str(data.get("capture_mode", "")), raw=data)
                self._metadata_or_end.set()
            elif kind == "error":
                self.last_error = event
                self.error_events.append(event)
            elif kind == "stream_stop":
                self.stream_stopped = True
            if self.on_log is not None:
                self.on_log(event)
        self._proc.stderr.close()
        self._metadata_or_end.set()

    def _failure(self, what: Optional[str], stopped_by_client: bool = False) -> BrevloError:
        """The error to raise. Brevlo's first error is its cause (the errors after it are the
        failures it set off), so it is the message; `what` is what the client saw, the message
        when the client ended the run or Brevlo gave no cause."""
        first = describe_error(self.error_events[0]) if self.error_events else None
        if self.error_line and self.error_line != "Error: failure":
            first = first or self.error_line[len("Error: "):]
        if stopped_by_client:
            message = what or "the client stopped brevlo"
            if first:
                message += f"; first error: {first}"
        elif self.exit_status is not None and self.exit_status < 0:
            # Killed from outside: that, not an error it lived through before, is why it ended.
            message = f"brevlo was {_status_text(self.exit_status)}"
            if first:
                message += f"; first error: {first}"
        elif first:
            message = first
        else:
            message = f"{what or 'brevlo failed'}; {_status_text(self.exit_status)}"
        return BrevloError(message, self.error_line, self.last_error, self.exit_status, self.error_events,
                           stopped_by_client)


def _status_text(status: Optional[int]) -> str:
    if status is None:
        return "it did not run"
    if status < 0:
        return f"killed by signal {-status}"
    return f"exit status {status}"
