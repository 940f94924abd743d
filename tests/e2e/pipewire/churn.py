"""Players that come and go, idle spells, a suspended sink: the graph changes driver again and
again. And a watch on captures written to files, which says how far each one's audio has run ahead
of the monotonic clock. Used by test_clock.py (a minute and a half) and bench/clock_drift.py (five)."""

import bisect
import os
import subprocess
import threading
import time

import pwharness as h


class FileClock:
    """Samples the sizes of growing capture files every millisecond or so on a thread of its own,
    and says how far each file's audio runs ahead of the monotonic clock (behind when negative).

    A writer hands on audio in blocks: a cycle's frames all arrive at the cycle's start, as whole
    chunks, while the rest of a chunk waits for the next cycle. So the size alone runs ahead by up
    to a block right after a write and falls behind until the next; and blocks change size (1024
    frames idle, 2048 with pw-play in the graph). What stays put is the audio written *before*
    each block against the moment the block lands: the stream's own error at each cycle's start
    (its frames written minus the time since its first, as the stream clock reckons it). Taken at
    each write the sampler sees, it reads low by the sampler's period, the writer's latency and
    the part of a chunk still held back; the highest over a window of several writes takes those
    out, to about a millisecond with small chunks."""

    def __init__(self, paths, frame_bytes, rate, period=0.001):
        """`frame_bytes`: one for each path."""
        self.paths = paths
        self.frame_bytes = frame_bytes
        self.rate = rate
        self.samples = []  # (monotonic seconds, [bytes of each file])
        self._period = period
        self._arrivals = {}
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

    def arrivals(self, index):
        """(monotonic seconds, seconds of audio before) for each write to file `index` that lands
        on a size the sampler had seen twice: a block's second chunk, written a moment after its
        first, would otherwise count the first as audio before it."""
        if index not in self._arrivals:
            frame = self.frame_bytes[index] * self.rate
            found = []
            for (_, a), (_, b), (t, c) in zip(self.samples, self.samples[1:], self.samples[2:]):
                if c[index] > b[index] == a[index]:
                    found.append((t, b[index] / frame))
            self._arrivals[index] = ([t for t, _ in found], found)
        return self._arrivals[index]

    def error(self, index, start, end):
        """Seconds that file `index`'s audio ran ahead of the clock over [start, end), up to a
        constant (the writer's least latency): the highest, over the writes in the window, of the
        audio before a write minus the time it landed. None when nothing was written in it."""
        times, found = self.arrivals(index)
        first, last = bisect.bisect_left(times, start), bisect.bisect_left(times, end)
        if first == last:
            return None
        return max(audio - t for t, audio in found[first:last])

    def drift(self, index, start, end, window=1.0):
        """How far file `index`'s audio ran ahead of the clock from [start, start + window) to
        [end - window, end): positive when more audio was written than time went by."""
        return self.error(index, end - window, end) - self.error(index, start, start + window)

    def timeline(self, index, start, end, window=0.5, step=0.25):
        """(seconds since `start`, seconds ahead of the clock against [start, start + 1)) for each
        window of `window` seconds from `start` to `end` in which something was written (a
        stalled machine may write nothing for a while; the writes after it say what it cost)."""
        base = self.error(index, start, start + 1.0)
        result = []
        t = start
        while t + window <= end:
            value = self.error(index, t, t + window)
            if value is not None:
                result.append((t - start, value - base))
            t += step
        return result

    def after_silences(self, index, start, silences):
        """(seconds since `start`, seconds ahead of the clock against [start, start + 1)) in each
        of the `silences` windows (see silences())."""
        base = self.error(index, start, start + 1.0)
        return [(s - start, self.error(index, s, e) - base) for s, e in silences
                if self.error(index, s, e) is not None]


# A silence is measured from this long after a player's stop (the stream clock has seen silent
# cycles by then), over at most a second, and only where the next player starts later than that.
SILENCE_FROM = 0.3
SILENCE_SPAN = 1.0
SILENCE_MIN = 0.6


def silences(spells, end):
    """The windows [from, to) of monotonic time in the silences that follow the players of
    lone_players(), up to `end`."""
    result = []
    for (_, stop), following in zip(spells, spells[1:] + [(end, end)]):
        if following[0] - stop >= SILENCE_MIN:
            result.append((stop + SILENCE_FROM, min(following[0], stop + SILENCE_FROM + SILENCE_SPAN)))
    return result


class _Deadline:
    """A scenario's end: pause() sleeps at most until it and then ends the scenario, whatever
    it was doing, through one exception."""

    class Reached(Exception):
        pass

    def __init__(self, seconds):
        self.at = time.monotonic() + seconds

    def pause(self, s):
        time.sleep(max(0.0, min(s, self.at - time.monotonic())))
        if time.monotonic() >= self.at:
            raise _Deadline.Reached


def suspend_sink(suspended):
    subprocess.run(["pactl", "suspend-sink", h.SPEAKERS, "1" if suspended else "0"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def churn(seconds, tone, log=None):
    """Drives players and the sink for `seconds`: each round has a few lone players one after
    another (the graph moves to the sink's driver and back each time), two players overlapping
    (a native and a Pulse client, which ask for different quanta), an idle spell long enough for
    the session manager to suspend the sink, and a sink suspended and resumed under a player.
    Returns the number of driver-changing events it caused."""
    pause = _Deadline(seconds).pause
    events = 0
    players = []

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
    except _Deadline.Reached:
        pass
    finally:
        for p in players:
            p.stop()
        suspend_sink(False)
    return events


def lone_players(seconds, tone, log=None):
    """Lone players back to back for `seconds`: each round has players that follow each other
    with no pause (the graph leaves the sink's driver and comes back between them), players a
    second apart, and an idle spell long enough for the session manager to suspend the sink,
    whose driver then starts again under the next player. Returns the list of
    (monotonic start, monotonic stop) of each player, the silences being what lies between."""
    pause = _Deadline(seconds).pause
    spells = []
    player = None

    def play(s):
        nonlocal player
        player = h.Player(tone)
        begun = time.monotonic()
        if log:
            log(f"{begun:.3f} player {player.pid}")
        try:
            pause(s)
        finally:
            player.stop()
            spells.append((begun, time.monotonic()))
            player = None

    try:
        while True:
            for _ in range(4):
                play(2.5)
            for _ in range(3):
                play(2.0)
                pause(1.0)
            # wireplumber suspends a sink idle for 5 s (session.suspend-timeout-seconds).
            pause(6.5)
    except _Deadline.Reached:
        pass
    finally:
        if player:
            player.stop()
    return spells
