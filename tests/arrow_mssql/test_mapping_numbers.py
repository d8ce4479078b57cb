"""Integers, booleans, floats and decimals: planned, bulk-loaded as token rows, read back with pytds."""
import decimal
import struct

import pyarrow as pa
import pytest

import mapping_roundtrip as rt
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

I64 = 2**63


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def test_integers_and_booleans(tds_server, tmp_path):
    cols = {
        "b": (pa.bool_(), [True, False, None, True], "bit", bool),
        "i8": (pa.int8(), [-128, 127, None, 0], "smallint", int),
        "i16": (pa.int16(), [-32768, 32767, None, 0], "smallint", int),
        "i32": (pa.int32(), [-2**31, 2**31 - 1, None, 0], "int", int),
        "i64": (pa.int64(), [-I64, I64 - 1, None, 0], "bigint", int),
        "u8": (pa.uint8(), [0, 255, None, 1], "tinyint", int),
        "u16": (pa.uint16(), [0, 65535, None, 1], "int", int),
        "u32": (pa.uint32(), [0, 2**32 - 1, None, 1], "bigint", int),
        "u64": (pa.uint64(), [0, 2**64 - 1, None, 1], "decimal(20,0)", decimal.Decimal),
    }
    b = rt.batch(**{k: (v[0], v[1]) for k, v in cols.items()})
    report = rt.load(tds_server, tmp_path, "ints", [b])
    assert [c["type"] for c in report["plan"]["columns"][1:]] == [v[2] for v in cols.values()]
    rows = rt.query(tds_server, "SELECT * FROM dbo.ints ORDER BY id")
    assert len(rows) == 4
    for i, row in enumerate(rows):
        for j, (name, (_, values, _, kind)) in enumerate(cols.items()):
            expected = values[i]
            assert row[j + 1] == (None if expected is None else kind(expected)), (name, i)


def test_uint64_as_checked_bigint(tds_server, tmp_path):
    b = rt.batch(u=(pa.uint64(), [0, I64 - 1, None]))
    report = rt.load(tds_server, tmp_path, "u64", [b], policies={"uint64": "CheckedBigInt"})
    assert report["plan"]["columns"][1]["type"] == "bigint"
    assert rt.query(tds_server, "SELECT u FROM dbo.u64 ORDER BY id") == [(0,), (I64 - 1,), (None,)]


def test_floats(tds_server, tmp_path):
    import numpy as np
    f16 = [np.float16(0.5), np.float16(-65504), None, np.float16(6.1e-05), np.float16(0)]
    f32s = [1.5, 3.4028234663852886e38, None, 1.401298464324817e-45, -0.0]
    f64s = [0.1, 1.7976931348623157e308, None, 5e-324, -2.5]
    b = rt.batch(h=(pa.float16(), f16), s=(pa.float32(), f32s), d=(pa.float64(), f64s))
    report = rt.load(tds_server, tmp_path, "floats", [b])
    assert [c["type"] for c in report["plan"]["columns"][1:]] == ["real", "real", "float(53)"]
    rows = rt.query(tds_server, "SELECT h, s, d FROM dbo.floats ORDER BY id")
    assert len(rows) == len(f64s)
    for i, (h, s, d) in enumerate(rows):
        assert h == (None if f16[i] is None else float(f16[i]))
        assert s == (None if f32s[i] is None else f32(f32s[i]))
        assert d == f64s[i]


def decimal_text(unscaled, scale):
    return decimal.Decimal(f"{unscaled}E-{scale}")  # exact, whatever the context precision


def test_every_decimal_precision_and_scale(tds_server, tmp_path):
    # Every precision 1..38 at scale 0, its middle scale and scale = precision; then the other widths.
    specs = []
    for p in range(1, 39):
        for s in sorted({0, p // 2, p}):
            specs.append((f"d{p}_{s}", pa.decimal128(p, s), p, s))
    specs += [("w32", pa.decimal32(9, 2), 9, 2), ("w64", pa.decimal64(18, 3), 18, 3),
              ("w256", pa.decimal256(38, 5), 38, 5)]
    columns = {}
    expected = {}
    for name, typ, p, s in specs:
        top = 10**p - 1
        unscaled = [top, -top, 0, None, 1]
        columns[name] = (typ, [None if u is None else decimal_text(u, s) for u in unscaled])
        expected[name] = [None if u is None else decimal_text(u, s) for u in unscaled]
    b = rt.batch(**columns)
    report = rt.load(tds_server, tmp_path, "decs", [b])
    planned = {c["name"]: c["type"] for c in report["plan"]["columns"]}
    for name, _, p, s in specs:
        assert planned[name] == f"decimal({p},{s})"
    assert report["batches"][0].get("accepted_rows") == 5, report["batches"]
    # Read as text so no client-side rounding can hide a wrong digit.
    select = ", ".join(f"CAST([{name}] AS nvarchar(60))" for name, *_ in specs)
    rows = rt.query(tds_server, f"SELECT {select} FROM dbo.decs ORDER BY id")
    assert len(rows) == 5
    for i, row in enumerate(rows):
        for (name, *_), got in zip(specs, row):
            want = expected[name][i]
            assert (None if got is None else decimal.Decimal(got)) == want, (name, i, got)


def test_negative_scale_normalised(tds_server, tmp_path):
    b = rt.batch(n=(pa.decimal128(5, -2), [decimal.Decimal("12300"), decimal.Decimal("-9999900"), None]))
    report = rt.load(tds_server, tmp_path, "negs", [b])
    assert report["plan"]["columns"][1]["type"] == "decimal(7,0)"
    assert rt.query(tds_server, "SELECT n FROM dbo.negs ORDER BY id") == [
        (decimal.Decimal(12300),), (decimal.Decimal(-9999900),), (None,)]


@pytest.mark.parametrize("policy", [{}, {"uint64": "CheckedBigInt"}])
def test_empty_batch_is_accepted(tds_server, tmp_path, policy):
    b = rt.batch(u=(pa.uint64(), []))
    report = rt.load(tds_server, tmp_path, "empty", [b], policies=policy)
    assert report["batches"] == [{"rows": 0, "accepted_rows": 0}]
    assert report["row_count"] == 0
