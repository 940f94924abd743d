"""Players that come and go, idle spells, a suspended sink: the graph changes driver again and
again. And a watch on captures written to files, which says how far each one's audio has run ahead
of the monotonic clock. Used by test_clock.py (a minute) and bench/clock_drift.py (ten)."""

import os
import subprocess
import threading
import time

import pwharness as h


class FileClock:
    """Samples the sizes of growing capture files every few milliseconds on a thread of its own.

    A file's audio runs ahead of the clock by (seconds of audio) - (seconds since a reference). A
    writer hands on audio in blocks (a chunk, a cycle) and late by its latency, so each sample
    understates the audio by up to a block; the largest value over a window of several blocks is
    the lead without that saw tooth."""

    def __init__(self, paths, frame_bytes, rate, period=0.005):
        """`frame_bytes`: one for each path."""
        self.paths = paths
        self.frame_bytes = frame_bytes
        self.rate = rate
        self.samples = []  # (monotonic seconds, [bytes of each file])
        self._period = period
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.is_set():
            sizes = []
            for p in self.paths:
                try:
                    sizes.append(os.path.getsize(p))
                except OSError:
                    sizes.append(0)
            self.samples.append((time.monotonic(), sizes))
            time.sleep(self._period)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def lead(self, index, start, end):
        """Seconds of file `index`'s audio minus seconds of the clock, highest over [start, end)."""
        best = None
        for t, sizes in self.samples:
            if start <= t < end:
                audio = sizes[index] / self.frame_bytes[index] / self.rate
                value = audio - t
                best = value if best is None else max(best, value)
        if best is None:
            raise AssertionError("no samples in the window")
        return best

    def drift(self, index, start, end, window=3.0):
        """How far file `index`'s audio ran ahead of the clock from [start, start + window) to
        [end - window, end): positive when more audio was written than time went by."""
        return self.lead(index, end - window, end) - self.lead(index, start, start + window)


def suspend_sink(suspended):
    subprocess.run(["pactl", "suspend-sink", h.SPEAKERS, "1" if suspended else "0"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def churn(seconds, tone, log=None):
    """Drives players and the sink for `seconds`: each round has a few lone players one after
    another (the graph moves to the sink's driver and back each time), two players overlapping
    (a native and a Pulse client, which ask for different quanta), an idle spell long enough for
    the session manager to suspend the sink, and a sink suspended and resumed under a player.
    Returns the number of driver-changing events it caused."""
    deadline = time.monotonic() + seconds
    events = 0
    players = []

    class Done(Exception):
        pass

    def pause(s):
        time.sleep(max(0.0, min(s, deadline - time.monotonic())))
        if time.monotonic() >= deadline:
            raise Done

    def start(tool="pw-play"):
        players.append(h.Player(tone, tool))
        return players[-1]

    def say(what):
        if log:
            log(f"{time.monotonic():.3f} {what}")

    try:
        while True:
            say("lone players")
            for _ in range(4):
                p = start()
                events += 2
                pause(1.5)
                p.stop()
                pause(1.5)
            say("two players overlapping")
            a = start()
            events += 2
            pause(1.0)
            b = start("paplay")
            pause(1.0)
            a.stop()
            pause(1.0)
            b.stop()
            say("idle")
            # wireplumber suspends a sink idle for 5 s (session.suspend-timeout-seconds).
            pause(6.5)
            say("sink suspended under a player")
            p = start()
            events += 2
            pause(1.0)
            suspend_sink(True)
            events += 1
            pause(1.0)
            suspend_sink(False)
            events += 1
            pause(1.0)
            p.stop()
            pause(1.0)
    except Done:
        pass
    finally:
        for p in players:
            p.stop()
        suspend_sink(False)
    return events
