"""Server behaviour seen through real clients: column flags, unknown statements, faults, ATTENTION, the program."""
import os
import pathlib
import subprocess
import sys

import pytds
import pytest

from peers import freetds_env, tedious, tsql
from tds_server import ErrorRule, SqlError
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER


def connect(server, **kw):
    return pytds.connect(server.host, port=server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                         autocommit=True, login_timeout=5, **kw)


def test_colmetadata_flags_as_sql_server_reports_them(tds_server):
    tds_server.execute("CREATE TABLE f (id int IDENTITY(1,1) NOT NULL, a int NOT NULL, b nvarchar(10) NULL, "
                       "c AS (a * 2), d decimal(20,0) NOT NULL)")
    res = tedious(tds_server, [{"sql": "SELECT TOP 0 * FROM [dbo].[f]", "batch": True}])
    meta = {m["name"]: m for m in res["steps"][0]["metadata"]}
    # nullable 0x01, updateable "unknown" 0x08, identity 0x10, computed 0x20
    assert meta["id"]["flags"] == 0x10
    assert meta["a"]["flags"] == 0x08
    assert meta["b"]["flags"] == 0x09
    assert meta["c"]["flags"] & 0x2C == 0x20
    assert meta["d"]["flags"] == 0x08 and meta["d"]["precision"] == 20 and meta["d"]["scale"] == 0


def test_identity_and_computed_columns_filled_on_bulk_load(tds_server):
    tds_server.execute("CREATE TABLE g (id bigint IDENTITY(10,5) NOT NULL, a int NOT NULL, c AS (a + 1))")
    # a is NOT NULL: SQL Server refuses a bulk column described as nullable for it (error 4816).
    res = tedious(tds_server, [{"bulk": {"table": "dbo.g", "columns": [{"name": "a", "type": "Int", "options": {"nullable": False}}],
                                         "rows": [[1], [2]]}}])
    assert res["steps"][0]["error"] is None
    assert tds_server.rows("g") == [(10, 1, 2), (15, 2, 3)]


@pytest.mark.parametrize("sql", ["FROBNICATE THE TABLE", "SELECT FROM", "CREATE VIEW v AS SELECT 1", "'unclosed",
                                 "SELECT * FROM t WHERE", "EXEC dbo.no_such_proc", "SELECT nope()"])
def test_unknown_statements_get_an_error_and_the_connection_stays_usable(tds_server, sql):
    with connect(tds_server) as conn, conn.cursor() as cur:
        with pytest.raises(pytds.Error):
            cur.execute(sql)
        cur.execute("SELECT 1 AS ok")
        assert cur.fetchall() == [(1,)]


# SQL Server's limits on names and columns, by its own error numbers and texts: a name is a sysname,
# 128 UTF-16 code units (a character outside the BMP takes two), and error 103 fails the whole batch
# before any of it runs; a table holds at most 1024 columns (error 1702, naming the 1025th).
FACE = "\U0001F600"
COLUMNS = ", ".join(f"c{i} int" for i in range(1025))
LIMITS = [
    ("x" * 128, "a int", None),
    (FACE * 64, "a int", None),
    ("x" * 129, "a int", (103, 15, f"The identifier that starts with '{'x' * 128}' is too long. Maximum length is 128.")),
    (FACE * 65, "a int", (103, 15, f"The identifier that starts with '{FACE * 64}' is too long. Maximum length is 128.")),
    ("x" * 127 + FACE, "a int",
     (103, 15, f"The identifier that starts with '{'x' * 127}' is too long. Maximum length is 128.")),
    ("t", f"[{'c' * 300}] int",  # longer than a one-byte length could name
     (103, 15, f"The identifier that starts with '{'c' * 128}' is too long. Maximum length is 128.")),
    ("t", COLUMNS.rsplit(", ", 1)[0], None),
    ("t", COLUMNS, (1702, 16, "CREATE TABLE failed because column 'c1024' in table 't' exceeds the maximum of 1024 "
                              "columns.")),
]


