"""Strings and bytes of every Arrow layout: planned, bulk-loaded as token rows, read back with pytds."""
import pyarrow as pa

import mapping_roundtrip as rt
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

TEXTS = ["", "a", "non-BMP \U0001F600\U0001D11E", "quote ' and ] and \" and ;--", "\u00e9\u4e2d\u0000x", None,
         "x" * 70000]


def test_strings_every_layout(tds_server, tmp_path):
    b = rt.batch(s=(pa.string(), TEXTS), ls=(pa.large_string(), TEXTS), vs=(pa.string_view(), TEXTS))
    report = rt.load(tds_server, tmp_path, "texts", [b])
    assert [c["type"] for c in report["plan"]["columns"][1:]] == ["nvarchar(max)"] * 3
    rows = rt.query(tds_server, "SELECT s, ls, vs FROM dbo.texts ORDER BY id")
    assert [list(r) for r in rows] == [[t, t, t] for t in TEXTS]


def test_bounded_strings_count_utf16_units(tds_server, tmp_path):
    # nvarchar(4): four UTF-16 units, a character above U+FFFF counting twice.
    values = ["abcd", "ab\U0001F600", "\U0001F600\U0001F600", "", None]
    b = rt.batch(s=(pa.string(), values))
    report = rt.load(tds_server, tmp_path, "bounded", [b], policies={"string_length": 4})
    assert report["plan"]["columns"][1]["type"] == "nvarchar(4)"
    assert [r[0] for r in rt.query(tds_server, "SELECT s FROM dbo.bounded ORDER BY id")] == values


BLOBS = [b"", b"\x00", bytes(range(256)), None, b"\xff" * 100000]


def test_binary_every_layout(tds_server, tmp_path):
    b = rt.batch(b=(pa.binary(), BLOBS), lb=(pa.large_binary(), BLOBS), vb=(pa.binary_view(), BLOBS))
    report = rt.load(tds_server, tmp_path, "blobs", [b])
    assert [c["type"] for c in report["plan"]["columns"][1:]] == ["varbinary(max)"] * 3
    rows = rt.query(tds_server, "SELECT b, lb, vb FROM dbo.blobs ORDER BY id")
    assert [list(r) for r in rows] == [[v, v, v] for v in BLOBS]


def test_fixed_size_binary(tds_server, tmp_path):
    sixteen = [bytes(16), bytes(range(16)), None, b"\xff" * 16]
    wide = [b"\x01" * 8000, None, bytes(8000), b"\x7f" * 8000]
    b = rt.batch(g=(pa.binary(16), sixteen), w=(pa.binary(8000), wide))
    report = rt.load(tds_server, tmp_path, "fixed", [b])
    assert [c["type"] for c in report["plan"]["columns"][1:]] == ["binary(16)", "binary(8000)"]
    assert [list(r) for r in rt.query(tds_server, "SELECT g, w FROM dbo.fixed ORDER BY id")] == [
        [g, w] for g, w in zip(sixteen, wide)]


def test_bounded_varbinary(tds_server, tmp_path):
    values = [b"1234", b"", None]
    b = rt.batch(v=(pa.binary(), values))
    report = rt.load(tds_server, tmp_path, "vb4", [b], policies={"binary_length": 4})
    assert report["plan"]["columns"][1]["type"] == "varbinary(4)"
    assert [r[0] for r in rt.query(tds_server, "SELECT v FROM dbo.vb4 ORDER BY id")] == values
