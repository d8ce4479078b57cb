"""The loader's statement shapes (existence, row count, probe, CREATE/DROP, replace swap) through tedious's
sp_executesql and plain batches."""
import pytds
import pytest

from peers import tedious
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER


def nlit(text):
    return "N'" + text.replace("'", "''") + "'"


def qname(schema, table):
    return f"[{schema.replace(']', ']]')}].[{table.replace(']', ']]')}]"


def swap_sql(schema, target, staging, backup):
    resource = "quorvel:replace:" + qname(schema, target)
    lines = [
        (0, "SET XACT_ABORT ON;"), (0, "BEGIN TRY"), (1, "BEGIN TRANSACTION;"),
        (1, "DECLARE @quorvel_lock_result int;"),
        (1, f"EXEC @quorvel_lock_result = sys.sp_getapplock @Resource = {nlit(resource)}, @LockMode = 'Exclusive', "
            f"@LockOwner = 'Transaction', @LockTimeout = 0;"),
        (1, "IF @quorvel_lock_result < 0"), (2, "THROW 51000, 'Quorvel replace lock was not acquired', 1;"),
        (1, f"IF OBJECT_ID({nlit(qname(schema, staging))}, N'U') IS NULL"),
        (2, "THROW 51002, 'Quorvel replace staging table is missing', 1;"),
        (1, f"IF OBJECT_ID({nlit(qname(schema, backup))}, N'U') IS NOT NULL"),
        (2, "THROW 51003, 'Quorvel replace backup table already exists', 1;"),
        (1, f"IF OBJECT_ID({nlit(qname(schema, target))}, N'U') IS NOT NULL"), (1, "BEGIN"),
        (2, f"EXEC sys.sp_rename @objname = {nlit(qname(schema, target))}, @newname = {nlit(backup)}, "
            f"@objtype = 'OBJECT';"),
        (2, f"EXEC sys.sp_rename @objname = {nlit(qname(schema, staging))}, @newname = {nlit(target)}, "
            f"@objtype = 'OBJECT';"),
        (2, f"DROP TABLE {qname(schema, backup)};"), (1, "END"), (1, "ELSE"), (1, "BEGIN"),
        (2, f"EXEC sys.sp_rename @objname = {nlit(qname(schema, staging))}, @newname = {nlit(target)}, "
            f"@objtype = 'OBJECT';"),
        (1, "END"), (1, "COMMIT TRANSACTION;"), (0, "END TRY"), (0, "BEGIN CATCH"), (1, "IF @@TRANCOUNT > 0"),
        (2, "ROLLBACK TRANSACTION;"), (1, "THROW;"), (0, "END CATCH;"),
    ]
    return "\n".join("    " * indent + text for indent, text in lines)


def setup(server, target="orders", schema="dbo", with_target=True, with_staging=True, with_backup=False):
    stmts = []
    if with_target:
        stmts.append(f"CREATE TABLE {qname(schema, target)} (v int NOT NULL); INSERT INTO {qname(schema, target)} VALUES (1)")
    if with_staging:
        stmts.append(f"CREATE TABLE {qname(schema, target + '__qv_replace_0')} (v int NOT NULL); "
                     f"INSERT INTO {qname(schema, target + '__qv_replace_0')} VALUES (2), (3)")
    if with_backup:
        stmts.append(f"CREATE TABLE {qname(schema, target + '__qv_backup_0')} (v int)")
    server.execute("; ".join(stmts))


def run_swap(server, target="orders", schema="dbo"):
    sql = swap_sql(schema, target, target + "__qv_replace_0", target + "__qv_backup_0")
    res = tedious(server, [{"sql": sql}])
    assert res["connected"], res
    return res["steps"][0]["error"]


def names(server):
    return sorted(t.name for t in server.server.database().tables.values())


@pytest.mark.parametrize("target", ["orders", "o'brien", "we]rd; --name"])
def test_swap_replaces_existing_target(tds_server, target):
    setup(tds_server, target)
    assert run_swap(tds_server, target) is None
    assert names(tds_server) == [target]
    assert tds_server.rows(target) == [(2,), (3,)]
    assert tds_server.server.applocks == {}


def test_swap_without_target_only_renames_staging(tds_server):
    setup(tds_server, with_target=False)
    assert run_swap(tds_server) is None
    assert names(tds_server) == ["orders"] and tds_server.rows("orders") == [(2,), (3,)]


@pytest.mark.parametrize("kwargs, number, message", [
    ({"with_staging": False}, 51002, "Quorvel replace staging table is missing"),
    ({"with_backup": True}, 51003, "Quorvel replace backup table already exists"),
])
def test_swap_failures_change_nothing(tds_server, kwargs, number, message):
    setup(tds_server, **kwargs)
    before = {n: tds_server.rows(n) for n in names(tds_server)}
    err = run_swap(tds_server)
    assert err["number"] == number and err["message"] == message
    assert {n: tds_server.rows(n) for n in names(tds_server)} == before