@pytest.mark.parametrize("table, columns, refused", LIMITS, ids=range(len(LIMITS)))
def test_names_and_column_counts_are_limited_as_sql_server_limits_them(tds_server, table, columns, refused):
    with connect(tds_server) as conn, conn.cursor() as cur:
        batch = f"CREATE TABLE dbo.before (a int); CREATE TABLE dbo.[{table}] ({columns})"
        if refused is None:
            cur.execute(batch)
            cur.execute(f"SELECT count(*) FROM sys.columns WHERE object_id = OBJECT_ID(N'dbo.[{table}]')")
            assert cur.fetchall() == [(columns.count(",") + 1,)]
            return
        with pytest.raises(pytds.OperationalError) as info:
            cur.execute(batch)
        assert (info.value.msg_no, info.value.severity, info.value.text) == refused
        # a name too long fails the batch as it is parsed; too many columns, the statement as it runs
        assert (tds_server.table("before") is None) == (refused[0] == 103)
        assert tds_server.table(table) is None
        cur.execute(f"SELECT 1 AS [{table[:50]}]")  # the connection goes on
        assert cur.fetchall() == [(1,)]


def test_rollback_undoes_changes(tds_server):
    tds_server.execute("CREATE TABLE r (a int)")
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.execute("BEGIN TRANSACTION; INSERT INTO r VALUES (1); CREATE TABLE r2 (b int); ROLLBACK TRANSACTION")
    assert tds_server.rows("r") == [] and tds_server.table("r2") is None


def test_rollback_undoes_its_own_sessions_changes_only(tds_server):
    for sql in ["CREATE TABLE mine (a int)", "INSERT INTO mine VALUES (1)", "CREATE TABLE theirs (a int)",
                "CREATE TABLE old (a int)", "INSERT INTO old VALUES (5)", "CREATE TABLE gone (a int)"]:
        tds_server.execute(sql)
    with connect(tds_server) as one, one.cursor() as cur, connect(tds_server) as other, other.cursor() as them:
        cur.execute("BEGIN TRANSACTION; INSERT INTO mine VALUES (2); UPDATE old SET a = 6; "
                    "EXEC sp_rename 'dbo.old', 'renamed'; DROP TABLE gone; CREATE TABLE made (b int); "
                    "INSERT INTO made VALUES (3)")
        # while the transaction is open, another session changes what the first left alone
        them.execute("INSERT INTO theirs VALUES (9); CREATE TABLE new_table (c int); INSERT INTO new_table VALUES (4)")
        cur.execute("ROLLBACK TRANSACTION")
    assert (tds_server.rows("mine"), tds_server.rows("old"), tds_server.rows("gone")) == ([(1,)], [(5,)], [])
    assert tds_server.table("renamed") is None and tds_server.table("made") is None
    assert (tds_server.rows("theirs"), tds_server.rows("new_table")) == ([(9,)], [(4,)])


def test_fault_refuse_login(tds_server, tmp_path):
    tds_server.faults.refuse_login = True
    out = tsql(freetds_env(tmp_path, tds_server), "SELECT 1")
    assert "Login failed for user 'sa'" in out.stdout + out.stderr


def test_fault_error_for_matching_statement(tds_server):
    tds_server.faults.errors.append(ErrorRule(r"insert\s+bulk", 4815, "injected bulk refusal"))
    tds_server.execute("CREATE TABLE e (a int)")
    res = tedious(tds_server, [{"sql": "SELECT 1", "batch": True},
                               {"bulk": {"table": "dbo.e", "columns": [{"name": "a", "type": "Int"}], "rows": [[1]]}}])
    assert res["steps"][0]["error"] is None
    assert res["steps"][1]["error"]["number"] == 4815
    assert tds_server.rows("e") == []


