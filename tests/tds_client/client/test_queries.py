"""SQL batches and RPC calls with their results."""
from tdsclient_e2e import conn_string, drive


def run(server, *steps):
    report = drive(conn_string(server), steps)
    assert report["connect"].get("ok"), report["connect"]
    return report["steps"]


def test_batches_and_result_sets(tds_server):
    tds_server.execute("CREATE TABLE dbo.q (id int NOT NULL, name nvarchar(20) NULL, flag bit NULL)")
    tds_server.execute("INSERT INTO dbo.q VALUES (1, N'a', 1), (2, NULL, 0), (3, N'ü€𝄞', NULL)")
    steps = run(
        tds_server,
        {"op": "query", "sql": "SELECT id, name, flag FROM dbo.q ORDER BY id; SELECT COUNT_BIG(*) AS row_count FROM dbo.q"},
        {"op": "query", "sql": "CREATE TABLE dbo.empty (a int)"},
        {"op": "query", "sql": "SELECT * FROM dbo.empty"},
    )
    assert steps[0]["results"] == [
        {"index": 0, "columns": ["id", "name", "flag"], "rows": [[1, "a", True], [2, None, False], [3, "ü€𝄞", None]]},
        {"index": 1, "columns": ["row_count"], "rows": [[3]]},
    ]
    assert steps[1]["results"] == []  # only DONE: the first item is the end
    assert steps[2]["results"] == [{"index": 0, "columns": ["a"], "rows": []}]


def test_rpc_parameters_and_row_counts(tds_server):
    tds_server.execute("CREATE TABLE dbo.r (id bigint NOT NULL, name nvarchar(50) NULL)")
    steps = run(
        tds_server,
        {"op": "execute", "sql": "INSERT INTO dbo.r VALUES (@P1, @P2)",
         "params": [{"type": "i64", "value": 7}, {"type": "str", "value": "it's"}]},
        {"op": "execute", "sql": "INSERT INTO dbo.r VALUES (8, NULL); INSERT INTO dbo.r VALUES (9, N'x')"},
        {"op": "execute", "sql": "UPDATE dbo.r SET name = @P1 WHERE id > @P2",
         "params": [{"type": "str", "value": "z"}, {"type": "i32", "value": 7}]},
    )
    assert [s.get("error") for s in steps] == [None, None, None]
    assert sum(steps[0]["row_counts"]) == 1
    assert sum(steps[1]["row_counts"]) == 2
    assert sum(steps[2]["row_counts"]) == 2
    assert sorted(tds_server.rows("r")) == [(7, "it's"), (8, "z"), (9, "z")]
    rpc = [r for r in tds_server.requests if r.kind == "rpc"]
    assert rpc[0].proc == "sp_executesql"
    assert rpc[0].params == [("stmt", "INSERT INTO dbo.r VALUES (@P1, @P2)"), ("params", "@P1 bigint,@P2 nvarchar(4000)"),
                             ("@P1", 7), ("@P2", "it's")]
    assert rpc[1].params == [("stmt", "INSERT INTO dbo.r VALUES (8, NULL); INSERT INTO dbo.r VALUES (9, N'x')"),
                             ("params", "")]


def test_server_errors_end_the_reply_with_the_first_error(tds_server):
    steps = run(
        tds_server,
        {"op": "query", "sql": "SELECT * FROM dbo.missing"},
        {"op": "execute", "sql": "SELECT * FROM dbo.missing"},
        {"op": "query", "sql": "SELECT 2 AS two"},  # the connection stays usable
    )
    for s in steps[:2]:
        assert s["error"]["category"] == "server"
        assert s["error"]["number"] == 208
    assert steps[2]["results"][0]["rows"] == [[2]]
