"""pytds against the test server: queries, RPC parameters, copy_to bulk load."""
import decimal

import pytds
import pytest

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER


def connect(server, **kw):
    return pytds.connect(server.host, port=server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                         database="master", autocommit=True, login_timeout=10, timeout=30, **kw)


def test_pytds_parameterised_query_goes_through_sp_executesql(tds_server):
    tds_server.execute("CREATE TABLE t (id int NOT NULL, name nvarchar(50) NULL, amount decimal(12,3) NULL)")
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.execute("INSERT INTO t (id, name, amount) VALUES (%s, %s, %s)", (7, "a'b 😀", decimal.Decimal("-12.345")))
        cur.execute("SELECT name, amount FROM t WHERE id = %s", (7,))
        assert cur.fetchall() == [("a'b 😀", decimal.Decimal("-12.345"))]
    assert tds_server.rows("t") == [(7, "a'b 😀", decimal.Decimal("-12.345"))]
    rpcs = [r for r in tds_server.requests if r.kind == "rpc"]
    assert rpcs and all(r.proc == "sp_executesql" for r in rpcs)


def test_pytds_copy_to_bulk_load(tds_server):
    tds_server.execute("CREATE TABLE dbo.b (id bigint NOT NULL, v varchar(10) NULL, d date NULL)")
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.copy_to(data=[("1", "x", "2024-02-29"), ("-9223372036854775808", None, None)], table_or_view="b")
    import datetime
    assert tds_server.rows("b") == [(1, "x", datetime.date(2024, 2, 29)), (-2**63, None, None)]
    load = tds_server.bulk_loads[-1]
    assert load.rows == 2 and load.error is None and load.table == "dbo.b"


def test_pytds_server_error_carries_number_and_text(tds_server):
    with connect(tds_server) as conn, conn.cursor() as cur:
        with pytest.raises(pytds.ProgrammingError) as info:
            cur.execute("SELECT * FROM nowhere")
        assert info.value.number == 208
        assert "Invalid object name 'nowhere'." in str(info.value)
        cur.execute("SELECT 1 AS one")
        assert cur.fetchall() == [(1,)]


def test_pytds_multiple_result_sets_use_and_print(tds_server):
    tds_server.execute("CREATE TABLE a (x int); INSERT INTO a VALUES (1), (2)", database="other")
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.execute("USE other; SELECT x FROM a ORDER BY x; PRINT 'between'; SELECT COUNT(*) AS n, DB_NAME() AS db FROM a")
        assert cur.fetchall() == [(1,), (2,)]
        assert cur.nextset()
        assert cur.fetchall() == [(2, "other")]
        assert any("between" in str(m) for m in cur.messages)
        cur.execute("SELECT DB_NAME()")
        assert cur.fetchall() == [("other",)]
    assert tds_server.connections[-1].database == "master"  # login database; USE changed the session's


def test_pytds_group_by_and_aggregates(tds_server):
    tds_server.execute("CREATE TABLE g (k nvarchar(5), v int); "
                       "INSERT INTO g VALUES (N'b', 1), (N'a', 2), (N'b', 3), (N'a', NULL), (NULL, 5)")
    with connect(tds_server) as conn, conn.cursor() as cur:
        cur.execute("SELECT k, COUNT(*) AS n, COUNT(v) AS nv, SUM(v) AS s, MAX(v) AS m FROM g GROUP BY k ORDER BY k")
        assert cur.fetchall() == [(None, 1, 1, 5, 5), ("a", 2, 1, 2, 2), ("b", 2, 2, 4, 3)]
        cur.execute("SELECT COUNT_BIG(*) AS [row_count] FROM g WHERE v > 1")
        assert cur.fetchall() == [(3,)]


@pytest.mark.parametrize("nbcrow", [False, True])
def test_rows_with_nulls_as_row_or_nbcrow(tds_server_factory, nbcrow):
    import typecases
    from peers import tedious
    server = tds_server_factory(nbcrow=nbcrow)
    cases = [c for c in typecases.CASES if c[0] in ("c_int", "c_nvarchar_max", "c_dec38", "c_dt2_7", "c_guid",
                                                     "c_varbinary", "c_bit")]
    server.execute(typecases.create_table_sql("n", cases) + typecases.insert_sql("n", cases)
                   + "; INSERT INTO n (c_int) VALUES (7)")
    with connect(server) as conn, conn.cursor() as cur:
        cur.execute("SELECT c_int, c_bit, c_guid FROM n")
        assert cur.fetchall()[2:] == [(None, None, None), (7, None, None)]
    res = tedious(server, [{"sql": "SELECT c_int, c_varbinary, c_dec38 FROM n", "batch": True}])
    assert res["steps"][0]["rows"][2:] == [[None, None, None], [7, None, None]]
    assert res["steps"][0]["rows"][1][1] == {"$buf": "ff" * 8}
