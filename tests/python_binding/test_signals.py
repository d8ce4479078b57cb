"""Ctrl-C stops a blocking call, as it does in DuckDB's client: a real SIGINT sent to a process in the
middle of a call raises KeyboardInterrupt soon after, the call's work is cancelled and cleaned up as
its load mode says, the stopped call's QuorvelError is the interrupt's __context__, and the same
session works right after. The bound is generous, so a loaded machine does not fail it; the fault it
guards against kept the call going for 107 s, until every row was loaded. A stopped planning is
waited for (DuckDB binds and plans without looking at its interrupt); nothing of a call runs on after
it, and every child exits cleanly and promptly."""
import pathlib
import queue
import re
import signal
import socket
import threading
import time

import pytest

from signal_children import (BOUND, ROWS, connection_string, query, started_children, table_names,  # noqa: F401
                             wait_for_bulk_load, wait_for_request, wait_until)
from tds_server.fixtures import tds_server_process  # noqa: F401

CHILD = pathlib.Path(__file__).with_name("signal_child.py")


@pytest.fixture
def server(tds_server_process):
    return tds_server_process


@pytest.fixture
def children():
    with started_children(CHILD) as start:
        yield start


def interrupted(child, raised="KeyboardInterrupt", bound=BOUND):
    """The interrupt the call raised, after checking it came within the bound; its __context__."""
    ended = child.expect("ended")
    assert ended["raised"] == {"type": raised}, ended
    took = ended["at"] - child.sent[-1]
    print(f"signal to exception: {took:.2f} s")
    assert took < bound, took
    return ended["context"]


def assert_session_still_works(child, srv):
    assert child.expect("after")["rows"] == {"kind": "exact", "value": 1}
    assert query(srv, "SELECT one FROM dbo.after") == [(1,)]
    child.exits_cleanly()
    # nothing of the stopped call is left behind, its connections included
    wait_until(lambda: all(c["closed"] for c in srv.connections()), srv.connections(), timeout=10)


# What each load mode leaves of an interrupted load: no row of it, the target as it was before; its
# cleanup; whether the report says rows may have been committed (append_existing: once rows were sent).
KEPT = {"append_existing": (["t"], [(7,)], "not_applicable", True),
        "create_and_load": ([], None, "succeeded", False),
        "replace": (["t"], [(7,)], "succeeded", False)}


@pytest.mark.parametrize("load_mode", sorted(KEPT))
def test_interrupted_write_ends_as_a_failed_write_with_its_load_modes_cleanup(server, children, load_mode):
    if load_mode != "create_and_load":
        server.execute("CREATE TABLE dbo.t (id bigint NOT NULL)")
        server.execute("INSERT INTO dbo.t VALUES (7)")
    child = children("write", connection=connection_string(server), rows=ROWS, load_mode=load_mode)
    child.expect("calling")
    wait_for_bulk_load(server, "dbo.t")
    child.interrupt()
    error = interrupted(child)
    assert error["type"] == "QuorvelError" and error["kind"] == "mssql_write_phase", error
    assert error["phase"] in ("poll_batch_stream", "write_batch"), error
    assert error["message"].endswith(" the write was cancelled"), error  # whatever the cancel made fail
    report = error["context"]["report"]
    tables, rows, cleanup, partial = KEPT[load_mode]
    assert report["cleanup"] == cleanup, error
    assert report["partial_write_possible"] is partial, error
    assert report["output_row_count"]["kind"] == "partial", report["output_row_count"]
    assert_session_still_works(child, server)
    assert table_names(server) == sorted(tables + ["after"])
    if rows is not None:
        assert query(server, "SELECT id FROM dbo.t") == rows


def test_a_users_handler_that_raises_stops_the_call_as_ctrl_c_does(server, children):
    child = children("write", connection=connection_string(server), rows=ROWS, load_mode="create_and_load",
                     handler="raise")
    child.expect("calling")
    wait_for_bulk_load(server, "dbo.t")
    child.interrupt(signal.SIGUSR1)
    error = interrupted(child, raised="Stop")
    assert error["type"] == "QuorvelError" and error["context"]["report"]["cleanup"] == "succeeded", error
    assert_session_still_works(child, server)
    assert table_names(server) == ["after"]


def test_a_users_handler_that_returns_runs_during_the_call_and_leaves_it_running(server, children):
    rows = 500_000
    child = children("write", connection=connection_string(server), rows=rows, load_mode="create_and_load",
                     handler="note")
    child.expect("calling")
    wait_for_bulk_load(server, "dbo.t")
    child.interrupt(signal.SIGUSR1)
    ended = child.expect("ended")
    assert ended["raised"] is None, ended
    # it ran while the call waited, well before the call returned (not when it returned)
    assert len(ended["handled"]) == 1 and ended["at"] - ended["handled"][0] > 0.2, ended
    assert_session_still_works(child, server)
    assert query(server, "SELECT count(*) FROM dbo.t") == [(rows,)]


