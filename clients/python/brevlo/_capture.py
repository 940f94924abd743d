"""Brevlo as a child process: its standard output cut into whole chunks, its standard error read as
events on a thread of its own, and its end turned into a normal return or a BrevloError."""

import array
import json
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional

Event = Dict[str, Any]

_DEFAULT_CHUNK_DURATION = 0.2


class BrevloError(Exception):
    """Brevlo failed: it could not start, refused its command line, could not set up the capture,
    or ended without being asked to.

    error_line: Brevlo's last plain-text line ("Error: failure", "Error: Unknown option: --x"),
        or None when it wrote none (killed, or never started).
    last_error: the last "error" event before the end, or None.
    error_events: every "error" event of the run, in order (the first often says most).
    exit_status: the exit status; negative for the signal that ended it; None when it never ran.
    """

    def __init__(self, message: str, error_line: Optional[str] = None, last_error: Optional[Event] = None,
                 exit_status: Optional[int] = None, error_events: Optional[List[Event]] = None) -> None:
        super().__init__(message)
        self.error_line = error_line
        self.last_error = last_error
        self.exit_status = exit_status
        self.error_events = list(error_events or [])


class BrevloNotFoundError(BrevloError, FileNotFoundError):
    """The Brevlo executable was not found."""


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
    def typecode(self) -> str:
        """The array module's type code of one sample."""
        if self.encoding == "pcm_f32le":
            return "f"
        if self.encoding == "pcm_s16le":
            return "h"
        raise ValueError(f"no array type for the encoding {self.encoding!r}")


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


class Capture:
    """One run of Brevlo.

        with brevlo.Capture(include=[pid], sample_rate=16000) as capture:
            print(capture.metadata)
            for chunk in capture:       # bytes, chunk_duration of audio each
                handle(capture.samples(chunk))

    Entering the block starts Brevlo and returns once its "metadata" line has come; leaving it
    sends SIGINT, reads what Brevlo still hands out until "stream_stop" and its exit, and raises
    BrevloError if Brevlo failed. `on_log` is called with every event (a dict, one per JSON line
    on Brevlo's standard error), on the thread that reads them. `binary` is the executable (on
    the PATH or a path), `env` the environment it runs in (this process's by default).
    """

    def __init__(self, include: Optional[Iterable[int]] = None, exclude: Optional[Iterable[int]] = None,
                 sample_rate: Optional[float] = None, stereo: bool = False, mute: bool = False,
                 chunk_duration: Optional[float] = None, binary: str = "brevlo",
                 on_log: Optional[Callable[[Event], None]] = None, start_timeout: float = 10.0,
                 env: Optional[Dict[str, str]] = None) -> None:
        self.args = command_line(binary, include, exclude, sample_rate, stereo, mute, chunk_duration)
        self.chunk_duration = _DEFAULT_CHUNK_DURATION if chunk_duration is None else chunk_duration
        self.on_log = on_log
        self.start_timeout = start_timeout
        self.env = env
        self.metadata: Optional[Metadata] = None
        self.last_error: Optional[Event] = None
        self.error_events: List[Event] = []
        self.error_line: Optional[str] = None
        self.stream_stopped = False
        self.exit_status: Optional[int] = None
        self._proc: Optional["subprocess.Popen[bytes]"] = None
        self._reader: Optional[threading.Thread] = None
        self._metadata_or_end = threading.Event()
        self._stop_requested = False

    # -- the run ------------------------------------------------------------------------------

    def start(self) -> "Capture":
        try:
            # A session of its own: a Ctrl-C meant for the consumer must not stop Brevlo behind
            # its back; the consumer stops it, and reads the end of the stream.
            self._proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, start_new_session=True, env=self.env)
        except FileNotFoundError as error:
            raise BrevloNotFoundError(f"brevlo not found: {self.args[0]}") from error
        self._reader = threading.Thread(target=self._read_events, name="brevlo-events", daemon=True)
        self._reader.start()
        if not self._metadata_or_end.wait(self.start_timeout):
            self.close(raise_on_failure=False)
            raise self._failure(f"brevlo sent no metadata within {self.start_timeout} s")
        if self.metadata is None:
            # It ended before the stream began: a refused command line or a failed set-up.
            self.close(raise_on_failure=False)
            raise self._failure("brevlo failed to start")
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
        Raises BrevloError when Brevlo ends without being asked to stop and fails."""
        if self._proc is None or self._proc.stdout is None:
            raise RuntimeError("the capture has not started")
        size = self.chunk_bytes
        frame = self.metadata.bytes_per_frame if self.metadata else 1
        while True:
            chunk = self._proc.stdout.read(size)
            if len(chunk) < size:
                whole = len(chunk) - len(chunk) % frame
                if whole:
                    yield chunk[:whole]
                break
            yield chunk
        self._wait()
        if self.exit_status != 0 and not self._stop_requested:
            raise self._failure("brevlo ended")

    def samples(self, chunk: bytes) -> "array.array[Any]":
        if self.metadata is None:
            raise RuntimeError("the capture has not started")
        return samples(chunk, self.metadata)

    def stop(self) -> None:
        """Asks Brevlo to stop (SIGINT). Iterating goes on with the audio it still hands out."""
        self._stop_requested = True
        if self._proc is not None and self._proc.poll() is None:
            try:
                self._proc.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass

    def close(self, raise_on_failure: bool = True) -> None:
        """Stops Brevlo, drops the rest of its output, waits for its end; then raises
        BrevloError if it failed."""
        if self._proc is None:
            return
        self.stop()
        if self._proc.stdout is not None:
            # Brevlo waits for its last chunks to be read before it ends.
            while self._proc.stdout.read(65536):
                pass
            self._proc.stdout.close()
        self._wait()
        if raise_on_failure and self.exit_status != 0:
            raise self._failure("brevlo failed")

    # -- the events ---------------------------------------------------------------------------

    def _wait(self) -> None:
        assert self._proc is not None
        self.exit_status = self._proc.wait()
        # A stop asked for before Brevlo had set up its handlers ends it by the signal itself.
        if self._stop_requested and self.exit_status == -signal.SIGINT:
            self.exit_status = 0
        if self._reader is not None:
            self._reader.join()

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

    def _failure(self, what: str) -> BrevloError:
        parts = [what]
        if self.exit_status is not None:
            parts.append(f"exit status {self.exit_status}" if self.exit_status >= 0
                         else f"killed by signal {-self.exit_status}")
        if self.error_line:
            parts.append(self.error_line)
        if self.last_error:
            data = self.last_error.get("data", {})
            parts.append(f"last error: {data.get('message')} {json.dumps(data.get('context', {}))}")
        return BrevloError("; ".join(parts), self.error_line, self.last_error, self.exit_status, self.error_events)

