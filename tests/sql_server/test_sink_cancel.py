"""The write's one cancellation entry, and what a failed write leaves: a cancel (from the stream's own
thread or from another one) ends the write at the phase it is in, the load mode's cleanup runs, and the
bulk load is ended as MS-TDS 2.2.1.7 says (IGNORE|EOM for an unfinished message, ATTENTION for a reply in
flight); a created table that may hold committed rows and cannot be dropped is a partial write."""
import pytest

from sinke2e import CREATE_TARGET, conn_string, run_loads
from tds_server.faults import ErrorRule
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

OLD = [(100000, "old", 1.0, True)]
BIG = {"batches": 10, "rows": 20000}


def load(server, mode, stream, conn_extra="command timeout=30;connect timeout=5", **extra):
    return {"conn": conn_string(server, conn_extra), "output_name": "out", "table": "t", "schema": "dbo",
            "load_mode": mode, "validation": "require", "backend": extra.pop("backend", "direct_raw"),
            "stream": stream, **extra}


def prepare(server, mode):
    if mode in ("append_existing", "replace"):
        server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
        server.execute("INSERT INTO [dbo].[t] VALUES (100000, N'old', 1.0, 1)")


def tables(server):
    return server.call(lambda: sorted(key[1] for key in server.server.database().tables))


@pytest.mark.parametrize("mode", ["append_existing", "create_and_load", "replace"])
@pytest.mark.parametrize("backend", ["token", "direct_raw"])
def test_cancel_mid_load_ends_the_bulk_load_with_ignore_and_cleans_up(tds_server, mode, backend):
    prepare(tds_server, mode)
    result = run_loads(load(tds_server, mode, {**BIG, "cancel_at": 4}, backend=backend), timeout=60)[0]
    err = result["error"]
    # batch 4 arrives after the cancel: sending it fails at the connection's check, and the write says
    # it was cancelled, with that failure as its cause
    assert err["phase"] == "write_batch", err
    assert err["message"] == "MSSQL write error for output `out` during write batch: the write was cancelled", err
    assert err["cause"][:2] == ["write phase packet_write failed", "varnix operation failed"], err
    report = err["context"]["report"]
    assert report["cleanup"] == ("not_applicable" if mode == "append_existing" else "succeeded"), report
    # an append that wrote batches reports a possible partial write whatever the server kept
    assert report["partial_write_possible"] is (mode == "append_existing")
    assert result["stream_cancelled"] is True
    conns = tds_server.connections
    assert len(conns) == 1 and conns[0].attentions == 0 and conns[0].protocol_errors == [], conns
    assert [p for p in conns[0].packets if p[0] == 0x07 and p[1] == 0x03], "no IGNORE|EOM packet"
    assert tds_server.bulk_loads[-1].ignored and tds_server.bulk_loads[-1].rows == 0
    if mode == "create_and_load":
        assert "t" not in tables(tds_server)
    else:
        assert tds_server.rows("t") == OLD
        assert [n for n in tables(tds_server) if "__qv_" in n] == []


def test_cancel_while_the_reply_is_awaited_interrupts_it_with_attention(tds_server):
    """A cancel from another thread while finalize waits for the server's reply: the request was sent
    completely, so ATTENTION ends it; the created table is dropped on the same connection."""
    tds_server.faults.stall_bulk_reply = 20.0
    result = run_loads(load(tds_server, "create_and_load", {"batches": 2, "rows": 10}, cancel_after_ms=1000),
                       timeout=60)[0]
    err = result["error"]
    assert err["phase"] == "finalize", err
    assert err["message"] == "MSSQL write error for output `out` during finalize: the write was cancelled", err
    assert result["elapsed_ms"] < 15000, result  # not the stall, not the command timeout
    assert err["context"]["report"]["cleanup"] == "succeeded"
    conns = tds_server.connections
    assert len(conns) == 1 and conns[0].attentions == 1 and conns[0].protocol_errors == [], conns
    assert "t" not in tables(tds_server)


@pytest.mark.parametrize("drop_fails, phase_fault, partial", [
    # the load committed, then validation failed: a table with rows stays when the DROP fails
    (True, {"errors": [ErrorRule("COUNT_BIG", 50003, "no count")]}, True),
    (False, {"errors": [ErrorRule("COUNT_BIG", 50003, "no count")]}, False),
    # the load never committed: whatever stays holds no row
    (True, {"close_bulk_after_packets": 3}, False),
])
def test_created_table_that_may_hold_rows_and_stays_is_a_partial_write(tds_server, drop_fails, phase_fault, partial):
    for key, value in phase_fault.items():
        setattr(tds_server.faults, key, value)
    if drop_fails:
        tds_server.faults.errors = tds_server.faults.errors + [ErrorRule("DROP TABLE", 50004, "no drop")]
    result = run_loads(load(tds_server, "create_and_load", BIG if "close_bulk_after_packets" in phase_fault
                            else {"batches": 2, "rows": 10}), timeout=60)[0]
    report = result["error"]["context"]["report"]
    assert report["cleanup"] == ("failed" if drop_fails else "succeeded"), report
    assert report["partial_write_possible"] is partial, report
    assert ("t" in tables(tds_server)) == drop_fails
