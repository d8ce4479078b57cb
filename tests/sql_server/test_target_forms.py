"""Appending a real Delta table into an existing table as users have them: bounded nvarchar and
varbinary, datetime2(0)/(3), time(0), datetimeoffset(3) and a NOT NULL key, on every write backend
(the C++ driver, fed pyarrow's reading of the table) and from Python (quorvel reading the table
itself). Rows are read back with pytds and compared with pyarrow's reading, truncated to each
column's scale here; a value over a bounded length and a NULL for a NOT NULL column are refused and
leave the target as it was."""
import datetime
import json
import pathlib

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytds
import pytest

import quorvel
from qv_testing import DELTA_TABLES
from sinke2e import conn_string, run_loads
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401

TABLE = DELTA_TABLES / "delta-rs" / "delta-1.2.1-only-struct-stats"
TARGET = ("CREATE TABLE dbo.t (k int NOT NULL, s {s}, b varbinary(5) NULL, ts0 datetime2(0) NULL, "
          "ts3 datetime2(3) NULL, t0 time(0) NULL, dto3 datetimeoffset(3) NULL)")
FITS = "nvarchar(6) NULL"  # the longest text of the table has 6 characters, its longest bytes 5
REFUSED = ["nvarchar(5) NULL", "nvarchar(6) NOT NULL"]  # over the length; NULLs in s
OLD = (-1, "old", b"o", None, None, None, None)
# NULLs where SQL puts them (the table itself has none): text when k % 4 = 3, bytes when 2, instant when 1.
DERIVED = ('SELECT k, s, b, make_timestamp(epoch_us(ts)) AS ts0, make_timestamp(epoch_us(ts)) AS ts3, '
           'CAST(make_timestamp(epoch_us(ts)) AS TIME) AS t0, ts AS dto3 FROM ('
           'SELECT "integer" AS k, CASE WHEN "integer" % 4 = 3 THEN NULL ELSE string END AS s, '
           'CASE WHEN "integer" % 4 = 2 THEN NULL ELSE "binary" END AS b, '
           'CASE WHEN "integer" % 4 = 1 THEN NULL ELSE "timestamp" END AS ts FROM src)')


def delta_files():
    """The data files the table's log keeps, replayed here by hand."""
    live = {}
    for log in sorted((TABLE / "_delta_log").glob("*.json")):
        for line in log.read_text().splitlines():
            action = json.loads(line)
            if "add" in action:
                live[action["add"]["path"]] = True
            elif "remove" in action:
                live.pop(action["remove"]["path"], None)
    return [TABLE / path for path in live]


def source_table():
    """pyarrow's reading: the key, the text, the bytes and the instant (microseconds, UTC), with the
    NULLs of DERIVED."""
    parts = [pq.read_table(f, columns=["integer", "string", "binary", "timestamp"]) for f in delta_files()]
    t = pa.concat_tables(parts)
    k = t.column("integer")
    ts = pc.cast(t.column("timestamp"), pa.timestamp("us"))

    def null_when(column, remainder):
        return pc.if_else(pc.equal(pc.bit_wise_and(k, 3), remainder), pa.scalar(None, column.type), column)

    return pa.table({"integer": k, "string": null_when(t.column("string"), 3), "binary": null_when(t.column("binary"), 2),
                     "timestamp": null_when(ts, 1)})


def truncate(value, unit):
    return None if value is None else value - datetime.timedelta(microseconds=value.microsecond % unit)


def expected_rows():
    out = []
    for k, s, b, ts in zip(*(source_table().column(i).to_pylist() for i in range(4))):
        ts0, ts3 = truncate(ts, 1_000_000), truncate(ts, 1_000)
        out.append((k, s, b, ts0, ts3, ts0.time() if ts0 else None,
                    ts3.replace(tzinfo=datetime.timezone.utc) if ts3 else None))
    return out