def test_swap_fails_with_51000_while_another_session_holds_the_lock(tds_server):
    setup(tds_server)
    with pytds.connect(tds_server.host, port=tds_server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       autocommit=False, login_timeout=10) as other, other.cursor() as cur:
        cur.execute("DECLARE @r int; EXEC @r = sys.sp_getapplock @Resource = N'quorvel:replace:[dbo].[orders]', "
                    "@LockMode = 'Exclusive', @LockOwner = 'Transaction', @LockTimeout = 0; SELECT @r")
        assert cur.fetchall() == [(0,)]
        err = run_swap(tds_server)
        assert err["number"] == 51000 and err["message"] == "Quorvel replace lock was not acquired"
        assert tds_server.rows("orders") == [(1,)]
        other.rollback()
    assert run_swap(tds_server) is None
    assert tds_server.rows("orders") == [(2,), (3,)]


def test_connection_closed_before_the_swap_reply_still_committed(tds_server):
    setup(tds_server)
    tds_server.faults.close_before_reply = "sp_getapplock"
    res = tedious(tds_server, [{"sql": swap_sql("dbo", "orders", "orders__qv_replace_0", "orders__qv_backup_0")}])
    assert res["steps"] == [] or res["steps"][0]["error"] is not None
    assert tds_server.rows("orders") == [(2,), (3,)]


def test_lifecycle_statements_through_sp_executesql(tds_server):
    create = "CREATE TABLE [dbo].[t] (\n    [id] int NOT NULL,\n    [name] nvarchar(max) NULL\n);"
    exists = ("SELECT CASE WHEN EXISTS (SELECT 1 FROM sys.tables AS t INNER JOIN sys.schemas AS s ON s.schema_id = "
              "t.schema_id WHERE t.name = N't' AND s.name = N'dbo') THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END AS [exists]")
    res = tedious(tds_server, [
        {"sql": exists, "batch": True}, {"sql": create}, {"sql": exists, "batch": True},
        {"sql": "SELECT TOP 0 * FROM [dbo].[t]", "batch": True},
        {"sql": "SELECT COUNT_BIG(*) AS [row_count] FROM [dbo].[t]", "batch": True},
        {"sql": create}, {"sql": "DROP TABLE [dbo].[t]"}, {"sql": exists, "batch": True},
    ])
    steps = res["steps"]
    assert [s["rows"] for s in steps[:3]] == [[[False]], [], [[True]]]
    assert steps[3]["rows"] == [] and steps[3]["error"] is None
    assert steps[4]["rows"] == [[{"$bigint": "0"}]] or steps[4]["rows"] == [["0"]] or steps[4]["rows"] == [[0]]
    assert steps[5]["error"]["number"] == 2714
    assert steps[6]["error"] is None and steps[7]["rows"] == [[False]]


WEIRD = ["a]b", "it's", "x;y", "--c", "sp ace", "co,ma", "😀𝄞", "]"]


def test_awkward_names_survive_create_probe_and_bulk_load(tds_server):
    cols = ", ".join(f"[{n.replace(']', ']]')}] nvarchar(10) NULL" for n in WEIRD)
    table = "t]] 'x'; --"
    res = tedious(tds_server, [
        {"sql": "CREATE SCHEMA [s p]"},
        {"sql": f"CREATE TABLE [s p].[{table}] ({cols})"},
        {"sql": f"SELECT TOP 0 * FROM [s p].[{table}]", "batch": True},
        {"sql": f"INSERT BULK [s p].[{table}] ({cols.replace(' NULL', '')})", "batch": True},
    ])
    assert [s["error"] for s in res["steps"]] == [None] * 4, res["steps"]
    assert [m["name"] for m in res["steps"][2]["metadata"]] == WEIRD
    assert tds_server.table("t] 'x'; --", schema="s p") is not None
    name_literal = nlit("t] 'x'; --")
    exists = ("SELECT CASE WHEN EXISTS (SELECT 1 FROM sys.tables AS t INNER JOIN sys.schemas AS s ON s.schema_id = "
              f"t.schema_id WHERE t.name = {name_literal} AND s.name = N's p') THEN CAST(1 AS bit) "
              "ELSE CAST(0 AS bit) END AS [exists]")
    assert tedious(tds_server, [{"sql": exists, "batch": True}])["steps"][0]["rows"] == [[True]]


def test_applock_waits_for_the_holder_and_reports_the_wait(tds_server):
    import threading
    import time as _time

    lock_sql = ("DECLARE @r int; EXEC @r = sys.sp_getapplock @Resource = N'res', @LockMode = 'Exclusive', "
                "@LockOwner = 'Transaction', @LockTimeout = 20000; SELECT @r")
    results = {}
    with pytds.connect(tds_server.host, port=tds_server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       autocommit=False, login_timeout=10) as holder, holder.cursor() as cur:
        cur.execute(lock_sql)
        assert cur.fetchall() == [(0,)]

        def waiter():
            with pytds.connect(tds_server.host, port=tds_server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                               autocommit=False, login_timeout=10) as other, other.cursor() as c2:
                c2.execute(lock_sql)
                results["waiter"] = c2.fetchall()
                other.rollback()

        thread = threading.Thread(target=waiter)
        thread.start()
        for _ in range(500):  # until the second session is queued on the lock
            if tds_server.call(lambda: len(tds_server.server._lock_waiters)):
                break
            _time.sleep(0.01)
        holder.commit()  # releases the transaction-owned lock
        thread.join(30)
    assert results["waiter"] == [(1,)]
