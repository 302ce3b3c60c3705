"""Test-suite set-up: no test writes into a real home folder or the checkout.

HOME and the working directory point at temporary folders before any package
module is imported, because importing a logging module creates the log
folder under the home folder at once.
"""
import os
import sys
import tempfile
from pathlib import Path

import pytest

_SUITE_ROOT = Path(tempfile.mkdtemp(prefix="kelvoreq-tests-"))
_SUITE_HOME = _SUITE_ROOT / "home"
_SUITE_HOME.mkdir()
os.environ["HOME"] = str(_SUITE_HOME)
os.environ.pop("LOCALAPPDATA", None)
os.chdir(_SUITE_ROOT)

# The suite imports the installed package, never the source tree.
_REPO = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != _REPO / "python"]


@pytest.fixture(autouse=True)
def _private_cwd(tmp_path, monkeypatch):
    """Each test runs in a fresh working directory of its own."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def suite_home():
    return _SUITE_HOME


@pytest.fixture(autouse=True)
def _close_figures():
    """pyplot is process-wide: close whatever figures a test left open."""
    yield
    plt = sys.modules.get("matplotlib.pyplot")
    if plt is not None:
        plt.close("all")


@pytest.fixture
def kp_server(monkeypatch):
    """The local stand-in of the Kp web service, as the address `kp` reads."""
    from kelvoreq import kp
    from tests.support.kp_server import KpServer

    srv = KpServer().start()
    monkeypatch.setattr(kp, "KP_SERVICE_URL", srv.url)
    yield srv
    srv.stop()
