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

    .venv/bin/python bench/bench_interrupt.py [--scale 1.0] [route ...]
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
    "split_lines": (3.0, 1.0),        # 360 day rows, 31 M samples
    "fetch": (3.0, 1.0),              # 360 gzip day rows, 31 M samples
    "first_difference": (1.5, 1.0),   # 18 M rows, 3 series
    "resample": (1.0, 1.0),           # 12 M rows, 3 series, 1 s medians
    "normalised_dates": (1.0, 0.15),  # 40 M times (the call takes about 0.4 s)
    "grouping": (5.0, 0.4),           # 10 M rows whose codes are objects of their own (about 1.1 s)
}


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
    parser.add_argument("routes", nargs="*", default=list(ROUTES))
    args = parser.parse_args()
    print(f"goal: {GOAL} s at most from SIGINT to KeyboardInterrupt")
    for route in args.routes:
        scale, after = ROUTES[route]
        with tempfile.TemporaryDirectory(prefix="kv-interrupt-home-") as home:
            r = in_fresh_process(__file__, route, [scale * args.scale, after], env={"MPLBACKEND": "Agg", "HOME": home},
                                 cwd=home)
        show(route, r)


if __name__ == "__main__":
    run(main, child)