@pytest.mark.parametrize("fault", ["close_after_prelogin", "close_after_login7"])
def test_fault_close_during_login(tds_server, fault):
    setattr(tds_server.faults, fault, True)
    res = tedious(tds_server, [{"sql": "SELECT 1"}])
    assert not res["connected"]
    assert tds_server.connections[-1].closed


def test_fault_close_during_tls(tds_server_factory, tds_pki):
    server = tds_server_factory(encryption="off", tls_cert=str(tds_pki.server_cert), tls_key=str(tds_pki.server_key))
    server.faults.close_during_tls = True
    res = tedious(server, [{"sql": "SELECT 1"}], encrypt=True, ca_file=tds_pki.ca_cert, host="localhost")
    assert not res["connected"]


def test_fault_close_mid_bulk_load_keeps_table_unchanged(tds_server):
    tds_server.execute("CREATE TABLE m (a nvarchar(max))")
    tds_server.faults.close_bulk_after_packets = 2
    res = tedious(tds_server, [{"bulk": {"table": "dbo.m", "columns": [{"name": "a", "type": "NVarChar",
                                                                        "options": {"length": "max"}}],
                                         "rows": [["x" * 3000] for _ in range(10)]}}])
    assert res["steps"] == [] or res["steps"][0]["error"] is not None
    assert tds_server.rows("m") == []
    assert tds_server.bulk_loads[-1].packets == 2


def test_fault_malformed_reply_does_not_hurt_the_server(tds_server):
    tds_server.faults.malformed_reply = "malformed"
    with connect(tds_server) as conn, conn.cursor() as cur:
        with pytest.raises(Exception):
            cur.execute("SELECT 'malformed' AS x")
            cur.fetchall()
    tds_server.faults.malformed_reply = None
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.execute("SELECT 2 AS x")
        assert cur.fetchall() == [(2,)]


def test_fault_stall_is_ended_by_attention(tds_server):
    tds_server.faults.stall_pattern = "WAITHERE"
    tds_server.faults.stall_seconds = 30
    with connect(tds_server, timeout=1) as conn, conn.cursor() as cur:
        with pytest.raises(TimeoutError):
            cur.execute("SELECT 'WAITHERE' AS x")  # pytds sends ATTENTION when its timeout expires
        cur.execute("SELECT 3 AS y")
        assert cur.fetchall() == [(3,)]
    assert tds_server.connections[-1].attentions == 1


def test_fault_stall_is_ended_by_tedious_cancel(tds_server):
    tds_server.faults.stall_pattern = "WAITHERE"
    tds_server.faults.stall_seconds = 30
    res = tedious(tds_server, [{"sql": "SELECT 'WAITHERE' AS x", "batch": True}, {"sql": "SELECT 3 AS y"}],
                  requestTimeout=500)
    assert "Timeout" in res["steps"][0]["error"]["message"]
    assert res["steps"][1]["rows"] == [[3]]
    assert tds_server.connections[-1].attentions == 1


@pytest.mark.parametrize("announced", [512, 513, 32767])
def test_odd_packet_sizes(tds_server, tmp_path, announced):
    tds_server.faults.announce_packet_size = announced
    tds_server.execute("CREATE TABLE big (s nvarchar(max)); INSERT INTO big VALUES (REPLICATE_ME)".replace(
        "REPLICATE_ME", "N'" + "ab" * 3000 + "'"))
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.execute("SELECT s FROM big")
        assert cur.fetchall() == [("ab" * 3000,)]
    out = tsql(freetds_env(tmp_path, tds_server), "SELECT LEN(s) AS n FROM big")
    assert "6000" in out.stdout.split()


