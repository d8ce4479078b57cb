"""Every derived SQL shape plans, dry-runs and writes what was planned: as a pending table, and as
an alias whose rows write_all caches and another output reads again through its own SQL. Stored
rows come from the test server; the expected rows are the table's documented content."""
import pytest

import quorvel
from orchestrator.sql_shapes import EXPECTED, SHAPES
from qv_testing import DELTA_TABLES
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401

DV_TABLE = str(DELTA_TABLES / "delta-rs/table-with-dv-small")


def stored(server, table):
    return sorted(row[0] for row in server.rows(table))


@pytest.mark.parametrize("index", range(len(SHAPES)))
def test_a_shape_runs_as_planned(tds_server, index):  # noqa: F811
    sql = SHAPES[index]
    cs = f"server=tcp:127.0.0.1,{tds_server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    s = quorvel.Session(default_mssql_connection_string=cs)
    s.delta_lake(DV_TABLE, name="dv")

    pending = s.table_from_sql(sql)
    dry = pending.write_to_mssql(schema="dbo", table="pending", load_mode="create_and_load", dry_run=True)
    assert dry["status"]["kind"] == "dry_run_planned"
    assert dry["used_source_names"] == ["dv"] and dry["source_usage_status"] == "used"
    written = pending.write_to_mssql(schema="dbo", table="pending", load_mode="create_and_load")
    assert written["output_row_count"] == {"kind": "exact", "value": len(EXPECTED)}
    assert stored(tds_server, "pending") == EXPECTED

    # Aliased and shared: write_all computes it once; the second output's own SQL is planned again
    # over the cached rows.
    shape = s.table_from_sql(sql).alias("shape")
    again = s.table_from_sql("/* over the alias */ SELECT value FROM shape")
    report = s.write_all([shape.to_mssql(schema="dbo", table="direct", load_mode="create_and_load"),
                          again.to_mssql(schema="dbo", table="replanned", load_mode="create_and_load")])
    assert report["all_succeeded"], report["workflow"]
    assert [(a["alias"], a["status"]) for a in report["cache"]["aliases"]] == [("shape", "materialized_and_restored")]
    assert stored(tds_server, "direct") == stored(tds_server, "replanned") == EXPECTED
