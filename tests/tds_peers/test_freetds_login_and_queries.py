"""FreeTDS tsql and bsqldb against the test server: login, DDL, queries, errors."""

from peers import bsqldb, freetds_env, tsql


def test_tsql_login_create_insert_select(tds_server, tmp_path):
    env = freetds_env(tmp_path, tds_server)
    out = tsql(env, "CREATE TABLE [dbo].[people] (\n    [id] int NOT NULL,\n    [name] nvarchar(20) NULL\n);\ngo\n"
                    "INSERT INTO dbo.people (id, name) VALUES (1, N'Zoë'), (2, NULL)\ngo\n"
                    "SELECT id, name FROM dbo.people ORDER BY id DESC\ngo\n")
    assert out.returncode == 0, out.stderr
    assert tds_server.rows("people") == [(1, "Zoë"), (2, None)]
    lines = [line for line in out.stdout.splitlines() if line.strip()]
    assert "2\tNULL" in lines and "1\tZoë" in lines
    assert lines.index("2\tNULL") < lines.index("1\tZoë")
    conn = tds_server.connections[-1]
    assert conn.logged_in and conn.auth == "sql" and conn.user == "sa" and conn.tds_version == 0x74000004


def test_tsql_wrong_password_is_refused(tds_server, tmp_path):
    out = tsql(freetds_env(tmp_path, tds_server), "SELECT 1", password="wrong")
    assert "Login failed for user 'sa'" in out.stdout + out.stderr
    assert tds_server.connections[-1].logged_in is False


def test_tsql_reports_server_errors_and_keeps_going(tds_server, tmp_path):
    env = freetds_env(tmp_path, tds_server)
    tds_server.execute("CREATE TABLE t (a int)")
    out = tsql(env, "SELECT * FROM missing_table\ngo\nCREATE TABLE t (a int)\ngo\nTHIS IS NOT SQL\ngo\nSELECT 42 AS x\ngo\n")
    text = out.stdout + out.stderr
    assert "Msg 208" in text and "Invalid object name 'missing_table'." in text
    assert "Msg 2714" in text and "There is already an object named 't' in the database." in text
    assert "Msg 102" in text or "Msg 156" in text
    assert "42" in out.stdout.split()


def test_bsqldb_existence_query_and_row_count(tds_server, tmp_path):
    tds_server.execute("CREATE SCHEMA sales; CREATE TABLE sales.[o'brien] (a int); INSERT INTO sales.[o'brien] VALUES (1),(2),(3)")
    env = freetds_env(tmp_path, tds_server)
    exists = ("SELECT CASE WHEN EXISTS (SELECT 1 FROM sys.tables AS t INNER JOIN sys.schemas AS s ON s.schema_id = "
              "t.schema_id WHERE {}) THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END AS [exists]")
    sql = "\ngo\n".join([
        exists.format("t.name = N'o''brien' AND s.name = N'sales'"),
        exists.format("t.name = N'o''brien'"),
        exists.format("t.name = N'o''brien' AND s.name = N'dbo'"),
        "SELECT COUNT_BIG(*) AS [row_count] FROM [sales].[o'brien]",
    ])
    out = bsqldb(env, sql, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "1", "0", "3"]