# Two handlers raise during one call: the first signal stops the write, the second comes while its
# cleanup waits for the server (which holds the reply to DROP TABLE) and ends that. The call raises the
# last exception, the first as its __context__ and the stopped write's QuorvelError below them; the
# exception then ends the program as Python ends it: SystemExit(3) with status 3, KeyboardInterrupt
# with SIGINT. What the stopped write_all had committed is noted on the exception raised.
# (scenario, signals in order, the chain's types from the top, notes)
TWO_RAISED = {
    "ctrl_c_then_sigterm": ("write", (signal.SIGINT, signal.SIGTERM),
                            ["SystemExit", "KeyboardInterrupt", "QuorvelError"], []),
    "sigterm_then_ctrl_c": ("write", (signal.SIGTERM, signal.SIGINT),
                            ["KeyboardInterrupt", "SystemExit", "QuorvelError"], []),
    "write_all_ctrl_c_then_sigterm": (
        "write_all_append", (signal.SIGINT, signal.SIGTERM), ["SystemExit", "KeyboardInterrupt", "QuorvelError"],
        ["output 'a' was committed before the interrupt: 1234 rows written to dbo.a"]),
}
EXIT_STATUS = {"SystemExit": 3, "KeyboardInterrupt": -signal.SIGINT}


@pytest.mark.parametrize("case", sorted(TWO_RAISED))
def test_the_last_exception_a_handler_raises_reaches_the_program_with_the_others_chained(server, children, case):
    scenario, signals, chain, notes = TWO_RAISED[case]
    if scenario == "write_all_append":
        server.execute("CREATE TABLE dbo.a (id bigint NOT NULL)")
        # the second output is stopped while its CREATE TABLE is answered
        server.set_faults(hold_reply_pattern="^CREATE TABLE|DROP TABLE", hold_reply_seconds=60)
    else:
        server.set_faults(hold_reply_pattern="DROP TABLE", hold_reply_seconds=60)
    child = children(scenario, connection=connection_string(server), rows=ROWS if scenario == "write" else 1234,
                     load_mode="create_and_load", handler="exit", reraise=True)
    child.expect("calling")
    if scenario == "write":
        wait_for_bulk_load(server, "dbo.t")
    else:
        wait_for_request(server, "CREATE TABLE")
    child.interrupt(signals[0])
    wait_for_request(server, "DROP TABLE")
    time.sleep(0.3)
    assert child.lines.empty(), "the call returned before its cleanup ended"
    child.interrupt(signals[1])
    ended = child.expect("ended")
    assert ended["at"] - child.sent[-1] < BOUND, ended
    assert [e["type"] for e in ended["chain"]] == chain, ended
    assert ended["raised"] == ended["chain"][0], ended
    assert ended["chain"][chain.index("SystemExit")]["code"] == 3, ended
    error = ended["chain"][2]
    assert error["kind"] in ("mssql_write_phase", "mssql_workflow_planning"), error
    assert ended["notes"] == notes, ended
    child.exits_with(EXIT_STATUS[chain[0]], since=ended["at"])


# DuckDB's planner does not look at the interrupt: planning these selects takes seconds, and a stopped
# call waits for it. The child's CPU time tells a planning under way from a call not yet started.
SLOW_PLANNING = 4000
PLANNING_BUSY = 0.5  # CPU seconds the child spends planning before the interrupt
PLANNING_BOUND = 60  # seconds from the signal to the exception: the rest of the planning


def union_of_selects(count):
    return "SELECT 0 AS x" + "".join(f" UNION ALL SELECT {i}" for i in range(1, count))


# The alias both outputs read, cached first: quick to cache (the interrupt comes during the first
# output's load), minutes of engine work (it comes while the cache is made), or seconds of planning.
SHARED = {"output": "SELECT r AS id FROM range(5000000) t(r)",
          "caching": "SELECT sum(hash(r)) AS id FROM range(1000000000000) t(r)",
          "planning": f"SELECT x AS id FROM ({union_of_selects(SLOW_PLANNING)})"}


@pytest.mark.parametrize("during", sorted(SHARED))
def test_interrupted_write_all_stops_its_cache_or_output_and_skips_the_outputs_not_yet_run(server, children, during):
    child = children("write_all", connection=connection_string(server), shared=SHARED[during])
    child.expect("calling")
    if during == "output":
        wait_for_bulk_load(server, "dbo.even")
    elif during == "planning":
        child.wait_until_busy(PLANNING_BUSY)
    else:
        time.sleep(0.3)
    child.interrupt()
    error = interrupted(child, bound=PLANNING_BOUND if during == "planning" else BOUND)
    assert error["type"] == "QuorvelError" and error["kind"] == "mssql_workflow_planning", error
    if during == "output":
        assert error["message"].startswith("MSSQL workflow planning error: write_all was cancelled: output `even` "
                                           "failed:"), error
        outcomes = error["context"]["outputs"]
        assert [o["kind"] for o in outcomes] == ["failure", "skipped"], outcomes
    elif during == "caching":
        assert "scoped MSSQL cache alias materialize failed for `shared`: INTERRUPT" in error["message"], error
    else:
        assert re.search(r"scoped MSSQL cache alias (resolve|materialize) failed for `shared`: "
                         r"(the caching stage was cancelled|INTERRUPT)", error["message"]), error
    assert_session_still_works(child, server)
    assert table_names(server) == ["after"]


