"""A CREATE TABLE whose reply does not come whole may have run. A stop while its reply is awaited ends
the request with ATTENTION, and the reply read up to the acknowledgement says whether the table was
made: a statement's DONE without the error bit before the acknowledgement means it ran (MS-TDS 2.2.1.7,
2.2.7.6). A table that was made is dropped as any created table is; where the outcome cannot be known
(the connection is lost, the server does not answer), nothing is dropped, since the table may be
another load's, and the failed cleanup names it. A second stop (an abort) ends a cleanup that waits
on a stalled server at once, and every failed cleanup names what may remain."""
import time

import pytest

from sinke2e import CREATE_TARGET, conn_string, run_loads
from tds_server.faults import ErrorRule
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

OLD = [(100000, "old", 1.0, True)]


def load(server, mode, stream=None, conn_extra="command timeout=30;connect timeout=5", **extra):
    return {"conn": conn_string(server, conn_extra), "output_name": "out", "table": "t", "schema": "dbo",
            "load_mode": mode, "validation": "require", "backend": "direct_raw",
            "stream": stream or {"batches": 2, "rows": 10}, **extra}


def prepare(server, mode):
    if mode == "replace":
        server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
        server.execute("INSERT INTO [dbo].[t] VALUES (100000, N'old', 1.0, 1)")


def tables(server):
    return server.call(lambda: sorted(key[1] for key in server.server.database().tables))


def statements(server):
    return [r.text for r in server.requests if r.kind in ("batch", "rpc")]


def assert_target_as_before(server, mode):
    if mode == "replace":
        assert tables(server) == ["t"]
        assert server.rows("t") == OLD
    else:
        assert tables(server) == []


# How the CREATE TABLE's reply is kept from the client, and what the cleanup then knows:
# - held: the statement ran, its reply waits; a stop's ATTENTION brings the reply (a DONE without
#   error), then the acknowledgement: the table exists and is dropped on the same connection;
# - stalled: the statement waits to run; ATTENTION ends it unrun (a DONE with the error bit, then the
#   acknowledgement): nothing to drop, no DROP sent;
# - closed: the statement ran, the connection ends without a reply;
# - unanswered: the statement ran, its reply waits longer than the command timeout (no stop).
# In the last two nothing says whether it ran: no DROP on any connection, and the table it made stays,
# named in the failed cleanup.
STOP = {"cancel_after_ms": 700, "conn_extra": "command timeout=30;connect timeout=5"}
NO_STOP = {"conn_extra": "command timeout=2;connect timeout=5"}
FAULTS = {
    "held": ({"hold_reply_pattern": "^CREATE TABLE", "hold_reply_seconds": 30.0}, STOP, "succeeded"),
    "stalled": ({"stall_pattern": "^CREATE TABLE", "stall_seconds": 30.0}, STOP, "not_attempted"),
    "closed": ({"close_before_reply": "^CREATE TABLE"}, STOP, "failed"),
    "unanswered": ({"hold_reply_pattern": "^CREATE TABLE", "hold_reply_seconds": 30.0}, NO_STOP, "failed"),
}


@pytest.mark.parametrize("mode", ["create_and_load", "replace"])
@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_a_create_table_cut_short_is_cleaned_up_as_its_outcome_says(tds_server, mode, fault):
    prepare(tds_server, mode)
    faults, how, cleanup = FAULTS[fault]
    for key, value in faults.items():
        setattr(tds_server.faults, key, value)
    result = run_loads(load(tds_server, mode, **how), timeout=60)[0]
    err = result["error"]
    assert err["phase"] == "prepare_target_lifecycle", err
    assert result["elapsed_ms"] < 10000, result  # neither the hold nor a long command timeout
    report = err["context"]["report"]
    assert report["cleanup"] == cleanup, err
    assert report["partial_write_possible"] is False, err
    conns = tds_server.connections
    assert len(conns) == 1 and conns[0].protocol_errors == [], conns  # never a fresh one
    drops = [s for s in statements(tds_server) if "DROP TABLE" in s]
    made = "[dbo].[t]" if mode == "create_and_load" else "[dbo].[t__qv_replace_0]"
    if fault == "held":
        assert conns[0].attentions == 1
        assert len(drops) == 1 and drops[0].endswith(f"DROP TABLE {made}") and "IF OBJECT_ID" not in drops[0], drops
        assert_target_as_before(tds_server, mode)
    elif fault == "stalled":
        assert conns[0].attentions == 1
        assert drops == []
        assert_target_as_before(tds_server, mode)
    else:
        assert drops == []
        assert err["message"].count("; cleanup failed: ") == 1, err
        for text in (err["message"], err["context"]["cleanup_error"]):
            assert f"{made} may remain: {mode} cleanup could not tell whether its CREATE TABLE ran" in text, err
        assert report["phase_timings"][-1]["phase_name"] == "cleanup", report
        assert report["phase_timings"][-1]["status"]["kind"] == "failed", report
        # the statement had run: its table is there, as reported
        assert made.strip("[]").split("].[")[1] in tables(tds_server)


