"""What README.md says that no example of it shows, checked against the TDS test server: the login's
application name and its clear text without TLS, the hints an INSERT BULK carries, where reports and
failure contexts put what, how a replace's leftover staging tables are found and dropped, what stays of
an append the server committed before a Ctrl-C reached it, and which bad options raise what."""
import json
import pathlib
import re

import pytds
import pytest

import quorvel
from qv_testing import DELTA_TABLES, SOURCE_DIR, delta_rows
from signal_children import (BOUND, ROWS, connection_string, query, started_children, table_names,
                             wait_for_bulk_load, wait_until)
from tds_server.fixtures import (LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory,  # noqa: F401
                                 tds_server_process)

MEASURES_PATH = DELTA_TABLES / "kernel/basic_partitioned"
MEASURES = str(MEASURES_PATH)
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


@pytest.mark.parametrize("scenario, table", [("write", "t"), ("write_all", "a")])
def test_an_append_the_server_committed_before_the_interrupt_keeps_its_rows_and_says_so(tds_server_process,
                                                                                       scenario, table):
    """The whole load went out and the server stored it; its reply is late, and a Ctrl-C comes first. The
    rows stay: the failed write's report says a partial write is possible, and the KeyboardInterrupt's
    notes name the output as possibly committed (running it again could load its rows twice)."""
    server = tds_server_process
    server.execute(f"CREATE TABLE dbo.{table} (id bigint NOT NULL)")
    server.set_faults(stall_bulk_reply=60.0)
    with started_children(CHILD) as children:
        child = children(scenario, connection=conn(server), rows=321, load_mode="append_existing")
        child.expect("calling")
        wait_until(lambda: query(server, f"SELECT count(*) FROM dbo.{table}") == [(321,)], "the load was not stored")
        server.set_faults(stall_bulk_reply=0.0)  # for the child's next write; the held reply stays held
        child.interrupt()
        ended = child.expect("ended")
        assert ended["raised"] == {"type": "KeyboardInterrupt"}, ended
        assert ended["at"] - child.sent[-1] < BOUND, ended
        assert ended["notes"] == [f"output '{table}' may have been committed before the interrupt: 321 rows sent to "
                                  f"dbo.{table}, and the server's reply did not come"], ended
        error = ended["context"]
        if scenario == "write":
            assert (error["type"], error["phase"]) == ("QuorvelError", "finalize"), error
            written = error["context"]["report"]
        else:  # the first output failed, the second was skipped
            assert [o["kind"] for o in error["context"]["outputs"]] == ["failure", "skipped"], error
            failed = error["context"]["outputs"][0]["failure"]["context"]
            assert failed["phase"] == "finalize", failed
            written = failed["report"]
        assert written["partial_write_possible"] is True, error
        assert child.expect("after")["rows"] == {"kind": "exact", "value": 1}
        child.ended_cleanly()
    assert query(server, f"SELECT count(*) FROM dbo.{table}") == [(321,)]


EXAMPLE_TABLES = {"measures": DELTA_TABLES / "kernel/basic_partitioned",
                  "readings": DELTA_TABLES / "kernel/timestamp-partitioned-table"}  # as test_readme.py maps data/
COUNTS = {"one row": 1, "six rows": 6}
DESCRIPTION = re.compile(r"columns (?P<columns>.*?), (?P<nullable>all|none) nullable, partitioned by `(?P<partition>\w+)`; "
                         r"(?P<count>one row|six rows)(?: \([^)]*\))?: (?P<rows>.*)\.")


def described_table(name):
    """What README.md says of data/<name>: its columns with their types, their nullability, its partition
    column, its row count and its rows, each a tuple of texts."""
    text = " ".join((SOURCE_DIR / "README.md").read_text(encoding="utf-8").split())
    [line] = re.findall(rf"- `data/{name}`: (.*?)(?= - |$)", text)
    found = DESCRIPTION.fullmatch(line)
    assert found, line
    rows = [tuple(cell.strip(" `") for cell in row.split(",")) for row in found["rows"].split(";")]
    return (re.findall(r"`(\w+)` \(`(\w+)`\)", found["columns"]), found["nullable"] == "all", found["partition"],
            COUNTS[found["count"]], rows)


@pytest.mark.parametrize("name", sorted(EXAMPLE_TABLES))
def test_the_readme_describes_the_tables_its_examples_read(name):
    columns, nullable, partition, count, listed = described_table(name)
    table = EXAMPLE_TABLES[name]
    [metadata] = [action["metaData"] for commit in sorted((table / "_delta_log").glob("*.json"))
                  for action in map(json.loads, commit.read_text().splitlines()) if "metaData" in action]
    fields = json.loads(metadata["schemaString"])["fields"]
    assert columns == [(f["name"], f["type"]) for f in fields]
    assert {f["nullable"] for f in fields} == {nullable}
    assert metadata["partitionColumns"] == [partition]
    rows = delta_rows(table)
    assert len(rows) == count == len(listed)
    if name == "measures":
        stored = [("NULL" if r["letter"] is None else r["letter"], str(r["number"]), str(r["a_float"])) for r in rows]
    else:
        stored = [(str(r["id"]), str(r["x"]), "the empty string" if r["s"] == "" else r["s"],
                   r["time"].replace("T", " ").replace(".000000Z", " UTC")) for r in rows]
    assert sorted(listed) == sorted(stored)


@pytest.mark.parametrize("call", [lambda: quorvel.Session(bogus=1),
                                  lambda: quorvel.Session().table_from_sql("SELECT 1 AS a", bogus=1),
                                  lambda: quorvel.Session().delta_lake(MEASURES, bogus=1)])
def test_an_unknown_keyword_argument_raises_type_error_naming_it(call):
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        call()


@pytest.mark.parametrize("call, kind", [
    (lambda: quorvel.Session(validation_options={"bogus": True}), "unknown_option"),
    (lambda: quorvel.Session(provider_scan_options={"bogus": 1}), "unknown_option"),
    (lambda: quorvel.Session(schema_options={"bogus": 1}), "unknown_option"),
    (lambda: quorvel.Session().write_all([], options={"bogus": 1}), "unknown_option"),
    (lambda: quorvel.Session(validation_options={"target_validation_mode": "sometimes"}), "invalid_option_value"),
    (lambda: quorvel.Session(schema_options={"string_policy": {"bogus": 1}}), "invalid_option_value"),
])
def test_unknown_names_and_bad_values_inside_option_dicts_raise_quorvel_error(call, kind):
    with pytest.raises(quorvel.QuorvelError) as info:
        call()
    assert (info.value.phase, info.value.kind) == ("config", kind)
    assert "bogus" in info.value.message or kind == "invalid_option_value", info.value.message


def test_unknown_storage_options_are_ignored(moto_s3, tds_server):
    location = moto_s3.upload(MEASURES, "readme-facts/measures")
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    measures = session.delta_lake(location, storage_options=moto_s3.options(bogus="1", azure_storage_account_name="x"),
                                  name="measures")
    report = measures.write_to_mssql(schema="dbo", table="measures", load_mode="create_and_load")
    assert report["output_row_count"] == {"kind": "exact", "value": len(delta_rows(MEASURES_PATH))}
