"""tedious (npm) against the test server: login, queries, RPC, bulk load."""
import decimal

from peers import tedious


def test_tedious_login_query_rpc_and_bulk_load(tds_server):
    tds_server.execute("CREATE TABLE dbo.t (id int NOT NULL, name nvarchar(30) NULL, amount decimal(10,2) NULL)")
    res = tedious(tds_server, [
        {"sql": "SELECT 1 AS one, N'x' AS s", "batch": True},
        {"sql": "INSERT INTO dbo.t (id, name, amount) VALUES (@id, @name, @amount)",
         "params": [{"name": "id", "type": "Int", "value": 1}, {"name": "name", "type": "NVarChar", "value": "Grüße 😀"},
                    {"name": "amount", "type": "Decimal", "value": "12.34", "options": {"precision": 10, "scale": 2}}]},
        {"bulk": {"table": "dbo.t", "options": {"keepNulls": True},
                  "columns": [{"name": "id", "type": "Int", "options": {"nullable": False}},
                              {"name": "name", "type": "NVarChar", "options": {"length": 30, "nullable": True}},
                              {"name": "amount", "type": "Decimal",
                               "options": {"precision": 10, "scale": 2, "nullable": True}}],
                  "rows": [[2, "b", "-99999999.99"], [3, None, None]]}},
        {"sql": "SELECT id, name FROM dbo.t WHERE id >= @min ORDER BY id", "params": [{"name": "min", "type": "Int", "value": 2}]},
    ])
    assert res["connected"], res
    assert [s["error"] for s in res["steps"]] == [None] * 4, res
    assert res["steps"][0]["rows"] == [[1, "x"]]
    assert res["steps"][2]["rowCount"] == 2
    assert res["steps"][3]["rows"] == [[2, "b"], [3, None]]
    assert tds_server.rows("t") == [(1, "Grüße 😀", decimal.Decimal("12.34")),
                                    (2, "b", decimal.Decimal("-99999999.99")), (3, None, None)]
    load = tds_server.bulk_loads[-1]
    assert load.done_token and load.hints  # tedious ends the data with DONE and sends hints


def test_packet_headers_are_recorded(tds_server):
    tds_server.execute("CREATE TABLE p (s nvarchar(max))")
    tedious(tds_server, [{"bulk": {"table": "dbo.p", "columns": [{"name": "s", "type": "NVarChar",
                                                                   "options": {"length": "max"}}],
                                   "rows": [["z" * 5000]]}}])
    conn = tds_server.connections[-1]
    bulk = [p for p in conn.packets if p[0] == 0x07]
    assert len(bulk) >= 3  # 10 000 bytes of text in 4096-byte packets
    assert [p[1] & 0x01 for p in bulk] == [0] * (len(bulk) - 1) + [1]
    assert all(p[2] <= conn.packet_size for p in bulk)
    assert tds_server.bulk_loads[-1].packets == len(bulk)
