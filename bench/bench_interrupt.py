"""Delay from SIGINT to KeyboardInterrupt in the long native loops.

For each route (tests/support/interrupt_routes.py) a fresh interpreter
builds an input of years of second data (about 10-30 million samples or
rows; `--scale` multiplies the sizes), starts the call, sends itself SIGINT
one second into it (earlier for the shorter calls) and measures how long the interrupt takes to reach the
caller (goal: 0.5 s at most); then it checks that the same call on a small
input gives the result it gave before.  Routes run in separate processes,
so at most one big input is in memory at a time (a few GiB at scale 1).

    .venv/bin/python bench/bench_interrupt.py [--scale 1.0] [route ...]
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import report_interrupt  # noqa: E402
from tests.support.interrupt_routes import run_interrupted  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("routes", nargs="*", default=list(ROUTES))
    args = parser.parse_args()
    print(f"goal: {GOAL} s at most from SIGINT to KeyboardInterrupt")
    for route in args.routes:
        scale, after = ROUTES[route]
        reports = run_interrupted([(route, scale * args.scale, after)])
        report_interrupt(route, reports[route], GOAL)


if __name__ == "__main__":
    main()