def test_an_abort_ends_a_cleanup_waiting_on_a_stalled_drop_and_names_the_table_that_may_remain(tds_server):
    """The write fails mid-stream; its cleanup's DROP meets a server that does not answer (30 s, the
    command timeout): the abort a second later ends the wait and closes the connection."""
    tds_server.faults.stall_pattern = "DROP TABLE"
    tds_server.faults.stall_seconds = 30.0
    result = run_loads(load(tds_server, "create_and_load", {"batches": 5, "rows": 10, "fail_after": 2},
                            abort_after_ms=1500), timeout=60)[0]
    err = result["error"]
    assert result["elapsed_ms"] < 10000, result
    report = err["context"]["report"]
    assert report["cleanup"] == "failed", err
    assert "; cleanup failed: " in err["message"] and "[dbo].[t] may remain" in err["message"], err
    assert "[dbo].[t] may remain" in err["context"]["cleanup_error"], err
    assert "stopped before it finished" in err["message"], err


@pytest.mark.parametrize("mode, left", [("create_and_load", "[dbo].[t]"), ("replace", "[dbo].[t__qv_replace_0]")])
@pytest.mark.parametrize("drop_fault", ["refused", "unanswered"])
def test_a_failed_cleanup_names_the_table_that_may_remain(tds_server, mode, left, drop_fault):
    """The write fails mid-stream and its DROP fails: refused by the server, or not answered within the
    command timeout (then retried once on a fresh connection, where it is not answered either)."""
    prepare(tds_server, mode)
    if drop_fault == "refused":
        tds_server.faults.errors = [ErrorRule("DROP TABLE", 50004, "no drop")]
    else:
        tds_server.faults.stall_pattern = "DROP TABLE"
        tds_server.faults.stall_seconds = 30.0
    result = run_loads(load(tds_server, mode, {"batches": 5, "rows": 10, "fail_after": 2},
                            conn_extra="command timeout=2;connect timeout=5"), timeout=60)[0]
    err = result["error"]
    assert err["context"]["report"]["cleanup"] == "failed", err
    assert "; cleanup failed: " in err["message"] and f"{left} may remain: " in err["message"], err
    assert f"{left} may remain: " in err["context"]["cleanup_error"], err
    assert left.strip("[]").split("].[")[1] in tables(tds_server)


def test_an_abort_of_an_append_closes_its_connection_and_leaves_no_table_named(tds_server):
    """An append has nothing to drop: an abort while its load's reply is awaited closes the connection
    (the server rolls back what it did not commit) and its cleanup stays not applicable."""
    prepare(tds_server, "replace")  # the old table, appended to
    tds_server.faults.stall_bulk_reply = 30.0
    result = run_loads(load(tds_server, "append_existing", abort_after_ms=1500), timeout=60)[0]
    err = result["error"]
    assert err["phase"] == "finalize", err
    assert result["elapsed_ms"] < 10000, result
    assert err["context"]["report"]["cleanup"] == "not_applicable", err
    assert "may remain" not in err["message"], err
    # The server sees the close on its own thread, soon after the client has returned.
    deadline = time.monotonic() + 10
    while not tds_server.connections[0].closed and time.monotonic() < deadline:
        time.sleep(0.02)
    assert tds_server.connections[0].closed


# A swap whose reply is cut short may have committed: then the staging table has the target's name and
# the staging name is free for another load's staging table. No DROP follows; the name is reported.
SWAP_CUT_SHORT = {
    "closed": ({"close_before_reply": "sp_getapplock"}, {}, "the connection was lost before its reply came"),
    "unanswered": ({"hold_reply_pattern": "sp_getapplock", "hold_reply_seconds": 30.0},
                   {"conn_extra": "command timeout=2;connect timeout=5"},
                   "the server did not answer within the command timeout"),
    "stopped": ({"hold_reply_pattern": "sp_getapplock", "hold_reply_seconds": 30.0}, {"cancel_after_ms": 1500},
                "the call was stopped before its reply was read"),
}


@pytest.mark.parametrize("fault", sorted(SWAP_CUT_SHORT))
def test_a_swap_cut_short_drops_no_staging_name(tds_server, fault):
    prepare(tds_server, "replace")
    faults, how, why = SWAP_CUT_SHORT[fault]
    for key, value in faults.items():
        setattr(tds_server.faults, key, value)
    result = run_loads(load(tds_server, "replace", **how), timeout=60)[0]
    err = result["error"]
    assert err["phase"] == "swap_target", err
    assert result["elapsed_ms"] < 10000, result
    report = err["context"]["report"]
    assert report["cleanup"] == "failed" and report["partial_write_possible"] is True, err
    text = f"[dbo].[t__qv_replace_0] may remain: replace cleanup could not tell whether the swap committed ({why})"
    assert text in err["context"]["cleanup_error"] and text in err["message"], err
    drops = [s for s in statements(tds_server) if "DROP TABLE" in s and "sp_getapplock" not in s]
    assert drops == [] and len(tds_server.connections) == 1, (drops, tds_server.connections)
    # the test server ran the swap before its reply was lost: the new rows are in the target
    assert tables(tds_server) == ["t"] and len(tds_server.rows("t")) == 20
