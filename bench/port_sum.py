#!/usr/bin/env python3
"""Who should sum the apps a capture node taps: PipeWire's port mixers, or the node itself?

    bench/port_sum.py [--build-dir DIR] [--apps 1,5,20] [--quanta default,64] [--rounds 5]
                      [--seconds 5] [--cpus 13,14] [--json FILE]

Builds bench/port_sum (into build/bench unless --build-dir says otherwise) and runs itself inside a
private session (scripts/pw-session run), pinned to --cpus with taskset. For each count of players
(pw-play of a long tone each, app K playing its own pair of frequencies) and each quantum (the
graph's own, then clock.force-quantum), it times the two modes of bench/port_sum.c:

  - mixer: app K's FL and FR linked to input_FL and input_FR, N links on each port, which the
    port's mixer in the capture process sums;
  - own: app K linked to input_FL_K and input_FR_K alone, and the process callback sums the 2N
    buffers in one pass.

First each mode captures a few seconds of audio to a file, and every app's tones must be in one of
them at their own level once, on their own channel: the two do the same work. Then rounds of three windows, one
mode alone in each and one with no capture, in another order each round: each mode's CPU time per
second of audio (its threads' scheduler time over the window), and the daemon's share (its CPU in
the window less its rate in the round's empty window, per second of audio). Prints medians of the
rounds and the median of the rounds' ratios own/mixer. Not part of CI; takes about 15 minutes.
"""

import argparse
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 48000
BYTES_PER_SECOND = RATE * 2 * 4
NODE_NAME = "port-sum"
MODES = ("mixer", "own")


def log(text):
    print(text, file=sys.stderr, flush=True)


def fail(text):
    log(f"port_sum: {text}")
    sys.exit(1)


def app_tones(k):
    """App K's FL and FR frequencies: whole hertz, 20 Hz apart over every app and channel, so
    that over a second each is orthogonal to all the others."""
    return 300 + 40 * k, 320 + 40 * k


# -------------------------------------------------------------------------------------------------
# Measuring a process (as bench/compare's live part does)

def threads(pid):
    """{tid: (name, CPU seconds, times switched out)} from the scheduler's nanosecond counters."""
    result = {}
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/schedstat") as f:
                ran_ns = int(f.read().split()[0])
            with open(f"{task_dir}/{tid}/comm") as f:
                name = f.read().strip()
            switches = sum(int(line.split()[1]) for line in open(f"{task_dir}/{tid}/status")
                           if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            result[int(tid)] = (name, ran_ns / 1e9, switches)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return result


def cpu_s(pid):
    return sum(t[1] for t in threads(pid).values())


def daemon_pid():
    """The session's PipeWire daemon (scripts/pw-session records it second in its pids file)."""
    return int(open(os.path.join(os.environ["PW_SESSION_DIR"], "pids")).read().split()[1])


def set_quantum(quantum):
    """Forces the graph's quantum (0 lets the graph choose again) and waits for it to take."""
    subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(quantum)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)


