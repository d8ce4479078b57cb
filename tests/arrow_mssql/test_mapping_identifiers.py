"""Hostile table and column names stay one statement with the name intact, on the test server."""
import pyarrow as pa
import pytest

import mapping_roundtrip as rt
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

NAMES = [
    "a]b", "]]", "it's", "x'); DROP TABLE victim; --", "semi;colon", "dash--dash", "with space", "com,ma",
    'dq"uote', "[bracketed]", "emoji \U0001F600 \U0001D11E", "N'lit'", "x" * 128, "\u00e9" * 128,
    "\U0001F600" * 64,  # 128 UTF-16 code units: the most a sysname holds
]


def quote(name):
    return "[" + name.replace("]", "]]") + "]"


@pytest.mark.parametrize("name", NAMES, ids=range(len(NAMES)))
def test_table_and_column_names(tds_server, tmp_path, name):
    tds_server.execute("CREATE TABLE victim (x int)")
    b = pa.RecordBatch.from_arrays([pa.array([1, 2], pa.int32()), pa.array(["p", None])], names=[name, "v " + name[:63]])
    report = rt.load(tds_server, tmp_path, name, [b])
    assert report["exists_before"] is False and report["exists_after"] is True
    assert report["row_count"] == 2
    table = tds_server.table(name)
    assert table is not None and table.name == name
    assert [c.name for c in table.columns] == [name, "v " + name[:63]]
    assert tds_server.table("victim") is not None
    creates = [s for s in tds_server.server.statements() if s.startswith("CREATE TABLE")]
    assert creates == [report["create_sql"]]
    rows = rt.query(tds_server, f"SELECT {quote(name)}, {quote('v ' + name[:63])} FROM dbo.{quote(name)} ORDER BY 1")
    assert rows == [(1, "p"), (2, None)]


# Counted in UTF-16 code units, as sysname holds them: a character outside the BMP takes two.
@pytest.mark.parametrize("char, count, units", [("y", 129, 129), ("\U0001F600", 65, 130)])
def test_too_long_names_are_refused(tds_server, tmp_path, char, count, units):
    b = pa.RecordBatch.from_arrays([pa.array([1], pa.int32())], names=[char * count])
    report = rt.load(tds_server, tmp_path, "ok_table", [b])
    assert report["plan"]["error"]["diagnostics"] == [
        {"code": "IdentifierInvalid", "message": f"invalid identifier: identifier is {units} characters; maximum is 128",
         "field": {"index": 0, "name": char * count}}]
    report = rt.load(tds_server, tmp_path, char * count, [pa.RecordBatch.from_arrays([pa.array([1])], names=["a"])])
    assert report["target_error"] == f"invalid identifier: identifier is {units} characters; maximum is 128"
