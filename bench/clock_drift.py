"""How far a capture's stream time (frames written / rate) runs from the monotonic clock while lone
players follow each other and the sink suspends between them (tests/e2e/pipewire/churn.py
lone_players), for Brevlo and, in the same session and the same minutes, for pw-record on an
unlinked node that processes always: the server's own behaviour, the peer.

Prints, for each: the worst lead and lag at any moment (over windows of half a second), the worst
error in the silences that follow the players (from 0.3 s after each stop, over up to a second),
and the drift from start to end; churn.FileClock says how the error is read from the files. The
README promises Brevlo within 50 ms while sound plays and within 4 ms after any silence; the exit
status says whether it held.

Usage, inside a session: scripts/pw-session run -- python3 bench/clock_drift.py [--minutes N]
(default 5) [--churn] (the mixed churn instead of lone players) [--verbose],
with BREVLO_BINARY naming the binary."""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "pipewire"))
import churn  # noqa: E402
import pwharness as h  # noqa: E402

RATE = 48000
PEER_FRAME = 2 * 4  # stereo f32
SETTLE = 3.0
# Small chunks, so that little of a chunk waits for the next cycle (see churn.FileClock).
CHUNK = "0.005"
# What the README promises.
IN_SOUND = 0.050
AFTER_SILENCE = 0.004


def worst(values):
    return max(values, key=lambda v: abs(v[1])) if values else (float("nan"), float("nan"))


def report(name, clock, index, start, end, silences, verbose):
    timeline = clock.timeline(index, start, end)
    lead = max(timeline, key=lambda v: v[1])
    lag = min(timeline, key=lambda v: v[1])
    after = clock.after_silences(index, start, silences)
    drift = clock.drift(index, start, end)
    hours = (end - start) / 3600
    print(f"{name:10s} worst lead {lead[1] * 1000:+7.1f} ms at {lead[0]:6.1f} s, "
          f"worst lag {lag[1] * 1000:+7.1f} ms at {lag[0]:6.1f} s")
    if after:
        w = worst(after)
        print(f"{'':10s} after {len(after)} silences: worst {w[1] * 1000:+6.1f} ms at {w[0]:6.1f} s, "
              f"{sum(abs(v) <= AFTER_SILENCE for _, v in after)} within {AFTER_SILENCE * 1000:.0f} ms")
    print(f"{'':10s} drift start to end {drift * 1000:+7.1f} ms, {drift / hours:+7.3f} s per hour")
    if verbose:
        print(f"{name}: error every second (seconds, ms)")
        for t, v in timeline[::4]:
            print(f"  {t:6.1f} {v * 1000:+7.1f}")
        print(f"{name}: error in each silence (seconds, ms)")
        for t, v in after:
            print(f"  {t:6.1f} {v * 1000:+7.1f}")
    return max(abs(lead[1]), abs(lag[1])), max((abs(v) for _, v in after), default=0.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--churn", action="store_true", help="the mixed churn instead of lone players")
    parser.add_argument("--verbose", action="store_true", help="print each player and the error over time")
    args = parser.parse_args()

    run = h.Run("--chunk-duration", CHUNK)
    run.wait_stream_start()
    meta = run.metadata()
    assert meta["sample_rate"] == RATE, meta
    frame = meta["channels_per_frame"] * meta["bits_per_channel"] // 8
    peer_path = os.path.join(run.dir, "peer.wav")
    peer = subprocess.Popen(["pw-record", "--target", "0", "-P", "{ node.always-process = true }",
                             "--format", "f32", "--rate", str(RATE), "--channels", "2", peer_path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clock = churn.FileClock([run.out_path, peer_path], [frame, PEER_FRAME], RATE)
    log = print if args.verbose else None
    try:
        h.wait_until(lambda: run.written() > 1.0 and os.path.exists(peer_path) and os.path.getsize(peer_path) > RATE * PEER_FRAME,
                     timeout=15)
        time.sleep(SETTLE)
        start = time.monotonic()
        time.sleep(SETTLE)
        if args.churn:
            events = churn.churn(args.minutes * 60, h.stereo_tone(440), log=log)
            spells = []
        else:
            spells = churn.lone_players(args.minutes * 60, h.stereo_tone(440), log=log)
            events = 2 * len(spells)
        time.sleep(SETTLE)
        end = time.monotonic()
    finally:
        clock.stop()
        peer.terminate()
        peer.wait()
        run.stop()
    silences = churn.silences(spells, end)
    what = "mixed churn" if args.churn else f"{len(spells)} lone players"
    print(f"{end - start:.1f} s of monotonic time, {what}, {events} driver-changing events")
    ours = report("brevlo", clock, 0, start, end, silences, args.verbose)
    report("pw-record", clock, 1, start, end, silences, args.verbose)
    held = ours[0] <= IN_SOUND and ours[1] <= AFTER_SILENCE
    print(f"brevlo {'held' if held else 'did not hold'}: within {IN_SOUND * 1000:.0f} ms at every moment "
          f"and {AFTER_SILENCE * 1000:.0f} ms after each silence")
    return 0 if run.status == 0 and held else 1


if __name__ == "__main__":
    sys.exit(main())
