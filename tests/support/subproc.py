"""Running snippets in a fresh interpreter, for first-import behaviour."""
import json
import os
import subprocess
import sys
import textwrap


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
