"""Continuity of a captured sine: fit the tone's phase window by window, referred to the first
sample of the capture. While no sample is lost or repeated the phase stays the same; k lost frames
move it by 2*pi*freq*k/rate from there on."""

import math
import operator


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
