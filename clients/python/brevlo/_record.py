"""A capture written to a WAV file, and the processes that play audio now."""

import json
import os
import struct
import subprocess
from typing import Any, BinaryIO, Dict, List, Optional

from ._capture import BrevloError, Capture, Metadata, command, find_program, program_file

_WAVE_FORMAT_PCM = 1
_WAVE_FORMAT_IEEE_FLOAT = 3
# The first 4 GiB of a RIFF file are all it can describe.
_RIFF_LIMIT = 0xFFFFFFFF


class WavWriter:
    """Writes chunks in the announced format to a WAV file: 16-bit PCM, or 32-bit float as
    WAVE_FORMAT_IEEE_FLOAT with the "fact" chunk that a non-PCM format needs. The sizes in the
    header are written as zero first and set by close(), so an unfinished file says so.

        with brevlo.Capture(...) as capture, brevlo.WavWriter("out.wav", capture.metadata) as wav:
            for chunk in capture:
                wav.write(chunk)
    """

    def __init__(self, path: "os.PathLike[str] | str", metadata: Metadata) -> None:
        if metadata.encoding == "pcm_s16le":
            self._format = _WAVE_FORMAT_PCM
        elif metadata.encoding == "pcm_f32le":
            self._format = _WAVE_FORMAT_IEEE_FLOAT
        else:
            raise ValueError(f"no WAV format for the encoding {metadata.encoding!r}")
        self.metadata = metadata
        self.data_bytes = 0
        self._file: Optional[BinaryIO] = open(path, "wb")
        self._file.write(self._header())

    @property
    def frames(self) -> int:
        return self.data_bytes // self.metadata.bytes_per_frame

    def write(self, chunk: bytes) -> None:
        if self._file is None:
            raise ValueError("the WAV file is closed")
        if self.data_bytes + len(chunk) + 58 > _RIFF_LIMIT:
            raise OverflowError("a WAV file holds at most 4 GiB")
        self._file.write(chunk)
        self.data_bytes += len(chunk)

    def close(self) -> None:
        if self._file is None:
            return
        try:
            self._file.seek(0)
            self._file.write(self._header())
        finally:
            self._file.close()
            self._file = None

    def __enter__(self) -> "WavWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _header(self) -> bytes:
        m = self.metadata
        rate = int(round(m.sample_rate))
        block = m.bytes_per_frame
        fmt = struct.pack("<HHIIHH", self._format, m.channels_per_frame, rate, rate * block, block,
                          m.bits_per_channel)
        chunks = b""
        if self._format == _WAVE_FORMAT_IEEE_FLOAT:
            # A format other than PCM has the extension size (0 here) and a "fact" chunk with
            # the length in frames.
            fmt += struct.pack("<H", 0)
            chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
            chunks += b"fact" + struct.pack("<II", 4, self.frames)
        else:
            chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
        chunks += b"data" + struct.pack("<I", self.data_bytes)
        # Whole samples of 2 or 4 bytes: the data chunk never needs a pad byte.
        return b"RIFF" + struct.pack("<I", 4 + len(chunks) + self.data_bytes) + b"WAVE" + chunks


def record(path: "os.PathLike[str] | str", duration: Optional[float] = None, **options: Any) -> Metadata:
    """Captures to a WAV file until `duration` seconds have passed (or until Brevlo ends, or the
    caller is interrupted: what came until then is kept, with a correct header). `options` are
    those of Capture (include, sample_rate, stereo, binary, idle_timeout...). Returns the format.
    Raises BrevloError as Capture does."""
    with Capture(duration=duration, **options) as capture:
        assert capture.metadata is not None
        with WavWriter(path, capture.metadata) as wav:
            for chunk in capture:
                wav.write(chunk)
        return capture.metadata


def find_brevlo_ps(binary: str = "brevlo") -> str:
    """brevlo-ps beside the given brevlo (a path, or found on the PATH), else brevlo-ps on the PATH
    (brevlo.exe and brevlo-ps.exe on Windows)."""
    located = find_program(binary)
    if located:
        beside = os.path.join(os.path.dirname(os.path.abspath(located)), program_file("brevlo-ps"))
        if os.access(beside, os.X_OK):
            return beside
    return program_file("brevlo-ps")


def processes(binary: str = "brevlo", ps_binary: Optional[str] = None,
              env: Optional[Dict[str, str]] = None) -> List[Dict[str, Any]]:
    """The processes that play audio now, from `brevlo-ps --json`: dicts with pid, name,
    executable, application_name, parent_pid, parent_name, running (audio flows now) and streams.
    `ps_binary` defaults to brevlo-ps beside `binary`, else on the PATH."""
    args = [ps_binary or find_brevlo_ps(binary), "--json"]
    result = subprocess.run(command(args, env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, check=False)
    if result.returncode != 0:
        raise BrevloError(f"{args[0]} failed: {result.stderr.decode('utf-8', 'replace').strip()}",
                          exit_status=result.returncode)
    return [json.loads(line) for line in result.stdout.decode("utf-8").splitlines() if line.strip()]
