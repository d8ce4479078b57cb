"""Two loads of one target race through preparation: both find the name they want free, the first
CREATE TABLE makes it, and the second is refused by the server (2714). When the second load's reply
is lost, it cannot tell that refusal from a statement that ran: its cleanup drops nothing, so the
first load's table and rows stay, and its failure names the table that may remain. A load drops only
a table whose CREATE TABLE reply it has read."""
import pytest

from sinke2e import CREATE_TARGET, conn_string, expected_rows, run_loads
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

OLD = [(100000, "old", 1.0, True)]
# The probe of the name each mode creates: both loads pass it before either creates.
GATES = {"create_and_load": r"sys\.tables.*N't' AND", "replace": r"sys\.tables.*N't__qv_replace_0'"}
# What becomes of the second CREATE TABLE of that name (it fails with 2714 on the server):
LOST = {
    "closed": {"close_before_reply": "^CREATE TABLE", "close_before_reply_after": 1},
    "unanswered": {"hold_reply_pattern": "^CREATE TABLE", "hold_reply_seconds": 30.0, "hold_reply_after": 1},
    "answered": {},
}
OFFSETS = (0, 1000)


def race_load(server, mode, offset, fail_after=None):
    stream = {"batches": 2, "rows": 10, "id_offset": offset}
    if fail_after is not None:
        stream["fail_after"] = fail_after
    return {"conn": conn_string(server, "command timeout=2;connect timeout=5"), "output_name": f"load{offset}",
            "table": "t", "schema": "dbo", "load_mode": mode, "validation": "require", "backend": "token",
            "stream": stream}


def tables(server):
    return server.call(lambda: sorted(key[1] for key in server.server.database().tables))


def cleanup_drops(server):
    """(connection, statement) of every DROP TABLE but the swap batch's own."""
    return [(r.conn, r.text) for r in server.requests
            if r.kind in ("batch", "rpc") and "DROP TABLE" in r.text and "sp_getapplock" not in r.text]


def creates(server):
    return [(r.conn, r.text.split(" (")[0].removeprefix("CREATE TABLE ")) for r in server.requests
            if r.kind in ("batch", "rpc") and r.text.startswith("CREATE TABLE")]


def start_race(server, mode, lost, fail_after=None):
    if mode == "replace":
        server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
        server.execute("INSERT INTO [dbo].[t] VALUES (100000, N'old', 1.0, 1)")
    server.faults.gate_pattern = GATES[mode]
    for key, value in LOST[lost].items():
        setattr(server.faults, key, value)
    loads = [race_load(server, mode, offset, fail_after) for offset in OFFSETS]
    results = run_loads(*loads, timeout=60)
    server.faults.__init__()  # inspect the server without faults
    assert all(c.protocol_errors == [] for c in server.connections), server.connections
    return results


# (mode, how the second CREATE's reply is lost, the table the second load names)
LOST_REPLY = [(mode, lost, made) for mode, made in [("create_and_load", "[dbo].[t]"),
                                                    ("replace", "[dbo].[t__qv_replace_0]")]
              for lost in ("closed", "unanswered")]


@pytest.mark.parametrize("mode, lost, made", LOST_REPLY)
def test_a_lost_reply_to_a_refused_create_table_drops_nothing_of_the_other_load(tds_server, mode, lost, made):
    results = start_race(tds_server, mode, lost)
    ok = [(offset, r["ok"]) for offset, r in zip(OFFSETS, results) if "ok" in r]
    failed = [r["error"] for r in results if "error" in r]
    assert len(ok) == 1 and len(failed) == 1, results
    winner, report = ok[0]
    # the first load's table and its committed rows are intact
    assert report["validation_status"]["kind"] == "passed", report
    assert tables(tds_server) == ["t"]
    assert sorted(tds_server.rows("t")) == sorted(expected_rows(2, 10, winner))
    # the second one sent no DROP, on its own connection or a fresh one, and says what may remain
    assert cleanup_drops(tds_server) == []
    assert len(tds_server.connections) == 2, tds_server.connections
    err = failed[0]
    assert err["phase"] == "prepare_target_lifecycle", err
    ctx = err["context"]
    assert ctx["report"]["cleanup"] == "failed", err
    assert ctx["report"]["partial_write_possible"] is False, err
    why = f"{made} may remain: {mode} cleanup could not tell whether its CREATE TABLE ran"
    assert why in ctx["cleanup_error"] and why in err["message"], err
    assert [(t["phase_name"], t["status"]["kind"]) for t in ctx["report"]["phase_timings"]][-2:] == \
        [("prepare_target_lifecycle", "failed"), ("cleanup", "failed")], ctx


# (mode, each load's failure phase and cleanup, tables left): with every reply delivered, both loads'
# streams fail after one batch. create_and_load: the refused load knows its CREATE did not run and has
# nothing to clean up; the other drops the table it made. replace: the refused load takes the next
# staging name; each drops its own staging table.
ANSWERED = [
    ("create_and_load", [("poll_batch_stream", "succeeded"), ("prepare_target_lifecycle", "not_attempted")], []),
    ("replace", [("poll_batch_stream", "succeeded"), ("poll_batch_stream", "succeeded")], ["t"]),
]


@pytest.mark.parametrize("mode, outcomes, left", ANSWERED)
def test_with_every_reply_read_each_load_drops_the_table_it_made_and_no_other(tds_server, mode, outcomes, left):
    results = start_race(tds_server, mode, "answered", fail_after=1)
    errors = [r["error"] for r in results]
    assert sorted((e["phase"], e["context"]["report"]["cleanup"]) for e in errors) == outcomes, errors
    for e in errors:
        if e["phase"] == "prepare_target_lifecycle":
            assert "2714" in e["message"], e
        assert e["context"]["cleanup_error"] is None, e
    # every DROP names a table whose first CREATE (the one that ran) came over the same connection
    made_by = {}
    for conn, table in creates(tds_server):
        made_by.setdefault(table, conn)
    drops = cleanup_drops(tds_server)
    assert len(drops) == sum(cleanup == "succeeded" for _, cleanup in outcomes), drops
    for conn, text in drops:
        assert made_by[text.rsplit("DROP TABLE ", 1)[1]] == conn, (made_by, drops)
    assert tables(tds_server) == left
    if mode == "replace":
        assert tds_server.rows("t") == OLD