def ipc_stream(path):
    """The derived columns of the Python path, built from pyarrow's reading, as an IPC stream file."""
    t = source_table()
    ts = t.column("timestamp")
    columns = {"k": t.column("integer"), "s": t.column("string"), "b": t.column("binary"), "ts0": ts, "ts3": ts,
               "t0": pc.cast(ts, pa.time64("us")), "dto3": pc.cast(ts, pa.timestamp("us", "UTC"))}
    table = pa.table(columns)
    with pa.ipc.new_stream(str(path), table.schema) as writer:
        writer.write_table(table, max_chunksize=3)  # the first NULL text (k = 3) is in the second batch
    return str(path)


def stored(server):
    with pytds.connect("127.0.0.1", port=server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       database="master") as conn, conn.cursor() as cur:
        cur.execute("SELECT k, s, b, ts0, ts3, t0, dto3 FROM dbo.t")
        return sorted((tuple(r) for r in cur.fetchall()), key=repr)


def seed(server, s_type):
    server.execute(TARGET.format(s=s_type))
    server.execute("INSERT INTO dbo.t (k, s, b) VALUES (-1, N'old', 0x6F)")


def load(server, path, backend):
    return run_loads({"conn": conn_string(server), "table": "t", "schema": "dbo", "load_mode": "append_existing",
                      "validation": "require", "backend": backend, "stream": {"ipc": path},
                      "timezone_policy": "datetimeoffset"})[0]


def test_the_source_holds_what_the_targets_test():
    rows = expected_rows()
    assert len(rows) > 10 and all(r[0] is not None for r in rows) and rows[3][1] is None
    assert max(len(r[1]) for r in rows if r[1]) == 6 and max(len(r[2]) for r in rows if r[2]) == 5
    # Sub-second digits that rounding would carry into the next second or millisecond.
    instants = [r for r in source_table().column("timestamp").to_pylist() if r]
    assert any(t.microsecond >= 500_000 for t in instants) and any(t.microsecond % 1000 >= 500 for t in instants)


@pytest.mark.parametrize("backend", ["token", "direct_framed", "direct_raw"])
def test_append_into_bounded_scaled_and_not_null_columns(tds_server, tmp_path, backend):  # noqa: F811
    seed(tds_server, FITS)
    result = load(tds_server, ipc_stream(tmp_path / "t.arrows"), backend)
    assert "ok" in result, result
    assert result["ok"]["validation_status"]["kind"] == "passed"
    assert stored(tds_server) == sorted([OLD] + expected_rows(), key=repr)


@pytest.mark.parametrize("backend", ["token", "direct_framed", "direct_raw"])
@pytest.mark.parametrize("s_type", REFUSED)
def test_refusals_leave_the_target_unchanged(tds_server, tmp_path, backend, s_type):  # noqa: F811
    seed(tds_server, s_type)
    result = load(tds_server, ipc_stream(tmp_path / "t.arrows"), backend)
    error = result["error"]
    assert (error["phase"], error["kind"]) == ("write_batch", "mssql_write_phase"), error
    assert "value_conversion" in error["message"]
    assert stored(tds_server) == [OLD]


@pytest.fixture
def derived(tds_server):  # noqa: F811
    session = quorvel.Session(default_mssql_connection_string=conn_string(tds_server, extra=""),
                              schema_options={"timezone_policy": "datetimeoffset"})
    session.delta_lake(str(TABLE), name="src")
    return session.table_from_sql(DERIVED)


def test_python_append_existing_of_the_delta_table(tds_server, derived):  # noqa: F811
    seed(tds_server, FITS)
    report = derived.write_to_mssql(schema="dbo", table="t", load_mode="append_existing")
    assert report["validation_status"]["kind"] == "passed"
    assert stored(tds_server) == sorted([OLD] + expected_rows(), key=repr)


@pytest.mark.parametrize("s_type", REFUSED)
def test_python_refusals_leave_the_target_unchanged(tds_server, derived, s_type):  # noqa: F811
    seed(tds_server, s_type)
    with pytest.raises(quorvel.QuorvelError) as info:
        derived.write_to_mssql(schema="dbo", table="t", load_mode="append_existing")
    assert (info.value.phase, info.value.kind) == ("write_batch", "mssql_write_phase")
    assert stored(tds_server) == [OLD]
