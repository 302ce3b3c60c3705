import json
import math

import pandas as pd
import pandas.testing as pdt
import pytest
import requests

from kelvoreq import kp

UTC_HOURS = [f"2024-03-01T{h:02d}:00:00Z" for h in range(0, 24, 3)]



def reply(times, values=None, status=None):
    values = list(range(len(times))) if values is None else values
    status = ["def"] * len(times) if status is None else status
    return {"datetime": times, "Kp": values, "status": status, "ignored": 1}


def test_service_address_and_signature():
    assert kp.KP_SERVICE_URL.startswith("https://") and kp.KP_SERVICE_URL.endswith("/app/json/")
    assert kp.fetch_kp.__defaults__ == ("Asia/Shanghai", 20)
    assert kp.fetch_kp.__doc__ == "Fetch GFZ Kp intervals overlapping the inclusive requested time range."


def test_fetch_follows_the_worked_example(kp_server):
    kp_server.reply(reply(UTC_HOURS))
    table = kp.fetch_kp("2024-03-01 10:20", "2024-03-02 00:00", timeout=7)

    (request,) = kp_server.requests
    assert request["path"] == "/app/json/"
    assert request["query"] == [("start", "2024-03-01T00:00:00Z"), ("end", "2024-03-01T16:00:00Z"), ("index", "Kp")]
    # 00:00 UTC ends after 02:20, 15:00 starts before 16:00, 18:00 is dropped.
    expected = pd.date_range("2024-03-01 08:00", "2024-03-01 23:00", freq="3h", tz="Asia/Shanghai", name="datetime")
    pdt.assert_index_equal(table.index, expected)
    assert table["Kp"].tolist() == [0.0, 1, 2, 3, 4, 5]
    assert list(table.columns) == ["Kp", "status"]
    assert table.attrs == {"source": "GFZ Potsdam", "license": "CC BY 4.0"}
    assert list(table.attrs) == ["source", "license"]


def test_time_out_is_passed_to_the_http_client(kp_server, monkeypatch):
    seen = {}
    real_get = requests.get

    def spy(url, **kwargs):
        seen.update(kwargs, url=url)
        return real_get(url, **kwargs)

    monkeypatch.setattr(kp.requests, "get", spy)
    kp.fetch_kp("2024-03-01", "2024-03-01", timeout=3.5)
    assert seen["timeout"] == 3.5 and seen["url"] == kp_server.url


@pytest.mark.parametrize("start, end, tz, sent_start, sent_end", [
    # Equal bounds: the request starts at the 3-hour boundary below.
    ("2024-03-01 10:20", "2024-03-01 10:20", "Asia/Shanghai", "2024-03-01T00:00:00Z", "2024-03-01T02:20:00Z"),
    # A bound on a boundary is sent unchanged; seconds of the end are cut.
    ("2024-03-01 03:00", "2024-03-01 16:07:45.9", "UTC", "2024-03-01T03:00:00Z", "2024-03-01T16:07:45Z"),
    # Bounds with a zone keep their instant whatever the zone argument says.
    (pd.Timestamp("2024-03-01 06:30", tz="UTC"), "2024-03-01T12:00:00+01:00", "America/New_York",
     "2024-03-01T06:00:00Z", "2024-03-01T11:00:00Z"),
])
def test_request_bounds(kp_server, start, end, tz, sent_start, sent_end):
    kp.fetch_kp(start, end, timezone=tz)
    query = dict(kp_server.requests[-1]["query"])
    assert (query["start"], query["end"]) == (sent_start, sent_end)


def test_interval_overlap_edges(kp_server):
    kp_server.reply(reply(UTC_HOURS))
    table = kp.fetch_kp("2024-03-01 03:00", "2024-03-01 09:00", timezone="UTC")
    # The interval ending exactly at the start is left out; the one starting
    # exactly at the end is kept.
    assert [t.hour for t in table.index] == [3, 6, 9]
    table = kp.fetch_kp("2024-03-01 04:00", "2024-03-01 04:00", timezone="UTC")
    assert [t.hour for t in table.index] == [3]


def test_values_outside_the_scale_become_missing(kp_server):
    kp_server.reply(reply(UTC_HOURS[:7], [0, 9, 9.1, -0.1, "x", None, "3.333"]))
    table = kp.fetch_kp("2024-03-01", "2024-03-02", timezone="UTC")
    values = table["Kp"].tolist()
    assert values[:2] == [0, 9] and all(math.isnan(v) for v in values[2:6]) and values[6] == pytest.approx(3.333)


def test_empty_reply_gives_an_empty_table(kp_server):
    kp_server.reply({"datetime": [], "Kp": [], "status": []})
    table = kp.fetch_kp("2024-03-01", "2024-03-02")
    assert len(table) == 0 and table.index.name == "datetime" and list(table.columns) == ["Kp", "status"]
    assert str(table.index.tz) == "Asia/Shanghai"
    assert table.attrs == {"source": "GFZ Potsdam", "license": "CC BY 4.0"}


@pytest.mark.parametrize("body, message", [
    ([1, 2], "Invalid GFZ Kp response"),
    ({"datetime": [], "Kp": []}, "GFZ response requires datetime, Kp and status arrays"),
    ({"datetime": [], "Kp": [], "status": "def"}, "GFZ response requires datetime, Kp and status arrays"),
    ({"datetime": UTC_HOURS[:2], "Kp": [1], "status": ["a", "b"]}, "GFZ Kp response array lengths differ"),
    ({"datetime": [None], "Kp": [1], "status": ["a"]}, "kp_data contains invalid timestamps"),
])
def test_bad_replies(kp_server, body, message):
    kp_server.reply(body)
    with pytest.raises(ValueError, match=message):
        kp.fetch_kp("2024-03-01", "2024-03-02")


