"""Run Brevlo from Python: the audio of other processes as whole chunks of PCM, its log lines as
events, and its failures as exceptions. Standard library only."""

from ._capture import BrevloError, BrevloNotFoundError, Capture, Event, Metadata, samples

__all__ = ["BrevloError", "BrevloNotFoundError", "Capture", "Event", "Metadata", "samples"]
__version__ = "0.1.0"
