"""Logging set-up on first import, checked in fresh interpreters."""
import logging
import re
import traceback
from concurrent.futures import ThreadPoolExecutor
from pathlib import PureWindowsPath

import pytest

from tests.support.subproc import run_fresh

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - fetching - INFO - hello 数据$")


def test_first_import_configures_console_and_app_log(tmp_path):
    info, proc = run_fresh("""
        import json, logging
        from kelvoreq import journal_setup as js
        root = logging.getLogger()
        js.fetching_logger.info("hello 数据")
        out = {
            "log_dir": str(js.log_dir), "log_file": str(js.log_file),
            "root_level": root.level,
            "handlers": [type(h).__name__ for h in root.handlers],
            "formats": [(h.formatter._fmt, h.formatter.datefmt) for h in root.handlers],
            "loggers": [(l.name, l.level, len(l.handlers), l is logging.getLogger(l.name))
                        for l in (js.plotting_logger, js.fetching_logger, js.cleaning_logger)],
        }
        print(json.dumps(out))
    """, tmp_path)
    log_dir = tmp_path / ".local" / "share" / "kelvoreq" / "logs"
    assert info["log_dir"] == str(log_dir)
    assert info["log_file"] == str(log_dir / "app.log")
    assert info["root_level"] == 20
    assert info["handlers"] == ["FileHandler", "StreamHandler"]
    fmt = ["%(asctime)s - %(name)s - %(levelname)s - %(message)s", "%Y-%m-%d %H:%M:%S"]
    assert info["formats"] == [fmt, fmt]
    assert info["loggers"] == [["plotting", 20, 0, True], ["fetching", 20, 0, True],
                               ["cleaning", 20, 0, True]]
    file_lines = (log_dir / "app.log").read_text().splitlines()
    assert len(file_lines) == 1 and LINE.match(file_lines[0])
    assert [l for l in proc.stderr.splitlines() if l] == file_lines


def test_host_configured_first_keeps_its_handlers(tmp_path):
    info, proc = run_fresh("""
        import json, logging, sys
        logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="HOST %(message)s")
        from kelvoreq import journal_setup as js
        root = logging.getLogger()
        js.fetching_logger.info("via host")
        print(json.dumps({"level": root.level, "n": len(root.handlers),
                          "pkg": [l.level for l in (js.plotting_logger, js.fetching_logger,
                                                     js.cleaning_logger)]}))
    """, tmp_path)
    assert info == {"level": 30, "n": 1, "pkg": [20, 20, 20]}
    assert "HOST via host" in proc.stdout
    app_log = tmp_path / ".local" / "share" / "kelvoreq" / "logs" / "app.log"
    assert app_log.exists() and app_log.read_text() == ""
    assert proc.stderr == ""


def test_existing_log_is_appended_to(tmp_path):
    log_dir = tmp_path / ".local" / "share" / "kelvoreq" / "logs"
    log_dir.mkdir(parents=True)
    (log_dir / "app.log").write_text("earlier run\n")
    run_fresh("""
        from kelvoreq import journal_setup as js
        js.fetching_logger.info("hello 数据")
    """, tmp_path)
    lines = (log_dir / "app.log").read_text().splitlines()
    assert lines[0] == "earlier run" and LINE.match(lines[1]) and len(lines) == 2


@pytest.mark.parametrize("local_app_data, expected", [
    (None, "{home}/AppData/Local/kelvoreq/logs"),
    ("{home}/appdata", "{home}/appdata/kelvoreq/logs"),
    ("", "kelvoreq/logs"),
])
def test_windows_log_folder(tmp_path, local_app_data, expected):
    env = {} if local_app_data is None else {"LOCALAPPDATA": local_app_data.format(home=tmp_path)}
    info, _ = run_fresh("""
        import json, os
        os.name = "nt"
        from kelvoreq import journal_setup as js
        print(json.dumps([str(js.log_dir), js.log_file.exists()]))
    """, tmp_path, env=env)
    # The module builds a Windows path here, so compare in Windows form.
    assert info == [str(PureWindowsPath(expected.format(home=tmp_path))), True]


@pytest.mark.parametrize("name, windows", [("Name('nt')", True), ("None", False)])
def test_platform_name_is_compared_as_the_interpreter_compares(tmp_path, name, windows):
    # A replaced os.name of another type is compared with "nt", never read as a text.
    info, _ = run_fresh(f"""
        import json, os
        class Name:
            __hash__ = None
            def __init__(self, text):
                self.text = text
            def __eq__(self, other):
                return other == self.text
        os.name = {name}
        from kelvoreq import journal_setup as js
        print(json.dumps(str(js.log_dir)))
    """, tmp_path)
    want = PureWindowsPath(tmp_path, "AppData/Local/kelvoreq/logs") if windows else \
        tmp_path / ".local" / "share" / "kelvoreq" / "logs"
    assert info == str(want)