def test_http_client_errors_pass_through(kp_server):
    kp_server.reply({"error": "down"}, status=503)
    with pytest.raises(requests.HTTPError):
        kp.fetch_kp("2024-03-01", "2024-03-02")
    kp_server.reply(b"{not json")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        kp.fetch_kp("2024-03-01", "2024-03-02")
    kp_server.reply({"datetime": ["yesterday-ish"], "Kp": [1], "status": ["a"]})
    with pytest.raises(ValueError):
        kp.fetch_kp("2024-03-01", "2024-03-02")
    kp_server.reply(reply(UTC_HOURS), delay=1.5)
    with pytest.raises(requests.Timeout):
        kp.fetch_kp("2024-03-01", "2024-03-02", timeout=0.3)


@pytest.mark.parametrize("start, end, message", [
    (None, "2024-03-01", "Kp time bounds must not be NaT"),
    ("2024-03-01", "", "Kp time bounds must not be NaT"),
    ("2024-03-02", "2024-03-01", "end_time must not precede start_time"),
])
def test_bad_bounds_fail_before_any_request(kp_server, start, end, message):
    with pytest.raises(ValueError, match=message):
        kp.fetch_kp(start, end)
    assert kp_server.requests == []


def test_timestamp_localises_or_converts():
    assert kp._timestamp("2024-03-01 10:00", "Asia/Shanghai") == pd.Timestamp("2024-03-01 02:00", tz="UTC")
    aware = kp._timestamp(pd.Timestamp("2024-03-01 10:00", tz="UTC"), "Asia/Shanghai")
    assert str(aware.tz) == "Asia/Shanghai" and aware.hour == 18
    with pytest.raises(Exception):
        kp._timestamp("2024-03-01", "No/Such_Zone")


def kp_table(times, tz="UTC", **extra):
    idx = pd.DatetimeIndex(pd.to_datetime(times), name="when").tz_localize(tz) if tz else pd.to_datetime(times)
    data = {"Kp": [float(i) for i in range(len(times))], "status": [f"s{i}" for i in range(len(times))]}
    data.update(extra)
    return pd.DataFrame(data, index=idx)


def test_normalize_sorts_deduplicates_and_converts():
    data = kp_table(["2024-03-01 06:00", "2024-03-01 00:00", "2024-03-01 06:00", "2024-03-01 03:00"],
                    extra=[1, 2, 3, 4])
    data["Kp"] = [1.0, 2.0, 3.0, 10.0]
    before = data.copy()
    out = kp.normalize_kp(data, "Asia/Shanghai")
    pdt.assert_frame_equal(data, before)
    assert list(out.columns) == ["Kp", "status"] and out.index.name == "when"
    assert [t.hour for t in out.index] == [8, 11, 14]
    assert out.index.is_unique and out.index.is_monotonic_increasing
    assert math.isnan(out["Kp"].iloc[1])
    # One of the two 06:00 UTC rows is left: the last after sorting.
    expected = data.sort_index()
    assert out["status"].iloc[2] == expected.loc[expected.index == expected.index[-1], "status"].iloc[-1]
    assert out.attrs == {}


@pytest.mark.parametrize("data, message", [
    ("not a table", "kp_data must be a DataFrame with Kp and status columns"),
    (pd.DataFrame({"Kp": [1.0]}, index=pd.DatetimeIndex(["2024-03-01"], tz="UTC")),
     "kp_data must be a DataFrame with Kp and status columns"),
    (pd.DataFrame({"Kp": [1.0], "status": ["a"]}, index=pd.DatetimeIndex(["2024-03-01"])),
     "kp_data must have a timezone-aware DatetimeIndex"),
    (pd.DataFrame({"Kp": [1.0], "status": ["a"]}), "kp_data must have a timezone-aware DatetimeIndex"),
    (pd.DataFrame({"Kp": [1.0, 2.0], "status": ["a", "b"]},
                  index=pd.DatetimeIndex(["2024-03-01", pd.NaT], tz="UTC")), "kp_data contains invalid timestamps"),
])
def test_normalize_rejects(data, message):
    with pytest.raises(ValueError, match=message):
        kp.normalize_kp(data)


def test_replaced_http_client_is_used_at_call_time(monkeypatch):
    class Reply:
        def raise_for_status(self):
            pass

        def json(self):
            return json.loads(json.dumps(reply(UTC_HOURS[:1])))

    calls = []

    class Client:
        @staticmethod
        def get(url, params, timeout):
            calls.append((url, params, timeout))
            return Reply()

    monkeypatch.setattr(kp, "requests", Client)
    monkeypatch.setattr(kp, "KP_SERVICE_URL", "https://example.invalid/app/json/")
    table = kp.fetch_kp("2024-03-01 08:00", "2024-03-01 08:00")
    assert calls == [("https://example.invalid/app/json/",
                      {"start": "2024-03-01T00:00:00Z", "end": "2024-03-01T00:00:00Z", "index": "Kp"}, 20)]
    assert len(table) == 1


def test_kp_and_catalogue_modules_load_nothing_of_the_package(suite_home):
    from tests.support.subproc import run_fresh

    loaded, _ = run_fresh("""
        import json, sys
        from kelvoreq import kp, seismo
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("kelvoreq."))))
    """, suite_home)
    assert loaded == ["kelvoreq.kp", "kelvoreq.seismo"]
