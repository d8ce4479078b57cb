"""What README.md says that no example of it shows, checked against the TDS test server: the login's
application name and its clear text without TLS, the hints an INSERT BULK carries, where reports and
failure contexts put what, and how a replace's leftover staging tables are found and dropped."""
import pathlib
import re

import pytds
import pytest

import quorvel
from qv_testing import DELTA_TABLES, SOURCE_DIR
from signal_children import ROWS, connection_string, started_children, table_names, wait_for_bulk_load
from tds_server.fixtures import (LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory,  # noqa: F401
                                 tds_server_process)

MEASURES = str(DELTA_TABLES / "kernel/basic_partitioned")
CHILD = pathlib.Path(__file__).with_name("interrupted_write_child.py")


def conn(server, extra=""):
    return connection_string(server, extra)


def write_one(server, extra="", table="t"):
    session = quorvel.Session(default_mssql_connection_string=conn(server, extra))
    return session.table_from_sql("SELECT 1 AS a").write_to_mssql(schema="dbo", table=table,
                                                                  load_mode="create_and_load")


@pytest.mark.parametrize("extra, shown", [("", "varnix"), (";application name=nightly load", "nightly load")])
def test_the_login_names_the_application(tds_server, extra, shown):
    write_one(tds_server, extra)
    assert {c.app_name for c in tds_server.connections} == {shown}


def test_without_encrypt_a_server_without_tls_gets_the_login_in_clear_text(tds_server_factory):
    server = tds_server_factory(encryption="not_supported")
    write_one(server)
    [login] = server.connections
    # no TLS at any point, and yet the server checked the password: it read it from the login packet
    # as it came over the wire
    assert (login.encryption, login.tls_version, login.logged_in, login.user) == ("not_supported", None, True, "sa")
    with pytest.raises(quorvel.QuorvelError) as info:
        write_one(server, ";encrypt=true", table="u")
    assert info.value.phase == "connect"
    assert [c.logged_in for c in server.connections] == [True, False]  # no login went out


@pytest.mark.parametrize("load_mode", ["append_existing", "create_and_load", "replace"])
def test_insert_bulk_carries_no_hints(tds_server, load_mode):
    if load_mode != "create_and_load":
        tds_server.execute("CREATE TABLE dbo.t (a int NULL)")
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    session.table_from_sql("SELECT 1 AS a").write_to_mssql(schema="dbo", table="t", load_mode=load_mode)
    [load] = tds_server.bulk_loads
    assert re.fullmatch(r"INSERT BULK \[dbo\]\.\[t(__qv_replace_0)?\] \(\[a\] int\)", load.statement), load.statement
    assert not load.hints


def test_reports_put_each_output_where_the_readme_says(tds_server):
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    measures = session.delta_lake(MEASURES, name="measures")
    spec = measures.to_mssql(schema="dbo", table="m", load_mode="create_and_load")
    planned = session.write_all([spec], dry_run=True)
    alone = measures.write_to_mssql(schema="dbo", table="m", load_mode="create_and_load", dry_run=True)
    assert sorted(planned["outputs"][0]) == sorted(alone) and "workflow" not in planned
    ran = session.write_all([spec])
    assert sorted(ran["workflow"]["outputs"][0]["report"]) == \
        sorted(measures.write_to_mssql(schema="dbo", table="n", load_mode="create_and_load"))
    with pytest.raises(quorvel.QuorvelError) as info:
        measures.write_to_mssql(schema="dbo", table="m", load_mode="create_and_load")
    failed = session.write_all([spec])
    assert failed["all_succeeded"] is False and "outputs" not in failed
    failure = failed["workflow"]["outputs"][0]["failure"]
    assert failure["error"] == info.value.message
    assert sorted(failure["context"]) == sorted(info.value.context)
    assert failure["context"]["phase"] == info.value.context["phase"] == "prepare_target_lifecycle"


def run_sql(server, sql):
    """The rows a peer client (pytds) reads; the text is sent as written (no parameter markers)."""
    with pytds.connect("127.0.0.1", port=server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       database="master", autocommit=True) as connection:
        cursor = connection.cursor()
        cursor.execute(sql, None)
        return [tuple(row) for row in cursor.fetchall()] if cursor.description else None


def readme_sql():
    """The statements of README.md's ```sql block: the listing query, then the DROP."""
    [block] = re.findall(r"```sql\n(.*?)```", (SOURCE_DIR / "README.md").read_text(encoding="utf-8"), re.DOTALL)
    return [statement.strip() for statement in block.split(";") if statement.strip()]


def test_a_replace_killed_mid_load_leaves_its_staging_table_the_readme_finds_and_drops(tds_server_process):
    server = tds_server_process
    listing, drop = readme_sql()
    assert drop == "DROP TABLE [dbo].[measures__qv_replace_0]"
    server.execute("CREATE TABLE dbo.measures (id bigint NOT NULL)")
    server.execute("CREATE TABLE dbo.other__qv_backup_0 (id bigint NOT NULL)")  # not a staging table
    with started_children(CHILD) as children:
        child = children("write", connection=conn(server), rows=ROWS, load_mode="replace", table="measures")
        child.expect("calling")
        wait_for_bulk_load(server, "dbo.measures__qv_replace_0")
        child.process.kill()  # SIGKILL: no cleanup can run
        assert child.process.wait(30) == -9
    assert run_sql(server, listing) == [("dbo", "measures__qv_replace_0")]
    run_sql(server, drop)
    assert run_sql(server, listing) == []
    assert table_names(server) == ["measures", "other__qv_backup_0"]


def test_a_hundred_leftover_staging_tables_stop_every_replace_until_dropped(tds_server):
    for n in range(100):
        tds_server.execute(f"CREATE TABLE dbo.measures__qv_replace_{n} (id bigint NOT NULL)")
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    measures = session.delta_lake(MEASURES, name="measures")
    with pytest.raises(quorvel.QuorvelError) as info:
        measures.write_to_mssql(schema="dbo", table="measures", load_mode="replace")
    assert info.value.phase == "prepare_target_lifecycle"
    assert info.value.message.endswith("could not find an available replace staging table name"), info.value.message
    tds_server.execute("DROP TABLE [dbo].[measures__qv_replace_0]")
    report = measures.write_to_mssql(schema="dbo", table="measures", load_mode="replace")
    assert report["output_row_count"] == {"kind": "exact", "value": 6}
