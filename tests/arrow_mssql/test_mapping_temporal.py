"""Dates, times and timestamps of every unit and zone: planned, bulk-loaded as token rows, read back
with pytds as text (100 ns digits) and compared with the values computed here from the Arrow input."""
import datetime
import zoneinfo

import pyarrow as pa
import pytest

import mapping_roundtrip as rt
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

TICKS_PER_SECOND = 10_000_000
TICKS_PER_DAY = 86_400 * TICKS_PER_SECOND
EPOCH = datetime.date(1970, 1, 1)
UNIT_NANOS = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}


def ticks_of(value, unit, policy="RoundTo100ns"):
    nanos = value * UNIT_NANOS[unit]
    q, r = divmod(nanos, 100)
    return q + 1 if policy == "RoundTo100ns" and r >= 50 else q


def clock(ticks):
    s, frac = divmod(ticks, TICKS_PER_SECOND)
    h, rest = divmod(s, 3600)
    return f"{h:02}:{rest // 60:02}:{rest % 60:02}.{frac:07}"


def datetime2_text(ticks):
    days, rest = divmod(ticks, TICKS_PER_DAY)
    return f"{(EPOCH + datetime.timedelta(days=days)).isoformat()} {clock(rest)}"


def offset_text(minutes):
    sign = "+" if minutes >= 0 else "-"
    return f"{sign}{abs(minutes) // 60:02}:{abs(minutes) % 60:02}"