@pytest.fixture
def silent_endpoint():
    """An HTTP endpoint that accepts connections and never answers; yields (url, accepted sockets)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    accepted = queue.Queue()

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.put(conn)

    threading.Thread(target=accept, daemon=True).start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}", accepted
    listener.close()


def test_interrupted_delta_lake_stops_waiting_for_a_silent_store(server, children, silent_endpoint):
    endpoint, accepted = silent_endpoint
    child = children("delta_lake", connection=connection_string(server), endpoint=endpoint)
    child.expect("calling")
    request = accepted.get(timeout=60)
    child.interrupt()
    error = interrupted(child)
    assert error["type"] == "QuorvelError" and error["kind"] == "delta_snapshot_load", error
    # the request was given up, not left waiting behind the call: its connection is closed
    request.settimeout(BOUND)
    while request.recv(65536):
        pass
    assert_session_still_works(child, server)


def test_interrupted_table_from_sql_waits_for_the_planner_registers_nothing_and_exits_promptly(server, children):
    child = children("table_from_sql", connection=connection_string(server), sql=union_of_selects(SLOW_PLANNING))
    child.expect("calling")
    child.wait_until_busy(PLANNING_BUSY)
    child.interrupt()
    error = interrupted(child, bound=PLANNING_BOUND)
    assert (error["type"], error["kind"], error["message"]) == (
        "QuorvelError", "sql_table", "SQL table error during SQL planning: SQL planning was cancelled"), error
    after = child.expect("after")
    assert after["table"].startswith("quorvel.Table(id=0,"), after  # the cancelled planning took no table id
    child.exits_cleanly()


def test_two_sessions_interrupted_while_planning_then_dropped_exit_cleanly(server, children):
    child = children("two_plannings", connection=connection_string(server), sql=union_of_selects(SLOW_PLANNING))
    for n in range(2):
        assert child.expect("calling")["session"] == n
        child.wait_until_busy(PLANNING_BUSY)
        child.interrupt()
        error = interrupted(child, bound=PLANNING_BOUND)
        assert error["message"] == "SQL table error during SQL planning: SQL planning was cancelled", error
    child.exits_cleanly()


def test_interrupted_write_waits_for_the_planner_and_creates_nothing(server, children):
    child = children("write_union", connection=connection_string(server), sql=union_of_selects(SLOW_PLANNING),
                     load_mode="create_and_load")
    child.expect("calling")
    child.wait_until_busy(PLANNING_BUSY)
    child.interrupt()
    error = interrupted(child, bound=PLANNING_BOUND)
    assert error["type"] == "QuorvelError" and error["kind"] == "mssql_write_phase", error
    assert error["context"]["report"]["output_row_count"] == {"kind": "partial", "value": 0}, error
    assert_session_still_works(child, server)
    assert table_names(server) == ["after"]


# The validation count after the load is held this long: the write is still on when the interrupt
# comes, and ends on its own once the reply arrives.
HELD_COUNT = 4.0


@pytest.mark.parametrize("how", ["executor", "asyncio"])
def test_ctrl_c_reaches_the_main_thread_and_a_write_on_a_worker_thread_runs_to_its_end(server, children, how):
    """Python runs signal handlers on the main thread only: a write on a worker thread (an executor,
    asyncio's run_in_executor) never sees the interrupt, and cancelling the asyncio task that awaits
    it does not stop it. An exclusive call meanwhile is refused at once by the write's borrow."""
    server.set_faults(hold_reply_pattern="COUNT_BIG", hold_reply_seconds=HELD_COUNT)
    child = children("write_on_a_thread", connection=connection_string(server), rows=1000, how=how)
    child.expect("calling")
    wait_until(lambda: any("COUNT_BIG" in (r.get("text") or "") for r in server.requests()), server.requests(),
               timeout=60)
    child.interrupt()
    if how == "asyncio":
        stopped = child.expect("cancelled")  # the task awaiting the write, at once
    else:
        stopped = child.expect("ended")
        assert stopped["raised"] == {"type": "KeyboardInterrupt"}, stopped
        borrow = child.expect("borrow")
        assert borrow["raised"] == {"type": "PanicException", "exception": False,
                                    "text": "Already borrowed: PyBorrowMutError"}, borrow
        assert borrow["writing"] is True, borrow
    assert stopped["at"] - child.sent[-1] < BOUND, stopped
    if how == "asyncio":
        assert child.expect("ended")["raised"] == {"type": "KeyboardInterrupt"}
    finished = child.expect("finished")
    assert finished.get("rows") == {"kind": "exact", "value": 1000}, finished
    assert finished["at"] > stopped["at"], (finished, stopped)  # it went on after the interrupt
    child.exits_cleanly()
    assert query(server, "SELECT count(*) FROM dbo.t") == [(1000,)]
