"""Delay from SIGINT to KeyboardInterrupt in the long native loops.

For each route (tests/support/interrupt_routes.py) a fresh interpreter
builds an input of years of second data (about 10-30 million samples or
rows; `--scale` multiplies the sizes), starts the call, sends itself SIGINT
one second into it (earlier for the shorter calls) and measures how long the
interrupt takes to reach the caller (goal: 0.5 s at most); then it checks
that the same call on a small input gives the result it gave before and
that no native thread is left behind.  Routes run in separate processes,
so at most one big input is in memory at a time (a few GiB at scale 1).

The peer of each route is the goal; the peak memory is what the long call
added until the interrupt.

With `--gil`, each route runs uninterrupted on a worker thread instead,
while the main thread ticks every half millisecond: the longest gap between
two ticks is the longest stretch for which the route held the GIL (and the
main thread could not have run its SIGINT handler).  The stretches over
0.1 s are listed with where the worker's Python stack stood when the main
thread got the GIL back (pandas' or NumPy's own steps show there; our own
loops show as the route's call itself).

    .venv/bin/python bench/bench_interrupt.py [--scale 1.0] [--gil] [route ...]
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import PeakMemory, in_fresh_process, reply, report, run  # noqa: E402

GOAL = 0.5
# route: (scale of its input in interrupt_routes, seconds into the call at
# which SIGINT comes: one second, or earlier for calls that end sooner)
ROUTES = {
    "hampel": (4.0, 1.0),             # 32 M samples, window 1001
    "hampel_wide": (40.0, 2.0),       # 30 M samples, window 250,001 (its first fill 1-3.5 s in)
    "split_lines": (3.0, 1.0),        # 360 day rows, 31 M samples
    "fetch": (3.0, 1.0),              # 360 gzip day rows, 31 M samples
    "first_difference": (1.5, 1.0),   # 18 M rows, 3 series
    "resample": (1.0, 1.0),           # 12 M rows, 3 series, 1 s medians
    "normalised_dates": (1.0, 0.15),  # 40 M times (the call takes about 0.4 s)
    "grouping": (5.0, 0.4),           # 10 M rows whose codes are objects of their own (about 1.1 s)
    "read_seismo": (4.0, 1.0),        # 8 M catalogue lines (about 440 MB of text)
    "filtered_seismos": (4.0, 1.0),   # 8 M events
}
GIL_TICK = 0.0005


def child(route, scale, after):
    """The route interrupted in this process, as interrupt_routes runs it,
    with the peak memory that the long call adds until the interrupt."""
    from tests.support import interrupt_routes
    build = interrupt_routes.ROUTES[route]
    peak = PeakMemory()

    def measured(scale):
        big, small, call = build(scale)
        big_id = id(big)   # no reference kept: the route frees the big input after the call
        # Started here, while the input is built, not in the call: the
        # collection of garbage must not fall between SIGINT and the call.
        peak.start()

        def call_measured(data):
            if id(data) != big_id:
                return call(data)
            try:
                return call(data)
            finally:
                peak.stop()   # reading /proc/self/status adds well under a millisecond to the delay
        return big, small, call_measured

    interrupt_routes.ROUTES[route] = measured
    sender = subprocess.Popen([sys.executable, "-c", interrupt_routes.SENDER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        r = interrupt_routes.interrupt_one(route, float(scale), float(after), sender)
    finally:
        sender.stdin.close()
        sender.wait()
    reply(dict(r, peak_mib=peak.mib))


def gil_child(route, scale):
    """The route run on a worker thread: the longest stretches for which the
    main thread, ticking meanwhile, could not get the GIL."""
    import threading
    import time
    import traceback

    from tests.support import interrupt_routes
    big, small, call = interrupt_routes.ROUTES[route](float(scale))
    call(small)
    done = {}

    def work():
        t = time.perf_counter()
        call(big)
        done["seconds"] = time.perf_counter() - t

    worker = threading.Thread(target=work)
    gaps = []
    last = time.perf_counter()
    worker.start()
    while worker.is_alive():
        time.sleep(GIL_TICK)
        now = time.perf_counter()
        if now - last > 0.1:
            frames = sys._current_frames().get(worker.ident)
            where = [f"{Path(f.filename).name}:{f.lineno} {f.name}"
                     for f in traceback.extract_stack(frames)[-3:]] if frames else []
            gaps.append((now - last, " < ".join(reversed(where))))
        last = now
    worker.join()
    gaps.sort(reverse=True)
    reply({"seconds": done.get("seconds"), "max_gap": gaps[0][0] if gaps else None, "gaps": gaps[:6]})


def show_gil(route, r):
    longest = "none over 0.1 s" if r["max_gap"] is None else f"{r['max_gap']:.3f} s"
    print(f"{route}: call {r['seconds']:.3f} s on a worker thread; longest GIL stretch {longest}")
    for gap, where in r["gaps"]:
        print(f"    {gap:.3f} s  worker at: {where}")


def show(route, r):
    ours = {"seconds": r["delay"], "peak_mib": r["peak_mib"]}
    if not r["interrupted"] or r["delay"] is None:
        ours["notes"] = [f"finished in {r['call_seconds']:.3f} s before SIGINT: no delay measured"]
    else:
        within = "within" if r["delay"] <= GOAL else "OVER"
        ours["notes"] = [f"SIGINT {r['call_seconds'] - r['delay']:.3f} s into the call; KeyboardInterrupt "
                         f"{r['delay']:.3f} s after it, {within} the goal"]
    lost = [what for what, ok in (("the result of the call afterwards", r["same_again"]),
                                  (f"native threads {r['threads'][0]} before, {r['threads'][1]} after",
                                   r["threads"][0] == r["threads"][1])) if not ok]
    report(f"{route}: delay from SIGINT to KeyboardInterrupt", {"seconds": GOAL}, ours, peer_label="goal",
           diff="; ".join(lost) or None, compared="the call's result afterwards; native threads before and after")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--gil", action="store_true", help="the longest GIL stretches from a worker thread")
    parser.add_argument("routes", nargs="*", default=list(ROUTES))
    args = parser.parse_args()
    if not args.gil:
        print(f"goal: {GOAL} s at most from SIGINT to KeyboardInterrupt")
    for route in args.routes:
        scale, after = ROUTES[route]
        with tempfile.TemporaryDirectory(prefix="kv-interrupt-home-") as home:
            env = {"MPLBACKEND": "Agg", "HOME": home}
            if args.gil:
                show_gil(route, in_fresh_process(__file__, "gil", [route, scale * args.scale], env=env, cwd=home))
            else:
                show(route, in_fresh_process(__file__, route, [scale * args.scale, after], env=env, cwd=home))


def child_entry(route, *args):
    if route == "gil":
        gil_child(*args)
    else:
        child(route, *args)


if __name__ == "__main__":
    run(main, child_entry)
