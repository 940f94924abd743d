"""How long a muted player stays off its sink when brevlo ends: from the moment brevlo is sent
SIGKILL (or SIGINT) to the moment both of the player's links to the sink exist again, as pw-link's
monitor reports them. Prints the median and the maximum of each.

Usage, inside a session (scripts/relink-time does this): python3 bench/relink_time.py [RUNS]. It
drives players and runs through the end-to-end tests' harness (tests/e2e/pipewire)."""

import os
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "pipewire"))
import pwharness as h  # noqa: E402


class LinkMonitor:
    """pw-link's monitor, each line stamped with the moment it arrived."""

    def __init__(self):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "pw-link", "-m", "-l"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), line.strip()))
                self.changed.notify_all()

    def wait_for(self, wanted, since, timeout=3.0):
        """The arrival of the last of the `wanted` lines that came after line `since`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                seen = {text.split(None, 1)[1]: at for at, text in self.lines[since:] if text.startswith("+")}
                if all(w in seen for w in wanted):
                    return max(seen[w] for w in wanted)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def measure(runs, sig, player, monitor):
    back = [f"pw-play:output_{c} -> speakers:playback_{c}" for c in ("FL", "FR")]
    times = []
    for _ in range(runs):
        run = h.Run("--mute", "--include-processes", str(player.pid))
        run.wait_stream_start()
        if not h.wait_until(lambda: not h.linked_to_sink(player.pid), 2.0):
            raise SystemExit("the player never left its sink")
        time.sleep(0.3)
        since = len(monitor.lines)
        sent = time.monotonic()
        run.proc.send_signal(sig)
        relinked = monitor.wait_for(back, since)
        run.wait(5)
        if relinked is None or not h.wait_until(lambda: h.linked_to_sink(player.pid), 1.0):
            raise SystemExit(f"the player did not return to its sink after {sig.name}\n" + run.stderr())
        times.append(relinked - sent)
    return times


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    player = h.Player(h.tone_file("relink440", "sine", "440", seconds=max(60, runs * 8)), "pw-play").wait_playing()
    monitor = LinkMonitor()
    try:
        time.sleep(0.3)
        for sig in (signal.SIGKILL, signal.SIGINT):
            times = [t * 1000 for t in measure(runs, sig, player, monitor)]
            print(f"{sig.name}: player back on its sink after median {statistics.median(times):.1f} ms, "
                  f"max {max(times):.1f} ms over {runs} runs ({', '.join(f'{t:.1f}' for t in times)})")
    finally:
        monitor.stop()
        player.stop()


if __name__ == "__main__":
    main()
