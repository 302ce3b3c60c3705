"""Running snippets in a fresh interpreter: first-import behaviour, and the
children of the tests that may crash one (threads, limits, signals)."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def run_fresh(code, home, env=None, cwd=None):
    """Runs `code` in a new interpreter with HOME set to `home`; returns the
    JSON value the snippet prints on its last line of standard output, and
    the completed process."""
    full_env = dict(os.environ)
    full_env["HOME"] = str(home)
    full_env.pop("LOCALAPPDATA", None)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, cwd=cwd or str(home), timeout=120)
    if proc.returncode != 0:
        raise AssertionError(f"snippet failed:\n{proc.stderr}")
    lines = proc.stdout.strip().splitlines()
    return (json.loads(lines[-1]) if lines else None), proc


def run_child(code, prefix, timeout, python=None):
    """Runs `code` in a fresh interpreter that imports this checkout's tests,
    in a temporary home and working folder, on Matplotlib's Agg backend;
    returns the JSON value it prints last, or raises AssertionError with its
    exit status and output when it did not end normally."""
    with tempfile.TemporaryDirectory(prefix=prefix) as home:
        env = dict(os.environ, PYTHONPATH=str(REPO), MPLBACKEND="Agg", HOME=home)
        proc = subprocess.run([python or sys.executable, "-c", code], capture_output=True, text=True,
                              env=env, cwd=home, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"child ended with {proc.returncode}:\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])
