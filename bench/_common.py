"""Shared pieces of the benchmarks: fresh processes, timing, peak memory and
the one report format.

Every route (the plain pandas route or script, and ours) runs in a fresh
interpreter of its own (`in_fresh_process`), which builds its inputs, times
the call (`measure`) and hands back its measurement and its result.  Peak
memory is read one way, by `PeakMemory`: the kernel's high-water mark of the
process's resident memory, reset just before the call, less the resident
memory at that moment, so it counts everything the call adds (native
buffers too, which tracemalloc would miss) and nothing the process held
before (its inputs, the modules).  A fresh process per route keeps what
the other route leaves behind out of the way: memory that one route freed
but the allocator kept would let the next one grow without a trace, and
the state of the heap it leaves changes the next one's times.

A measurement is a dict: "seconds" (the best run), "first" (the first,
cold run), "runs", "peak_mib" (the highest peak of the runs, in MiB) and
optionally "notes" (texts printed under its line of the report).  `report`
prints every case in the same form, the peer (plain pandas or script) first:

    split_lines, 30 days x 3 series of second data (7,776,000 samples)
      plain pandas     : best    9.2700 s   first   10.6632 s   runs 3   peak   1668.0 MiB
      kelvoreq         : best    0.2796 s   first    0.3144 s   runs 3   peak    434.4 MiB
      ratio            :      33.2 x faster (best runs), 33.9 x (first runs); peak memory 0.26 x the peer's   equal
"""
import gc
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
RESULT_ENV = "KELVOREQ_BENCH_RESULT"


# --- peak memory --------------------------------------------------------------

def _status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


class PeakMemory:
    """Peak resident memory added between `start()` and `stop()` (or over a
    `with` block), in MiB: `mib`, set by stop(), also when the block raises.

    start(): garbage left by earlier runs is collected, the kernel's
    high-water mark of resident memory is reset to the present level
    (/proc/self/clear_refs, Linux 4.0 and later) and that level is noted.
    stop(): the high-water mark less that level."""

    def start(self):
        gc.collect()
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError as e:
            raise SystemExit(f"cannot reset the peak memory of this process (/proc/self/clear_refs): {e}")
        self.base = _status_mib("VmRSS")
        self.mib = None
        return self

    def stop(self):
        self.mib = _status_mib("VmHWM") - self.base
        return self.mib

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


# --- timing -------------------------------------------------------------------

def measure(fn, make_args=tuple, repeat=3, after=None):
    """Runs fn(*make_args()) `repeat` times; returns (result of the last run,
    measurement).  make_args() runs before each run, outside the timing and
    below the memory base (a fresh copy of an input that the call changes);
    after() runs after each, outside both (closing figures)."""
    times, peaks, out = [], [], None
    for _ in range(repeat):
        args = make_args()
        out = None  # the last run's result is not part of this run's peak
        with PeakMemory() as peak:
            t = time.perf_counter()
            out = fn(*args)
            times.append(time.perf_counter() - t)
        peaks.append(peak.mib)
        if after is not None:
            after()
    return out, {"seconds": min(times), "first": times[0], "runs": repeat, "peak_mib": max(peaks)}


def copies_made_beforehand(table, runs):
    """make_args for `measure` when the call changes the table it is given:
    a copy for each run, all made before the first run, so that no run finds
    its input fresh in the processor's cache (hundreds of MiB on some
    machines), as a caller's table is not."""
    copies = [table.copy() for _ in range(runs)]
    return lambda: (copies.pop(),)


def timed(fn, repeat=3):
    """Best of `repeat` runs of fn(): (seconds, result of the last run).  For
    the parts of a route shown beside its measurement (a phase, a step alone)."""
    best, out = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, out


# --- fresh processes ----------------------------------------------------------

def in_fresh_process(script, route, extra=(), env=None, cwd=None):
    """Runs `script --child route *extra` in a fresh interpreter (with `env`
    added to the environment); returns the measurement the child handed to
    `reply`, with its result (if it gave one) under "result"."""
    with tempfile.TemporaryDirectory(prefix="kelvoreq-bench-result-") as tmp:
        result = Path(tmp) / "result.pickle"
        env = dict(os.environ, PYTHONPATH=str(REPO), **{RESULT_ENV: str(result)}, **(env or {}))
        proc = subprocess.run([sys.executable, str(script), "--child", route, *map(str, extra)],
                              capture_output=True, text=True, env=env, cwd=cwd)
        if proc.returncode:
            raise SystemExit(proc.stderr)
        measurement = json.loads(proc.stdout.strip().splitlines()[-1])
        if result.exists():
            with open(result, "rb") as f:
                measurement["result"] = pickle.load(f)
    return measurement


