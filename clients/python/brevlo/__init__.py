"""Run Brevlo from Python: the audio of other processes as whole chunks of PCM, its log lines as
events, and its failures as exceptions. Standard library only."""

from ._capture import BrevloError, BrevloNotFoundError, Capture, Event, Metadata, describe_error, samples
from ._record import WavWriter, find_brevlo_ps, processes, record

__all__ = ["BrevloError", "BrevloNotFoundError", "Capture", "Event", "Metadata", "WavWriter", "describe_error",
           "find_brevlo_ps", "processes", "record", "samples"]
__version__ = "0.1.0"
