"""Bodies take their arguments by name, checked against the parameter text
when the module is imported.

A small extension module is compiled from tests/support/named_probe.cpp
against the package's shared layer, the same code every module of the
package registers its functions with.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
COMMON = REPO / "src" / "common"

pybind11 = pytest.importorskip("pybind11")


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None or not (COMMON / "pyfunc.cpp").exists():
        pytest.skip("needs a C++ compiler and the package's sources")
    out = tmp_path_factory.mktemp("probe")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    cmd = [cxx, "-std=c++20", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
           f"-I{COMMON}", f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}",
           str(REPO / "tests" / "support" / "named_probe.cpp"), str(COMMON / "pyfunc.cpp"),
           "-o", str(out / f"named_probe{suffix}")]
    subprocess.run(cmd, check=True, capture_output=True)
    return out


def run_probe(probe_dir, body, code):
    env = dict(os.environ, PROBE_BODY=body, PYTHONPATH=str(probe_dir))
    # The sanitizer build preloads its runtimes; the probe is built without them.
    env.pop("LD_PRELOAD", None)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


@pytest.mark.parametrize("body", ["", "fields"])
def test_arguments_reach_the_body_by_name(probe_dir, body):
    proc = run_probe(probe_dir, body, "import inspect, named_probe as p\n"
                     "print(inspect.signature(p.probe))\n"
                     "print(p.probe(2, 1, 3, 4, k=5))\n"
                     "print(p.probe(second=2))\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "(second, first='one', *rest, **options)",
        "(1, 2, (3, 4), {'k': 5})",
        "('one', 2, (), {})",
    ]


@pytest.mark.parametrize("body, message", [
    ("misspelt", "the body takes 'frist', which is not a parameter"),
    ("unnamed", "the body does not take the parameter 'options'"),
    ("twice", "the body takes 'first' twice"),
    ("fields-misspelt", "the body takes 'option', which is not a parameter"),
])
def test_a_wrong_name_fails_the_import(probe_dir, body, message):
    proc = run_probe(probe_dir, body, "import named_probe")
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last == ("ImportError: named_probe.probe(second, first='one', *rest, **options): " + message)