def reply(measurement, result=None):
    """The child's side of `in_fresh_process`: hands the measurement (and
    the result, pickled, for the parent to compare) to the parent."""
    if result is not None:
        with open(os.environ[RESULT_ENV], "wb") as f:
            pickle.dump(result, f, protocol=pickle.HIGHEST_PROTOCOL)
    print(json.dumps(measurement))


def child_route(argv=None):
    """(route, extra arguments) when this process is a child started by
    `in_fresh_process`, else None."""
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) >= 2 and argv[0] == "--child":
        return argv[1], argv[2:]
    return None


def run(main, child):
    """A benchmark script's entry: child(route, *extra) when `in_fresh_process`
    started this process, else main()."""
    started = child_route()
    if started:
        route, extra = started
        child(route, *extra)
    else:
        main()


# --- checks -------------------------------------------------------------------

def difference(check, *args, **kwargs):
    """None when check(*args, **kwargs) passes; else the first line of the
    AssertionError it raised (a difference to print beside the ratio)."""
    try:
        check(*args, **kwargs)
    except AssertionError as e:
        lines = str(e).strip().splitlines()
        return lines[0] if lines else "results differ"
    return None


# --- the report ---------------------------------------------------------------

def _times(r):
    return f"{r:.2f}" if r < 10 else f"{r:.1f}"


def _row(width, label, m):
    line = f"  {label:<{width}} :"
    if m.get("seconds") is not None and "first" in m:
        line += f" best {m['seconds']:9.4f} s   first {m['first']:9.4f} s   runs {m['runs']}"
    elif m.get("seconds") is not None:
        line += f" {m['seconds']:9.4f} s"   # a time that is not a run (a goal)
    if m.get("peak_mib") is not None:
        line += f"   peak {m['peak_mib']:8.1f} MiB"
    print(line)
    for note in m.get("notes", ()):
        print(f"  {'':<{width}}   {note}")


def _ratio(width, label, peer, ours, beside):
    line = f"  {label:<{width}} :"
    if peer.get("seconds") and ours.get("seconds"):
        line += f" {_times(peer['seconds'] / ours['seconds']):>9} x faster"
        if "first" in peer and "first" in ours and max(peer["runs"], ours["runs"]) > 1:
            line += f" (best runs), {_times(peer['first'] / ours['first'])} x (first runs)"
    p, q = peer.get("peak_mib"), ours.get("peak_mib")
    if p is not None and q is not None and p >= 1:
        line += f"; peak memory {q / p:.2f} x the peer's"
    print(f"{line}   {beside}")


def verdict(diff, compared=""):
    """The text beside the ratio: "equal" (with what was compared), or the
    difference."""
    if diff is None:
        return f"equal ({compared})" if compared else "equal"
    return f"DIFFERENT: {diff}"


def report(title, peer, ours, *, diff=None, compared="", peer_label="plain pandas", ours_label="kelvoreq",
           more_peers=(), notes=()):
    """Prints one case: a line per route (the peer first, then ours, then any
    further peers), the ratio of the times and of the peak memory, and
    beside it "equal" (`compared` says what was compared) or the difference
    `diff`.  `peer` None: ours alone, with no ratio.  `more_peers`: (label,
    measurement) pairs, each with a ratio line of its own and results not
    compared.  `notes`: lines printed under the case."""
    ratio_labels = ["ratio"] if not more_peers else [f"ratio to {peer_label}"]
    ratio_labels += [f"ratio to {label}" for label, _ in more_peers]
    width = max([16, len(peer_label), len(ours_label), *map(len, ratio_labels), *(len(l) for l, _ in more_peers)])
    print(title)
    if peer is not None:
        _row(width, peer_label, peer)
    _row(width, ours_label, ours)
    for label, m in more_peers:
        _row(width, label, m)
    if peer is not None:
        _ratio(width, ratio_labels[0], peer, ours, verdict(diff, compared))
    for label, (_, m) in zip(ratio_labels[1:], more_peers):
        _ratio(width, label, m, ours, "not compared")
    for note in notes:
        print(f"  {note}")
    sys.stdout.flush()


def require_equal(diff, what="results"):
    """Stops the benchmark when the routes' results differ (after `report`
    has printed the difference)."""
    if diff is not None:
        raise SystemExit(f"{what} differ: {diff}")