def offset_minutes(zone, utc_ticks):
    if zone in ("UTC",):
        return 0
    if zone[0] in "+-":
        hh, mm = int(zone[1:3]), int(zone[4:6])
        return (hh * 60 + mm) * (-1 if zone[0] == "-" else 1)
    instant = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
        microseconds=utc_ticks // 10)
    return int(instant.astimezone(zoneinfo.ZoneInfo(zone)).utcoffset().total_seconds() // 60)


def read_texts(server, table, columns):
    select = ", ".join(f"CAST([{c}] AS nvarchar(60))" for c in columns)
    return rt.query(server, f"SELECT {select} FROM dbo.{table} ORDER BY id")


def check(server, table, expected):
    """expected: {column: [text or None per row]}"""
    rows = read_texts(server, table, list(expected))
    assert len(rows) == len(next(iter(expected.values())))
    for i, row in enumerate(rows):
        for (name, values), got in zip(expected.items(), row):
            assert got == values[i], (name, i)


def test_dates_and_times(tds_server, tmp_path):
    days = [-719162, 2932896, 0, None, -79990]  # 0001-01-01, 9999-12-31, epoch, NULL, 1751 (before 1753)
    d64 = [0, 86_400_000, -86_400_000 * 365, None, 1234]
    t0 = [0, 86399, None, 3723, 1]
    t3 = [0, 86_399_999, None, 3_723_004, 1]
    t6 = [0, 86_399_999_999, None, 3_723_000_005, 1]
    t7 = [0, 86_399_999_999_900, None, 149, 150]
    b = rt.batch(d=(pa.date32(), days), d64=(pa.date64(), d64), t0=(pa.time32("s"), t0), t3=(pa.time32("ms"), t3),
                 t6=(pa.time64("us"), t6), t7=(pa.time64("ns"), t7))
    report = rt.load(tds_server, tmp_path, "dates", [b])
    assert [c["type"] for c in report["plan"]["columns"][1:]] == [
        "date", "datetime2(3)", "time(0)", "time(3)", "time(6)", "time(7)"]
    check(tds_server, "dates", {
        "d": [None if v is None else (EPOCH + datetime.timedelta(days=v)).isoformat() for v in days],
        "d64": [None if v is None else datetime2_text(v * 10_000) for v in d64],
        "t0": [None if v is None else clock(ticks_of(v, "s")) for v in t0],
        "t3": [None if v is None else clock(ticks_of(v, "ms")) for v in t3],
        "t6": [None if v is None else clock(ticks_of(v, "us")) for v in t6],
        "t7": [None if v is None else clock(ticks_of(v, "ns")) for v in t7],
    })


EDGE_SECONDS = [-62135596800, 253402300799, 0, None, -8520336000, -1]  # min, max, epoch, NULL, 1700, before epoch


def test_timestamps_every_unit(tds_server, tmp_path):
    per_unit = {
        "s": EDGE_SECONDS,
        "ms": [None if v is None else v * 1000 + (999 if v < 253402300799 else 0) for v in EDGE_SECONDS],
        "us": [None if v is None else v * 1_000_000 + 123456 for v in EDGE_SECONDS[2:]] + [None, None],
        # Nanoseconds reach only 1677..2262; the earliest is still before 1753.
        "ns": [-9223372036854775000, 9223372036854775000, 0, None, 1, 123456789],
    }
    b = rt.batch(**{u: (pa.timestamp(u), v) for u, v in per_unit.items()})
    report = rt.load(tds_server, tmp_path, "stamps", [b])
    assert [c["type"] for c in report["plan"]["columns"][1:]] == ["datetime2(7)"] * 4
    check(tds_server, "stamps", {u: [None if x is None else datetime2_text(ticks_of(x, u)) for x in v]
                                 for u, v in per_unit.items()})


ZONES = ["UTC", "+05:30", "-08:00", "Europe/Berlin", "America/New_York"]
INSTANTS = [0, 1719792000, 1704067200, None, -2208988800]  # epoch, summer and winter 2024, NULL, 1900


@pytest.mark.parametrize("policy", ["DateTimeOffset", "NormalizeUtcDateTime2"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_timestamps_with_zones(tds_server, tmp_path, policy, unit):
    values = [None if v is None else v * (1_000_000_000 // UNIT_NANOS[unit]) + (7 if v else 0) for v in INSTANTS]
    b = rt.batch(**{f"z{i}": (pa.timestamp(unit, tz), values) for i, tz in enumerate(ZONES)})
    report = rt.load(tds_server, tmp_path, "zoned", [b], policies={"timezone": policy})
    want_type = "datetimeoffset(7)" if policy == "DateTimeOffset" else "datetime2(7)"
    assert [c["type"] for c in report["plan"]["columns"][1:]] == [want_type] * len(ZONES)
    expected = {}
    for i, tz in enumerate(ZONES):
        texts = []
        for v in values:
            if v is None:
                texts.append(None)
                continue
            utc = ticks_of(v, unit)
            if policy == "NormalizeUtcDateTime2":
                texts.append(datetime2_text(utc))
            else:
                m = offset_minutes(tz, utc)
                texts.append(f"{datetime2_text(utc + m * 60 * TICKS_PER_SECOND)} {offset_text(m)}")
        expected[f"z{i}"] = texts
    check(tds_server, "zoned", expected)


ROUNDING_NS = [149, 150, 151, -150, -1, 199, 10**18 + 50, -(10**18) - 49]


@pytest.mark.parametrize("policy", ["RoundTo100ns", "TruncateTo100ns"])
def test_nanosecond_policies(tds_server, tmp_path, policy):
    times = [149, 150, 151, 199, 86_399_999_999_849, 0, 50, 99]
    b = rt.batch(ts=(pa.timestamp("ns"), ROUNDING_NS), tz=(pa.timestamp("ns", "+01:00"), ROUNDING_NS),
                 t=(pa.time64("ns"), times))
    rt.load(tds_server, tmp_path, "ns", [b], policies={"nanosecond": policy})
    check(tds_server, "ns", {
        "ts": [datetime2_text(ticks_of(v, "ns", policy)) for v in ROUNDING_NS],
        "tz": [f"{datetime2_text(ticks_of(v, 'ns', policy) + 60 * 60 * TICKS_PER_SECOND)} +01:00" for v in ROUNDING_NS],
        "t": [clock(ticks_of(v, "ns", policy)) for v in times],
    })


def test_exact_nanoseconds_pass_the_strict_policy(tds_server, tmp_path):
    values = [100, -100, 0, 10**18 + 700]
    b = rt.batch(ts=(pa.timestamp("ns"), values), t=(pa.time64("ns"), [100, 0, 86_399_999_999_900, 500]))
    rt.load(tds_server, tmp_path, "strict", [b], policies={"nanosecond": "RejectNon100ns"})
    check(tds_server, "strict", {"ts": [datetime2_text(v // 100) for v in values],
                                 "t": [clock(v // 100) for v in [100, 0, 86_399_999_999_900, 500]]})
