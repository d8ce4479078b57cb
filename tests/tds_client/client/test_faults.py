"""Every injected fault ends in the specified error: never a hang, a crash or a silent success."""
import pytest

from tds_server.faults import ErrorRule
from tdsclient_e2e import conn_string, drive

QUERY = {"op": "query", "sql": "SELECT 5 AS five"}


@pytest.mark.parametrize("fault, value, tls, category, text", [
    ("refuse_login", True, False, "server", "18456"),
    ("close_after_prelogin", True, False, "io", None),
    ("close_during_tls", True, True, "tls", None),
    ("close_after_login7", True, False, "io", None),
    ("stall_prelogin", 5.0, False, "io", "timed out"),
    ("stall_login", 5.0, False, "io", "timed out"),
    ("announce_packet_size", 100, False, "protocol", "outside 512..32767"),
    ("announce_packet_size", 40000, False, "protocol", "outside 512..32767"),
])
def test_connect_faults(tds_server_factory, tds_pki, fault, value, tls, category, text):
    options = {"encryption": "required", "tls_cert": str(tds_pki.server_cert), "tls_key": str(tds_pki.server_key)}
    server = tds_server_factory(**(options if tls else {}))
    setattr(server.faults, fault, value)
    extra = "encrypt=true;trustservercertificate=true" if tls else ""
    report = drive(conn_string(server, extra=extra), [QUERY], connect_timeout_ms=1000, timeout=30)
    err = report["connect"].get("error")
    assert err is not None, report
    assert err["category"] == category, err
    if text == "18456":
        assert err["number"] == 18456
    elif text:
        assert text in err["display"], err


@pytest.mark.parametrize("setup, category, text", [
    ({"errors": [ErrorRule("SELECT 5", 50001, "boom")]}, "server", "'boom'"),
    ({"close_before_reply": "SELECT 5"}, "io", None),
    ({"malformed_reply": "SELECT 5", "malformed_kind": "unknown_token"}, "protocol", "invalid token type"),
    ({"malformed_reply": "SELECT 5", "malformed_kind": "truncated_colmetadata"}, "io", "No more packets in the wire"),
    ({"malformed_reply": "SELECT 5", "malformed_kind": "bad_done_length"}, "io", "No more packets in the wire"),
    ({"stall_pattern": "SELECT 5", "stall_seconds": 5.0}, "io", "timed out"),
])
def test_request_faults(tds_server, setup, category, text):
    for key, value in setup.items():
        setattr(tds_server.faults, key, value)
    after = {"op": "query", "sql": "SELECT 6 AS six"}
    report = drive(conn_string(tds_server), [QUERY, after], io_timeout_ms=1000, timeout=30)
    assert report["connect"].get("ok"), report
    err = report["steps"][0].get("error")
    assert err is not None, report["steps"][0]
    assert err["category"] == category, err
    if text:
        assert text in err["display"], err
    if category != "io" or "wire" in (text or ""):
        # the rest of a bad reply is drained: the connection still answers
        assert report["steps"][1].get("results", [{}])[0].get("rows") == [[6]], report["steps"][1]


def test_replies_cut_into_small_packets(tds_server):
    tds_server.faults.reply_packet_size = 512
    tds_server.execute("CREATE TABLE dbo.big (s nvarchar(max) NULL)")
    tds_server.execute("INSERT INTO dbo.big VALUES (N'" + "ab€" * 3000 + "')")
    report = drive(conn_string(tds_server), [{"op": "query", "sql": "SELECT s FROM dbo.big"}])
    assert report["steps"][0]["results"][0]["rows"] == [["ab€" * 3000]]


# MS-TDS 2.2.1.7: ATTENTION interrupts a request sent completely; a BulkLoad message not sent completely
# is ended by a packet with status IGNORE|EOM, answered by a DONE without acknowledgement; an idle
# connection needs neither.
@pytest.mark.parametrize("interrupted", ["stalled reply", "unread reply", "idle connection", "unfinished bulk load"])
def test_cancel_interrupts_and_the_connection_serves_again(tds_server, interrupted):
    tds_server.execute("CREATE TABLE dbo.c (a int NULL, b nvarchar(100) NULL)")
    tds_server.execute("INSERT INTO dbo.c VALUES (1, N'x')")
    tds_server.execute("CREATE TABLE dbo.c2 (z nvarchar(100) NULL)")
    tds_server.execute("INSERT INTO dbo.c2 VALUES " + ", ".join(f"(N'{'z' * 90}{i}')" for i in range(400)))
    if interrupted == "stalled reply":
        tds_server.faults.stall_pattern, tds_server.faults.stall_seconds = "SELECT 5", 30.0
        first = QUERY
    elif interrupted == "unread reply":  # three items read of a reply of many packets
        first = {"op": "query", "sql": "SELECT a, z FROM dbo.c CROSS JOIN dbo.c2", "max_items": 3}
    elif interrupted == "idle connection":
        first = {"op": "query", "sql": "SELECT a, b FROM dbo.c"}
    else:
        first = {"op": "bulk", "table": "dbo.c", "mode": "direct", "abandon": True,
                 "rows": [[i, "y" * 90] for i in range(3000)]}
    report = drive(conn_string(tds_server), [first, {"op": "cancel"}, {"op": "query", "sql": "SELECT COUNT_BIG(*) AS n FROM dbo.c"}],
                   io_timeout_ms=1000, timeout=30)
    assert ("error" in report["steps"][0]) == (interrupted == "stalled reply"), report["steps"][0]
    assert report["steps"][1] == {"ok": True}, report["steps"]
    assert report["steps"][2]["results"][0]["rows"] == [[1]], report["steps"]
    conn = tds_server.connections[-1]
    assert conn.protocol_errors == []
    ignore_packets = [p for p in conn.packets if p[0] == 0x07 and p[1] == 0x03]  # BulkLoad, IGNORE|EOM
    if interrupted in ("stalled reply", "unread reply"):
        assert (conn.attentions, ignore_packets) == (1, [])
    elif interrupted == "idle connection":
        assert (conn.attentions, ignore_packets) == (0, [])
    else:
        assert conn.attentions == 0 and len(ignore_packets) == 1, conn.packets[-3:]
        assert tds_server.bulk_loads[-1].ignored
    assert tds_server.rows("c") == [(1, "x")]
