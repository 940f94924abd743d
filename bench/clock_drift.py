"""How far a capture's sample count drifts from the monotonic clock while players come and go, the
sink idles and suspends and the graph changes driver (tests/e2e/pipewire/churn.py), for Brevlo and,
in the same session and the same minutes, for pw-record on an unlinked node that processes always:
the server's own behaviour, the peer. Prints each one's drift per hour and their ratio.

Usage, inside a session: scripts/pw-session run -- python3 bench/clock_drift.py [--minutes N]
(default 10), with BREVLO_BINARY naming the binary."""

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--verbose", action="store_true", help="print each round of the churn")
    args = parser.parse_args()

    run = h.Run("--chunk-duration", "0.02")
    run.wait_stream_start()
    meta = run.metadata()
    assert meta["sample_rate"] == RATE, meta
    frame = meta["channels_per_frame"] * meta["bits_per_channel"] // 8
    peer_path = os.path.join(run.dir, "peer.wav")
    peer = subprocess.Popen(["pw-record", "--target", "0", "-P", "{ node.always-process = true }",
                             "--format", "f32", "--rate", str(RATE), "--channels", "2", peer_path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clock = churn.FileClock([run.out_path, peer_path], [frame, PEER_FRAME], RATE)
    try:
        h.wait_until(lambda: run.written() > 1.0 and os.path.exists(peer_path) and os.path.getsize(peer_path) > RATE * PEER_FRAME,
                     timeout=15)
        time.sleep(SETTLE)
        start = time.monotonic()
        time.sleep(SETTLE)
        events = churn.churn(args.minutes * 60, h.stereo_tone(440), log=print if args.verbose else None)
        time.sleep(SETTLE)
        end = time.monotonic()
    finally:
        clock.stop()
        peer.terminate()
        peer.wait()
        run.stop()
    if args.verbose:
        print("lead against the start, every 5 s: seconds, brevlo ms, pw-record ms")
        t = start + 5.0
        while t + 1.0 <= end:
            print(f"{t - start:6.0f} {clock.drift(0, start, t + 1.0) * 1000:+8.1f} {clock.drift(1, start, t + 1.0) * 1000:+8.1f}")
            t += 5.0
    hours = (end - start) / 3600
    ours = clock.drift(0, start, end)
    theirs = clock.drift(1, start, end)
    print(f"{end - start:.1f} s of monotonic time, {events} driver-changing events")
    print(f"brevlo:     {ours * 1000:+8.1f} ms, {ours / hours:+8.3f} s per hour")
    print(f"pw-record:  {theirs * 1000:+8.1f} ms, {theirs / hours:+8.3f} s per hour")
    print(f"ratio (brevlo / pw-record): {abs(ours) / abs(theirs) if theirs else float('nan'):.4f}")
    return 0 if run.status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
