"""A long capture of one player's sine through PipeWire, converted to 16 kHz: no gap and no repeated
audio anywhere (the tone's phase, fitted chunk by chunk, never moves), nothing reported lost, and
a resident set that stays flat. Prints its figures; exits 1 when a check fails.

Usage, inside a session (scripts/soak does this): python3 bench/soak.py [SECONDS]. It drives
players and runs through the end-to-end tests' harness (tests/e2e/pipewire)."""

import math
import os
import signal
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "pipewire"))
import pwharness as h  # noqa: E402
import sine_fit  # noqa: E402

FREQ = 443.09  # 88.618 periods a chunk: a lost or repeated chunk moves the phase
RATE = 16000
CHUNK = int(0.2 * RATE)
RSS_EVERY = 5.0
SKIP = 5 * CHUNK  # the player joins the capture a moment after the stream starts
SAMPLE_PHASE = 2 * math.pi * FREQ / RATE  # what one lost or repeated sample does to the phase
GRAPH_CYCLE = 1024 * RATE / 48000  # the graph's cycles are multiples of 1024 frames at 48 kHz
MAX_RESIDUAL = 0.005
# The audio path allocates nothing once it runs; growth beyond this is a leak, not noise.
MAX_RSS_GROWTH_KB = 1024


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
    tone = h.tone_file(f"soak{int(seconds)}", "sine", str(FREQ), channels=1, seconds=int(seconds) + 30)
    player = h.Player(tone, "pw-play").wait_playing()
    failures = []
    try:
        run = h.Run("--sample-rate", str(RATE), "--include-processes", str(player.pid), stdout_pipe=True)
        data = bytearray()

        def read_all():
            while block := run.proc.stdout.read1(65536):
                data.extend(block)

        reader = threading.Thread(target=read_all)
        reader.start()
        started = run.wait_stream_start()
        rss = []
        deadline = run.started + started + seconds
        while time.monotonic() < deadline and run.proc.poll() is None:
            rss.append((time.monotonic() - run.started, vm_rss_kb(run.pid)))
            time.sleep(min(RSS_EVERY, max(0.0, deadline - time.monotonic())))
        stopped = time.monotonic() - run.started
        status = run.stop(signal.SIGINT, timeout=10)
        reader.join()
        run.proc.stdout.close()
    finally:
        player.stop()

    if status != 0:
        failures.append(f"exit status {status}")
    errors = [line["data"]["message"] for line in run.lines() if line.get("message_type") == "error"]
    if errors:
        failures.append(f"error lines: {errors}")
    (samples,) = h.channels(bytes(data), 1, "pcm_s16le")
    captured = len(samples) / RATE
    if abs(captured - (stopped - started)) > 0.45:
        failures.append(f"captured {captured:.2f} s of a {stopped - started:.2f} s stream")
    # The resampler keeps a few samples back, so chunks need not be 3200 samples each; frames
    # must stay whole.
    if len(data) % 2:
        failures.append("a partial sample on stdout")

    fits, steps, breaks, dropouts = sine_fit.check(samples, FREQ, RATE, CHUNK, SKIP, GRAPH_CYCLE)
    if not fits:
        failures.append("no audio to check")
    for at, step in breaks:
        failures.append(f"audio lost or repeated at {at / RATE:.2f} s: the phase moved by {step:.3f} rad "
                        f"({step / SAMPLE_PHASE:.2f} samples)")
    amplitudes = [f[1] for f in fits]
    residual = max((f[3] for f in fits), default=0.0)
    if fits and (min(amplitudes) < 0.48 or max(amplitudes) > 0.52 or residual > MAX_RESIDUAL):
        failures.append(f"tone amplitude {min(amplitudes):.4f}..{max(amplitudes):.4f}, worst residual {residual:.5f}")
    steps = [abs(x) for x in steps]

    kb = [v for _, v in rss if v is not None]
    # From the first sample after ten seconds: by then every lazy allocation has happened.
    settled = [v for t, v in rss if v is not None and t >= started + 10.0] or kb
    if settled and max(settled) - settled[0] > MAX_RSS_GROWTH_KB:
        failures.append(f"resident set grew by {max(settled) - settled[0]} kB")

    print(f"soak: {captured:.1f} s captured at {RATE} Hz; {len(fits)} of {(len(samples) - SKIP) // CHUNK} chunk windows "
          f"hold only the tone; largest phase step between them {max(steps, default=0):.5f} rad "
          f"({max(steps, default=0) / SAMPLE_PHASE:.3f} samples); amplitude {min(amplitudes, default=0):.4f}.."
          f"{max(amplitudes, default=0):.4f}; worst residual {residual:.5f}; error lines {len(errors)}")
    # Whole graph cycles of silence where the graph missed the player's buffer (a player that ran
    # late on a loaded machine): brevlo passes them on as they came.
    print(f"soak: graph dropouts {len(dropouts)}" +
          "".join(f"; {length} samples of silence at {at / RATE:.2f} s" for at, length in dropouts))
    if kb:
        print(f"soak: VmRSS kB first {kb[0]}, after 10 s {settled[0]}, max {max(kb)}, last {kb[-1]} "
              f"({len(kb)} samples every {RSS_EVERY:.0f} s)")
    for failure in failures:
        print(f"soak: FAILED: {failure}")
    print(f"soak: {1 if not failures else 0} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