def test_other_platforms_ignore_the_environment(tmp_path):
    info, _ = run_fresh("""
        import json
        from kelvoreq import journal_setup as js
        print(json.dumps(str(js.log_dir)))
    """, tmp_path, env={"LOCALAPPDATA": str(tmp_path / "x"), "XDG_DATA_HOME": str(tmp_path / "y")})
    assert info == str(tmp_path / ".local" / "share" / "kelvoreq" / "logs")


def test_debug_records_only_after_the_caller_lowers_the_level(tmp_path):
    """Importing cleaning sets logging up; its DEBUG message appears only
    once the caller lowers the "cleaning" logger's level."""
    run_fresh("""
        import logging
        import pandas as pd
        from kelvoreq import cleaning
        df = pd.DataFrame({"STARTDATE": pd.to_datetime(["2024-01-01"]), "OBSVALUE": ["1 2"]})
        cleaning.split_lines(df, 60)
        logging.getLogger("cleaning").setLevel(logging.DEBUG)
        cleaning.split_lines(df, 60)
    """, tmp_path)
    text = (tmp_path / ".local" / "share" / "kelvoreq" / "logs" / "app.log").read_text()
    lines = text.splitlines()
    assert len(lines) == 1
    assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - cleaning - DEBUG - Splitting data\.\.\.$",
                    lines[0])


def blocked_folder(home):
    """A file named ".local" in the home folder: no log folder beneath it."""
    (home / ".local").write_text("")
    return lambda: (home / ".local" / "share" / "kelvoreq" / "logs").mkdir(parents=True, exist_ok=True)


def unopenable_log(home):
    """The log folder holds a folder named "app.log"."""
    log_file = home / ".local" / "share" / "kelvoreq" / "logs" / "app.log"
    log_file.mkdir(parents=True)
    return lambda: logging.FileHandler(log_file)


def failure(call):
    """Type, text and innermost frame of what `call` raises here."""
    try:
        call()
    except OSError as e:
        return [type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name]
    raise AssertionError("the set-up step did not fail")


IMPORT_ONCE = """
    import json, sys, traceback
    try:
        import kelvoreq.{module}
    except BaseException as e:
        chain, link = [], e
        while link is not None:
            chain.append(type(link).__name__)
            link = link.__cause__ or link.__context__
        print(json.dumps({{"seen": [type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name],
                          "chain": chain, "left": sorted(m for m in sys.modules if m.startswith("kelvoreq."))}}))
    else:
        print(json.dumps(None))
"""


@pytest.mark.parametrize("block", [blocked_folder, unopenable_log])
def test_failed_set_up_raises_its_own_error_from_every_importer(tmp_path, block):
    """Each module that imports the logging set-up fails with the error of
    the failed step itself, not an import error (so `export` does not fall
    back to a logger of its own either)."""
    modules = ["journal_setup", "cleaning", "export", "fetching", "chart_utils"]
    homes = []
    for module in modules:
        home = tmp_path / module
        home.mkdir()
        expected = failure(block(home))
        homes.append((home, expected))
    with ThreadPoolExecutor(max_workers=3) as pool:
        runs = list(pool.map(lambda m, h: run_fresh(IMPORT_ONCE.format(module=m), h[0])[0], modules, homes))
    for module, (home, expected), seen in zip(modules, homes, runs):
        assert seen is not None, f"kelvoreq.{module} was imported"
        assert seen["seen"] == expected, module
        assert seen["chain"] == [expected[0]], module  # nothing wrapped or chained
        assert seen["left"] == [], module


def test_import_succeeds_once_the_folder_can_be_made(tmp_path):
    blocked_folder(tmp_path)
    info, _ = run_fresh("""
        import json, os
        try:
            import kelvoreq.cleaning
        except NotADirectoryError:
            pass
        os.remove(os.path.expanduser("~/.local"))
        from kelvoreq import cleaning, journal_setup
        journal_setup.fetching_logger.info("hello 数据")
        print(json.dumps(cleaning.logger is journal_setup.cleaning_logger))
    """, tmp_path)
    assert info is True
    lines = (tmp_path / ".local" / "share" / "kelvoreq" / "logs" / "app.log").read_text().splitlines()
    assert len(lines) == 1 and LINE.match(lines[0])