def test_program_prints_listening_and_serves(tmp_path):
    here = pathlib.Path(__file__).resolve().parents[1] / "tds_server"
    proc = subprocess.Popen([sys.executable, str(here), "--host", "127.0.0.1", "--port", "0", "--login", "u1:p1"],
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        line = proc.stdout.readline().strip()
        assert line.startswith("listening on 127.0.0.1:")
        port = int(line.rsplit(":", 1)[1])
        with pytds.connect("127.0.0.1", port=port, user="u1", password="p1", autocommit=True,
                           login_timeout=5) as conn, conn.cursor() as cur:
            cur.execute("SELECT @@VERSION")
            assert "Microsoft SQL Server" in cur.fetchall()[0][0]
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.mark.parametrize("garbage", [
    b"",                                              # connect and close
    b"\x12\x01\x00\x04\x00\x00\x00\x00",              # header length below 8
    b"\x12\x01\x00\x0c\x00\x00\x00\x00\x00\x00\x00",  # PRELOGIN cut short
    b"\x10\x01\x00\x10" + bytes(12),                  # LOGIN7 first
    b"\x12\x01\x00\x0d\x00\x00\x00\x00\x01\x00\x40\x00\x01",  # option outside the payload
    bytes(range(256)) * 4,
])
def test_garbage_from_a_client_closes_only_that_connection(tds_server, garbage):
    import socket
    with socket.create_connection((tds_server.host, tds_server.port), timeout=5) as s:
        s.sendall(garbage)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(5)
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.execute("SELECT 9 AS n")
        assert cur.fetchall() == [(9,)]


def test_program_control_channel(tmp_path):
    import json
    here = pathlib.Path(__file__).resolve().parents[1] / "tds_server"
    proc = subprocess.Popen([sys.executable, str(here), "--port", "0", "--login", "u:p", "--control"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(cmd):
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    try:
        port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
        assert ask({"op": "execute", "sql": "CREATE TABLE t (a int, b decimal(5,2), c nvarchar(5))"}) == {"ok": True}
        with pytds.connect("127.0.0.1", port=port, user="u", password="p", autocommit=True) as conn, \
                conn.cursor() as cur:
            cur.execute("INSERT INTO t VALUES (1, 2.5, N'é'), (NULL, NULL, NULL)")
        assert ask({"op": "rows", "table": "t"}) == {"ok": True, "rows": [[1, {"decimal": "2.50"}, "é"],
                                                                          [None, None, None]]}
        assert ask({"op": "execute", "sql": "SELECT * FROM nope"})["error"]["number"] == 208
        assert ask({"op": "faults", "set": {"refuse_login": True}}) == {"ok": True}
        with pytest.raises(pytds.Error):
            pytds.connect("127.0.0.1", port=port, user="u", password="p", login_timeout=5)
        conns = ask({"op": "connections"})["connections"]
        assert conns[-1]["login_error"] == "refused by fault injection"
    finally:
        proc.stdin.close()
        proc.wait(10)
    assert proc.returncode == 0


def test_server_process_fixture_round_trips_values(tds_server_process):
    import typecases
    srv = tds_server_process
    srv.execute(typecases.create_table_sql("types") + typecases.insert_sql("types"))
    assert srv.rows("types") == typecases.expected_rows()
    with pytds.connect(srv.host, port=srv.port, user=LOGIN_USER, password=LOGIN_PASSWORD, autocommit=True,
                       login_timeout=5) as conn, conn.cursor() as cur:
        cur.execute("SELECT COUNT_BIG(*) FROM types")
        assert cur.fetchall() == [(3,)]
    srv.set_faults(errors=[{"pattern": "boom", "number": 50001, "message": "injected"}])
    with pytds.connect(srv.host, port=srv.port, user=LOGIN_USER, password=LOGIN_PASSWORD, autocommit=True,
                       login_timeout=5) as conn, conn.cursor() as cur:
        with pytest.raises(pytds.Error) as info:
            cur.execute("SELECT 'boom'")
        assert info.value.number == 50001
    with pytest.raises(SqlError) as err:
        srv.execute("SELECT * FROM missing")
    assert err.value.number == 208
    assert srv.connections()[-1]["logged_in"]
