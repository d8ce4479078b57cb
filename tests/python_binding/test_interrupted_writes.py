"""An interrupted write never hides what it did. Real SIGINTs go to a child process writing to the test
server (a separate process, so that it can be stopped with SIGSTOP):
- Ctrl-C while the server holds the reply to CREATE TABLE (the statement ran): the write ends with
  ATTENTION, learns from the reply that the table was made, and its load mode's cleanup drops it;
- a second Ctrl-C while the cleanup waits on a stopped server ends the call at once, and the failed
  write's report says which table may remain;
- an append that had committed before the interrupt was seen is named in the KeyboardInterrupt's notes.
Each child must exit 0, in bounded time, with nothing on stderr."""
import pathlib
import time

import pytest

from signal_children import (BOUND, ROWS, connection_string, query, started_children, table_names,  # noqa: F401
                             wait_for_bulk_load, wait_for_request, wait_until)
from tds_server.fixtures import tds_server_process  # noqa: F401

CHILD = pathlib.Path(__file__).with_name("interrupted_write_child.py")
HOLD = 60.0  # seconds the server holds a reply: far longer than any bound here
TIMES = {}  # signal-to-exception times, printed at the end of the module (pytest -s)


@pytest.fixture
def server(tds_server_process):
    return tds_server_process


@pytest.fixture
def children():
    with started_children(CHILD) as start:
        yield start


def teardown_module():
    for name, seconds in sorted(TIMES.items()):
        print(f"signal to KeyboardInterrupt, {name}: {seconds:.3f} s")


def interrupted(child, name, bound=BOUND):
    """The ended line of a call that raised KeyboardInterrupt within the bound of the last signal."""
    ended = child.expect("ended")
    assert ended["raised"] == {"type": "KeyboardInterrupt"}, ended
    took = ended["at"] - child.sent[-1]
    TIMES[name] = took
    assert took < bound, took
    return ended


@pytest.mark.parametrize("load_mode", ["create_and_load", "replace"])
def test_ctrl_c_while_create_table_runs_drops_the_table_it_made(server, children, load_mode):
    if load_mode == "replace":
        server.execute("CREATE TABLE dbo.t (id bigint NOT NULL)")
        server.execute("INSERT INTO dbo.t VALUES (7)")
    server.set_faults(hold_reply_pattern="^CREATE TABLE", hold_reply_seconds=HOLD)
    child = children("write", connection=connection_string(server), rows=1000, load_mode=load_mode)
    child.expect("calling")
    wait_for_request(server, "CREATE TABLE")
    # the statement ran: the table is there while its reply is held
    staging = "t" if load_mode == "create_and_load" else "t__qv_replace_0"
    assert staging in table_names(server)
    server.set_faults(hold_reply_pattern=None)
    child.interrupt()
    error = interrupted(child, f"during CREATE TABLE ({load_mode})")["context"]
    assert error["type"] == "QuorvelError" and error["phase"] == "prepare_target_lifecycle", error
    assert error["context"]["report"]["cleanup"] == "succeeded", error
    assert child.expect("after")["rows"] == {"kind": "exact", "value": 1}
    child.ended_cleanly()
    # the target as the load mode's cleanup leaves it: no table, or the old one and no staging table
    if load_mode == "create_and_load":
        assert table_names(server) == ["after"]
    else:
        assert table_names(server) == ["after", "t"]
        assert query(server, "SELECT id FROM dbo.t") == [(7,)]
    assert [c["attentions"] for c in server.connections() if c["attentions"]] == [1]


def interrupted_twice(child, server, name):
    """Two Ctrl-Cs with the server stopped: after the first the call waits on it, the second ends that.
    The stopped write's error: each Ctrl-C raised a KeyboardInterrupt, the second is raised, the first
    its __context__, and the error the __context__ of that."""
    server.pause()
    try:
        child.interrupt()
        time.sleep(1.0)
        assert child.lines.empty()
        child.interrupt()
        ended = interrupted(child, name)
    finally:
        server.resume()
    assert [e["type"] for e in ended["chain"]] == ["KeyboardInterrupt", "KeyboardInterrupt", "QuorvelError"], ended
    return ended["chain"][2]


def test_a_second_ctrl_c_ends_a_cleanup_waiting_on_a_stopped_server(server, children):
    child = children("write", connection=connection_string(server, ";command timeout=120"), rows=ROWS,
                     load_mode="create_and_load", after=False)
    child.expect("calling")
    wait_for_bulk_load(server, "dbo.t")
    error = interrupted_twice(child, server, "second Ctrl-C, stopped server")
    assert error["type"] == "QuorvelError" and error["kind"] == "mssql_write_phase", error
    report = error["context"]
    assert report["report"]["cleanup"] == "failed", error
    assert "[dbo].[t] may remain" in report["cleanup_error"], report
    assert "cleanup failed: " in error["message"] and "[dbo].[t] may remain" in error["message"], error
    child.ended_cleanly()
    # the connection was closed mid-load: the server rolled the load back, the created table stays
    wait_until(lambda: all(c["closed"] for c in server.connections()), server.connections(), timeout=10)
    assert table_names(server) == ["t"]
    assert query(server, "SELECT count(*) FROM dbo.t") == [(0,)]


