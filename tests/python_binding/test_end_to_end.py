"""Every load mode, write_all with a cached shared table, and reports, against the TDS test server
with real Delta tables. Expected rows: table-with-dv-small holds 0..9 with 0 and 9 deleted by its
deletion vector (the fixture's documented content); the server's stored rows are the peer's view."""
import os
import pathlib

import pytest

import quorvel
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_pki, tds_server, tds_server_factory  # noqa: F401

SHARED = pathlib.Path(os.environ.get("QV_SHARED_DIR", pathlib.Path(__file__).resolve().parents[3] / "shared"))
DV_TABLE = str(SHARED / "delta-tables/delta-rs/table-with-dv-small")
VISIBLE = list(range(1, 9))


@pytest.fixture
def session(tds_server):  # noqa: F811
    cs = f"server=tcp:127.0.0.1,{tds_server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    s = quorvel.Session(default_mssql_connection_string=cs)
    return s, s.delta_lake(DV_TABLE, name="dv"), tds_server


def stored(server, table):
    return sorted(row[0] for row in server.rows(table))


def test_load_modes(session):
    s, dv, server = session
    created = dv.write_to_mssql(schema="dbo", table="t", load_mode="create_and_load")
    assert (created["load_mode"], created["output_name"]) == ("create_and_load", "t")
    assert stored(server, "t") == VISIBLE
    appended = dv.write_to_mssql(schema="dbo", table="t", load_mode="append_existing", name="again")
    assert appended["output_name"] == "again"
    assert stored(server, "t") == sorted(VISIBLE * 2)
    evens = s.table_from_sql("SELECT value FROM dv WHERE value % 2 = 0").alias("evens")
    replaced = evens.write_to_mssql(schema="dbo", table="t", load_mode="replace")
    assert replaced["load_mode"] == "replace"
    assert stored(server, "t") == [2, 4, 6, 8]
    keys = list(replaced)
    assert keys == sorted(keys)


def test_dry_run_contacts_no_server(session):
    s, dv, server = session
    before = len(server.connections)
    report = dv.write_to_mssql(schema="dbo", table="plan", load_mode="create_and_load", dry_run=True)
    assert report["output_name"] == "plan"
    assert len(server.connections) == before
    with pytest.raises(Exception):
        server.rows("plan")


def test_write_all_with_cache(session):
    s, dv, server = session
    shared = s.table_from_sql("SELECT value FROM dv WHERE value > 2").alias("shared")
    high = s.table_from_sql("SELECT value FROM shared WHERE value > 5").alias("high")
    low = s.table_from_sql("SELECT value FROM shared WHERE value <= 5").alias("low")
    report = s.write_all([high.to_mssql(schema="dbo", table="high", load_mode="create_and_load"),
                          low.to_mssql(schema="dbo", table="low", load_mode="create_and_load")],
                         options={"cache_mode": "auto"})
    assert report["all_succeeded"] is True
    assert (report["succeeded_count"], report["output_count"]) == (2, 2)
    assert [o["kind"] for o in report["workflow"]["outputs"]] == ["succeeded", "succeeded"]
    assert isinstance(report["cache"], dict)
    assert stored(server, "high") == [6, 7, 8]
    assert stored(server, "low") == [3, 4, 5]


def test_failing_output_raises_with_context(session):
    s, dv, server = session
    with pytest.raises(quorvel.QuorvelError) as info:
        dv.write_to_mssql(schema="dbo", table="missing", load_mode="append_existing")
    assert info.value.kind in ("mssql_write_phase", "mssql_lifecycle_planning")
    if info.value.kind == "mssql_write_phase":
        assert isinstance(info.value.context, dict)