def written_bytes(pid):
    try:
        for line in open(f"/proc/{pid}/io"):
            if line.startswith("wchar:"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


# -------------------------------------------------------------------------------------------------
# The graph

class Capture:
    """bench/port_sum in one mode, its players linked to its ports; stdout to a file or /dev/null."""

    def __init__(self, binary, mode, players, out_path=None):
        self.out = open(out_path, "wb") if out_path else subprocess.DEVNULL
        self.proc = subprocess.Popen([binary, "--mode", mode, "--apps", str(len(players))], stdout=self.out,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.errors = []
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()
        try:
            self._link(mode, players)
        except BaseException:
            self.stop()
            raise

    def _link(self, mode, players):
        import pwharness as h
        want = 2 if mode == "mixer" else 2 * len(players)
        deadline = time.monotonic() + 5
        while True:
            dump = h.pw_dump()
            clients = {o["id"] for o in dump if o["type"] == "PipeWire:Interface:Client"
                       and int(h._props(o).get("pipewire.sec.pid", -1)) == self.proc.pid}
            ours = [o["id"] for o in dump if o["type"] == "PipeWire:Interface:Node"
                    and h._props(o).get("node.name") == NODE_NAME and h._props(o).get("client.id") in clients]
            inputs = {h._props(o).get("port.name"): o["id"] for o in dump
                      if o["type"] == "PipeWire:Interface:Port" and ours
                      and h._props(o).get("node.id") == ours[0]}
            if len(inputs) == want:
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                fail(f"{mode}: the capture node did not appear: {b''.join(self.errors).decode(errors='replace')}")
            time.sleep(0.05)
        for k, player in enumerate(players):
            node = h.nodes_of_pid(player.pid, dump)[0]
            outputs = {h._props(o).get("audio.channel"): o["id"] for o in dump
                       if o["type"] == "PipeWire:Interface:Port" and h._props(o).get("node.id") == node
                       and o["info"]["direction"] == "output"}
            for channel in ("FL", "FR"):
                port = f"input_{channel}" if mode == "mixer" else f"input_{channel}_{k}"
                subprocess.run(["pw-link", str(outputs[channel]), str(inputs[port])], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def snapshot(self):
        return written_bytes(self.proc.pid), threads(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.out is not subprocess.DEVNULL:
            self.out.close()


# -------------------------------------------------------------------------------------------------
# Equal work: every app once, at its level, on its channel

def sum_check(data, count):
    """How far a second of output is from the sum of `count` apps."""
    import pwharness as h
    left, right = h.channels(data, 2)
    levels, leaks = [], []
    for k in range(count):
        fl, fr = app_tones(k)
        levels += [h.goertzel(left, fl, RATE), h.goertzel(right, fr, RATE)]
        leaks += [h.goertzel(right, fl, RATE), h.goertzel(left, fr, RATE)]
    rms = [math.sqrt(sum(v * v for v in ch) / len(ch)) for ch in (left, right)]
    expected_rms = 0.5 * math.sqrt(count / 2)
    result = {"level_min": min(levels), "level_max": max(levels), "leak_max": max(leaks),
              "rms": rms, "expected_rms": expected_rms}
    result["ok"] = min(levels) > 0.49 and max(levels) < 0.51 and max(leaks) < 0.005 and \
        all(abs(r - expected_rms) < 0.01 * expected_rms for r in rms)
    return result


def check_sum(binary, mode, players, work, seconds=4):
    """Each app's tone on its own channel at the tone's level (0.5), nothing of it on the other, and
    the channels' RMS that of N such tones, in one of `seconds` successive seconds of the mode's
    output. A cycle that an app misses (an xrun, at a small quantum on a busy machine) moves its
    tone's phase and lowers its level in that second, in either mode; a sum that leaves an app out
    or takes one twice is wrong in every second."""
    path = os.path.join(work, f"check-{mode}-{len(players)}.f32")
    cap = Capture(binary, mode, players, path)
    try:
        time.sleep(1.0)  # the links are live and the main loop has written what came before
        start = os.path.getsize(path)
        time.sleep(seconds + 0.5)
    finally:
        cap.stop()
    start += (-start) % 8
    with open(path, "rb") as f:
        f.seek(start)
        data = f.read(seconds * BYTES_PER_SECOND)
    os.remove(path)
    if len(data) < seconds * BYTES_PER_SECOND:
        fail(f"{mode}: only {len(data)} bytes in the check")
    tried = []
    for s in range(seconds):
        result = sum_check(data[s * BYTES_PER_SECOND:(s + 1) * BYTES_PER_SECOND], len(players))
        tried.append(result)
        if result["ok"]:
            return dict(result, seconds_tried=s + 1)
    fail(f"{mode}, {len(players)} apps: not the sum of the apps in any of {seconds} seconds: {tried}")


# -------------------------------------------------------------------------------------------------
# Cost

def window(binary, mode, players, seconds, daemon):
    """One mode alone (or none, mode None) for `seconds` of steady state."""
    cap = Capture(binary, mode, players) if mode else None
    try:
        time.sleep(1)  # past start-up and the links' first cycles
        d0, t0 = cpu_s(daemon), time.monotonic()
        first = cap.snapshot() if cap else None
        time.sleep(seconds)
        last = cap.snapshot() if cap else None
        d1, t1 = cpu_s(daemon), time.monotonic()
        row = {"wall_s": t1 - t0, "daemon_cpu_s": d1 - d0}
        if cap:
            (bytes0, threads0), (bytes1, threads1) = first, last
            audio_s = (bytes1 - bytes0) / BYTES_PER_SECOND
            if audio_s < 0.8 * seconds:
                log(f"{mode}: only {audio_s:.2f} s of audio in {seconds} s")
            if audio_s <= 0:
                fail(f"{mode}: no audio")
            # Threads that live through the whole window; none starts or ends in the steady state.
            per_thread = [{"tid": t, "name": threads1[t][0],
                           "cpu_ms_per_audio_s": 1e3 * (threads1[t][1] - threads0[t][1]) / audio_s,
                           "wakeups_per_audio_s": (threads1[t][2] - threads0[t][2]) / audio_s}
                          for t in sorted(threads0.keys() & threads1.keys())]
            # The data thread wakes once per graph cycle, the main loop five times a second.
            row.update(audio_s=audio_s, threads=per_thread,
                       cpu_ms_per_audio_s=sum(t["cpu_ms_per_audio_s"] for t in per_thread),
                       cycles_per_s=max(t["wakeups_per_audio_s"] for t in per_thread))
        return row
    finally:
        if cap:
            cap.stop()
            if any(b"dropped" in line for line in cap.errors):
                log(f"{mode}: {b''.join(cap.errors).decode(errors='replace').strip()}")


def cost_rounds(binary, players, rounds, seconds, daemon):
    names = ["idle", *MODES]
    result = []
    for r in range(rounds):
        row = {}
        for name in names[r % 3:] + names[:r % 3]:
            row[name] = window(binary, None if name == "idle" else name, players, seconds, daemon)
        idle_rate = row["idle"]["daemon_cpu_s"] / row["idle"]["wall_s"]
        for name in MODES:
            w = row[name]
            w["daemon_ms_per_audio_s"] = 1e3 * (w["daemon_cpu_s"] - idle_rate * w["wall_s"]) / w["audio_s"]
            w["total_ms_per_audio_s"] = w["cpu_ms_per_audio_s"] + w["daemon_ms_per_audio_s"]
        result.append(row)
    return result


def summarize(rounds):
    med = statistics.median
    out = {m: {k: med(r[m][k] for r in rounds) for k in ("cpu_ms_per_audio_s", "daemon_ms_per_audio_s",
                                                         "total_ms_per_audio_s", "cycles_per_s")}
           for m in MODES}
    for key in ("cpu_ms_per_audio_s", "total_ms_per_audio_s"):
        out[f"ratio:{key}"] = med(r["own"][key] / r["mixer"][key] for r in rounds)
    return out


def inside(args):
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "pipewire"))
    import pwharness as h
    binary = os.path.join(args.build_dir, "bench", "port_sum")
    daemon = daemon_pid()
    counts = sorted(int(a) for a in args.apps.split(","))
    quanta = [0 if q == "default" else int(q) for q in args.quanta.split(",")]
    # Long enough for the stage of the largest count: a check and the rounds at every quantum.
    tone_s = int(60 + 1.5 * len(quanta) * (10 + args.rounds * 3 * (args.seconds + 4)))
    result = {"load_start": os.getloadavg(), "configs": []}
    for count in counts:
        log(f"port_sum: {count} app(s): tones and players ...")
        tones = [h.tone_file(f"port-sum-{k}", "sine", str(fl), "sine", str(fr), seconds=tone_s)
                 for k, (fl, fr) in ((k, app_tones(k)) for k in range(count))]
        players = []
        try:
            for tone in tones:
                players.append(h.Player(tone).wait_playing(timeout=5))
            for quantum in quanta:
                set_quantum(quantum)
                checks = {m: check_sum(binary, m, players, args.work) for m in MODES}
                log(f"port_sum: {count} app(s), quantum {quantum or 'default'}: {args.rounds} rounds of 3 windows "
                    f"of {args.seconds} s ...")
                rounds = cost_rounds(binary, players, args.rounds, args.seconds, daemon)
                summary = summarize(rounds)
                log(f"  mixer {summary['mixer']['cpu_ms_per_audio_s']:.2f}, own {summary['own']['cpu_ms_per_audio_s']:.2f}"
                    f" ms/s (x{summary['ratio:cpu_ms_per_audio_s']:.3f}); with the daemon "
                    f"{summary['mixer']['total_ms_per_audio_s']:.2f}, {summary['own']['total_ms_per_audio_s']:.2f}"
                    f" (x{summary['ratio:total_ms_per_audio_s']:.3f})")
                result["configs"].append({"apps": count, "quantum": quantum, "checks": checks, "rounds": rounds,
                                          "summary": summary})
            set_quantum(0)
        finally:
            for p in players:
                p.stop()
    result["load_end"] = os.getloadavg()
    json.dump(result, open(args.out, "w"))


# -------------------------------------------------------------------------------------------------
# Outside the session

def table(result, rounds, seconds):
    lines = ["| apps | quantum (cycles/s) | mixer ms/s | own ms/s | own/mixer | mixer + daemon | own + daemon | "
             "own/mixer with daemon |", "|---|---|---|---|---|---|---|---|"]
    for c in result["configs"]:
        s = c["summary"]
        mx, own = s["mixer"], s["own"]
        label = f"{c['quantum'] or 'default'} ({mx['cycles_per_s']:.1f})"
        lines.append(f"| {c['apps']} | {label} | {mx['cpu_ms_per_audio_s']:.2f} | {own['cpu_ms_per_audio_s']:.2f} | "
                     f"{s['ratio:cpu_ms_per_audio_s']:.2f}x | {mx['total_ms_per_audio_s']:.2f} | "
                     f"{own['total_ms_per_audio_s']:.2f} | {s['ratio:total_ms_per_audio_s']:.2f}x |")
    load = "load average {:.2f} when it started, {:.2f} when it ended".format(result["load_start"][0],
                                                                               result["load_end"][0])
    return "\n".join(lines) + f"\n\nCPU ms per second of audio, medians of {rounds} rounds of {seconds} s; {load}."


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--apps", default="1,5,20")
    parser.add_argument("--quanta", default="default,64")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--cpus", default="13,14", help="the cores the session runs on (taskset -c)")
    parser.add_argument("--json", help="every raw figure to this file")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    if not os.path.exists(os.path.join(args.build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True)
    subprocess.run(["cmake", "--build", args.build_dir, "-j4", "--target", "port_sum"], check=True)
    import tempfile
    with tempfile.TemporaryDirectory(prefix="port-sum.") as work:
        out = os.path.join(work, "result.json")
        argv = [sys.executable, os.path.abspath(__file__), "--inside", "--out", out, "--work", work,
                "--build-dir", args.build_dir, "--apps", args.apps, "--quanta", args.quanta,
                "--rounds", str(args.rounds), "--seconds", str(args.seconds)]
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        subprocess.run(["taskset", "-c", args.cpus, os.path.join(ROOT, "scripts", "pw-session"), "run", "--", *argv],
                       check=True, env=env)
        result = json.load(open(out))
    if args.json:
        json.dump(result, open(args.json, "w"), indent=1)
    print(table(result, args.rounds, args.seconds))


if __name__ == "__main__":
    main()