def test_a_second_ctrl_c_during_create_table_on_a_stopped_server_names_the_table(server, children):
    """The first Ctrl-C sends ATTENTION, whose acknowledgement a stopped server never sends: whether
    CREATE TABLE ran is unknown. The second ends the wait; the table it may have made is named."""
    server.set_faults(hold_reply_pattern="^CREATE TABLE", hold_reply_seconds=HOLD)
    child = children("write", connection=connection_string(server, ";command timeout=120"), rows=1000,
                     load_mode="create_and_load", after=False)
    child.expect("calling")
    wait_for_request(server, "CREATE TABLE")
    error = interrupted_twice(child, server, "second Ctrl-C during CREATE TABLE, stopped server")
    assert error["type"] == "QuorvelError" and error["phase"] == "prepare_target_lifecycle", error
    assert error["context"]["report"]["cleanup"] == "failed", error
    assert "[dbo].[t] may remain: " in error["context"]["cleanup_error"], error
    child.ended_cleanly()
    assert table_names(server) == ["t"]  # it had run: it stays, as the report says it may


def test_an_append_committed_before_the_interrupt_is_named_in_its_notes(server, children):
    server.execute("CREATE TABLE dbo.a (id bigint NOT NULL)")
    server.set_faults(hold_reply_pattern="^CREATE TABLE", hold_reply_seconds=HOLD)
    child = children("write_all", connection=connection_string(server), rows=1234)
    child.expect("calling")
    wait_for_request(server, "CREATE TABLE")
    server.set_faults(hold_reply_pattern=None)
    child.interrupt()
    ended = interrupted(child, "write_all, second output's CREATE TABLE")
    assert ended["notes"] == ["output 'a' was committed before the interrupt: 1234 rows written to dbo.a"], ended
    error = ended["context"]
    assert [o["kind"] for o in error["context"]["outputs"]] == ["succeeded", "failure"], error
    assert child.expect("after")["rows"] == {"kind": "exact", "value": 1}
    child.ended_cleanly()
    assert query(server, "SELECT count(*) FROM dbo.a") == [(1234,)]
    assert table_names(server) == ["a", "after"]  # the second output's table was dropped


@pytest.mark.parametrize("validation", ["validate_if_possible", "require"])
def test_an_append_that_committed_before_the_interrupt_was_seen_says_so(server, children, validation):
    """The load finished (its rows are committed); the interrupt comes while the row count after it is
    awaited. When validation is only wanted if possible, the count is given up and the write succeeded:
    no failed write lies behind the interrupt. When it is required, the write failed in validation.
    Either way the interrupt's note names the rows that landed."""
    server.execute("CREATE TABLE dbo.t (id bigint NOT NULL)")
    # the count before the load is answered; the one after it is held
    server.set_faults(hold_reply_pattern="COUNT_BIG", hold_reply_seconds=HOLD, hold_reply_after=1)
    child = children("write", connection=connection_string(server), rows=321, load_mode="append_existing",
                     validation=validation)
    child.expect("calling")
    wait_for_request(server, "COUNT_BIG", count=2)
    server.set_faults(hold_reply_pattern=None)
    child.interrupt()
    ended = interrupted(child, f"append during its validation count ({validation})")
    assert ended["notes"] == ["output 't' was committed before the interrupt: 321 rows written to dbo.t"], ended
    if validation == "require":
        error = ended["context"]
        assert error["phase"] == "validation" and error["context"]["report"]["partial_write_possible"], error
    else:
        assert ended["context"] is None, ended
    assert child.expect("after")["rows"] == {"kind": "exact", "value": 1}
    child.ended_cleanly()
    assert query(server, "SELECT count(*) FROM dbo.t") == [(321,)]


def test_a_write_all_whose_append_committed_before_its_stopped_validation_names_it(server, children):
    """As above, inside write_all: the append's load finished and its required count after the load is
    stopped. The output failed in validation, the next one is skipped, and the note names the rows."""
    server.execute("CREATE TABLE dbo.a (id bigint NOT NULL)")
    server.set_faults(hold_reply_pattern="COUNT_BIG", hold_reply_seconds=HOLD, hold_reply_after=1)
    child = children("write_all", connection=connection_string(server), rows=321, validation="require")
    child.expect("calling")
    wait_for_request(server, "COUNT_BIG", count=2)
    server.set_faults(hold_reply_pattern=None)
    child.interrupt()
    ended = interrupted(child, "write_all, append during its validation count")
    assert ended["notes"] == ["output 'a' was committed before the interrupt: 321 rows written to dbo.a"], ended
    outputs = ended["context"]["context"]["outputs"]
    assert [o["kind"] for o in outputs] == ["failure", "skipped"], ended
    assert outputs[0]["failure"]["context"]["phase"] == "validation", outputs[0]
    assert child.expect("after")["rows"] == {"kind": "exact", "value": 1}
    child.ended_cleanly()
    assert query(server, "SELECT count(*) FROM dbo.a") == [(321,)]
