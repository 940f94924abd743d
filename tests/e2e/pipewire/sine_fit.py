"""Continuity of a captured sine: fit the tone's phase window by window, referred to the first
sample of the capture. While no sample is lost or repeated the phase stays the same; k lost frames
move it by 2*pi*freq*k/rate from there on.

A loaded machine makes the graph miss a player's buffer now and then: the capture then holds whole
graph cycles of silence, which brevlo rightly passes on. Such stretches are told apart from audio
that brevlo lost or repeated: they are silent, and the phase moves by exactly the cycles inserted."""

import collections
import math
import operator

QUIET = 0.002  # a sine of 0.5 stays below this for less than a sample at these frequencies


def fit_windows(samples, freq, rate, window, start=0):
    """For each whole window of `window` samples from `start` on: (first sample, amplitude, phase,
    rms of what the sine leaves unexplained). Phase is in radians, in [-pi, pi)."""
    w = 2.0 * math.pi * freq / rate
    cos_t = [math.cos(w * j) for j in range(window)]
    sin_t = [math.sin(w * j) for j in range(window)]
    scc = sum(c * c for c in cos_t)
    sss = sum(s * s for s in sin_t)
    scs = sum(c * s for c, s in zip(cos_t, sin_t))
    det = scc * sss - scs * scs
    fits = []
    for first in range(start, len(samples) - window + 1, window):
        x = samples[first:first + window]
        xc = sum(map(operator.mul, x, cos_t))
        xs = sum(map(operator.mul, x, sin_t))
        # x[j] ~ a*cos(w*j) + b*sin(w*j) = amp*cos(w*j + local)
        a = (xc * sss - xs * scs) / det
        b = (xs * scc - xc * scs) / det
        amp = math.hypot(a, b)
        local = math.atan2(-b, a)
        residual = max(0.0, sum(map(operator.mul, x, x)) - a * xc - b * xs)
        fits.append((first, amp, wrap(local - w * first), math.sqrt(residual / window)))
    return fits


def wrap(angle):
    return (angle + math.pi) % (2.0 * math.pi) - math.pi


def phase_steps(fits):
    """The change of phase from each window to the next."""
    return [wrap(b[2] - a[2]) for a, b in zip(fits, fits[1:])]


def quiet_runs(samples, min_length):
    """(first, length) of each stretch of at least `min_length` samples below QUIET."""
    runs, first = [], None
    for i, v in enumerate(samples):
        if -QUIET < v < QUIET:
            if first is None:
                first = i
        elif first is not None:
            if i - first >= min_length:
                runs.append((first, i - first))
            first = None
    if first is not None and len(samples) - first >= min_length:
        runs.append((first, len(samples) - first))
    return runs


Continuity = collections.namedtuple("Continuity", "fits steps breaks dropouts")


def check(samples, freq, rate, window, start, cycle, tolerance=0.02):
    """Judges a captured sine. `cycle` is the graph's shortest cycle in samples at `rate`.
    fits: the windows that hold only the tone; steps: the phase step from each of them to the
    next, less what inserted silence explains; breaks: (sample, step) of every step beyond
    `tolerance`, audio lost or repeated; dropouts: (sample, length) of every stretch of silence
    that the graph inserted."""
    w = 2.0 * math.pi * freq / rate
    runs = quiet_runs(samples, max(3, rate // 300))
    fits = [f for f in fit_windows(samples, freq, rate, window, start)
            if not any(first < f[0] + window and f[0] < first + length for first, length in runs)]
    steps, breaks, dropouts = [], [], []
    for before, after in zip(fits, fits[1:]):
        step = wrap(after[2] - before[2])
        between = [r for r in runs if before[0] < r[0] < after[0]]
        if between:
            # Silence delays what follows by whole cycles: the phase falls behind by as much.
            inserted = sum(max(1, round(length / cycle)) * cycle for _, length in between)
            step = wrap(step + w * inserted)
            dropouts += between
        steps.append(step)
        if abs(step) > tolerance:
            breaks.append((after[0], step))
    return Continuity(fits, steps, breaks, dropouts)
