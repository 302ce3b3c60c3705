"""Shared pieces of the benchmarks: timing, peak memory and fresh processes.

Each route runs in a process of its own so that its peak resident memory can
be read without the other route's allocations in the way.
"""
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure(fn, make_args, repeat=3):
    """Runs fn(*make_args()) `repeat` times in this process; returns (last
    result, {"first": seconds of the first run, "seconds": best run,
    "peak_mib": peak resident memory above the start})."""
    base = rss_mib()
    times, out = [], None
    for _ in range(repeat):
        args = make_args()
        out = None
        t = time.perf_counter()
        out = fn(*args)
        times.append(time.perf_counter() - t)
    return out, {"first": times[0], "seconds": min(times), "peak_mib": peak_mib() - base}


def timed(fn, repeat=3):
    """Best of `repeat` runs of fn(): (seconds, result of the last run)."""
    best, out = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, out


def run_child(script, route, extra=(), env=None, cwd=None):
    """Runs `script --child route *extra` in a fresh interpreter (with
    `env` added to the environment); returns its JSON report."""
    env = dict(os.environ, PYTHONPATH=str(REPO), **(env or {}))
    proc = subprocess.run([sys.executable, script, "--child", route, *map(str, extra)],
                          capture_output=True, text=True, env=env, cwd=cwd)
    if proc.returncode:
        raise SystemExit(proc.stderr)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def report(name, theirs, ours):
    """Best of the runs (and the first, cold run) of each route, the ratio
    of the best runs and each route's peak memory."""
    print(f"{name}")
    for label, r in (("pandas route", theirs), ("kelvoreq    ", ours)):
        print(f"  {label} : best {r['seconds']:7.3f} s   first {r['first']:7.3f} s"
              f"   peak {r['peak_mib']:8.1f} MiB")
    print(f"  ratio        : {theirs['seconds'] / ours['seconds']:7.1f} x faster (best runs), "
          f"{theirs['first'] / ours['first']:.1f} x (first runs)")


def report_interrupt(name, r, goal):
    """One route of an interrupted call: when SIGINT came, how long it took
    to reach the caller as KeyboardInterrupt (against `goal` seconds), and
    whether the process stayed usable."""
    if not r["interrupted"] or r["delay"] is None:
        print(f"{name:<18} finished in {r['call_seconds']:7.3f} s before SIGINT: no delay measured")
        return
    usable = r["same_again"] and r["threads"][0] == r["threads"][1]
    print(f"{name:<18} SIGINT at {r['call_seconds'] - r['delay']:6.3f} s   KeyboardInterrupt after "
          f"{r['delay']:7.3f} s   {'within' if r['delay'] <= goal else 'OVER'} {goal} s goal   "
          f"{'usable afterwards' if usable else 'NOT USABLE AFTERWARDS'}", flush=True)
