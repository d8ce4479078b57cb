"""A dead or silent server never holds a call longer than it must. The server dies (SIGKILL), closes or
resets the connection in the middle of a large load, or stops answering (SIGSTOP); the call returns soon
after, cleanup closes the failed connection and drops on a fresh one under a lock timeout. Bounds are
generous (this is no speed test); a call that waits for its command timeout fails them."""
import threading
import time

import pytest

import quorvel
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401
from tds_server.process import ServerProcess

COMMAND_TIMEOUT = 30
ROWS = 50_000_000  # far more than any of these loads gets to write


def conn(port, command=COMMAND_TIMEOUT, connect=5):
    return (f"server=tcp:127.0.0.1,{port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master;"
            f"command timeout={command};connect timeout={connect}")


def big_table(session):
    return session.table_from_sql(f"SELECT r AS a, repeat('x', 100) AS b FROM range({ROWS}) t(r)")


class Call:
    """Runs the write on its own thread, so that a call that hangs fails the test instead of hanging it."""

    def __init__(self, fn):
        self.error = None
        self.ended = None
        self._thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self._thread.start()

    def _run(self, fn):
        try:
            fn()
        except quorvel.QuorvelError as e:
            self.error = e
        finally:
            self.ended = time.monotonic()

    def result(self, timeout=120):
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the call hangs"
        assert self.error is not None, "the write should have failed"
        return self.error


def wait_for_bulk_packets(bulk_loads, at_least=3, timeout=60):
    """Until the server has received some packets of a bulk load (the load is under way)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        loads = bulk_loads()
        if loads and loads[-1]["packets"] >= at_least:
            return
        time.sleep(0.02)
    raise AssertionError("no bulk load started")


@pytest.fixture
def server_process():
    srv = ServerProcess(logins={LOGIN_USER: LOGIN_PASSWORD})
    yield srv
    srv.stop()


@pytest.mark.parametrize("mode", ["create_and_load", "replace"])
def test_killed_server_ends_the_call_at_once(server_process, mode):
    session = quorvel.Session(default_mssql_connection_string=conn(server_process.port))
    table = big_table(session)
    call = Call(lambda: table.write_to_mssql(schema="dbo", table="t", load_mode=mode))
    wait_for_bulk_packets(server_process.bulk_loads)
    server_process.kill()
    died = time.monotonic()
    error = call.result()
    assert call.ended - died < 10, call.ended - died  # the command timeout is 30 s
    assert error.phase in ("write_batch", "finalize"), error.message
    report = error.context["report"]
    # the output's connection is closed; the one fresh connection for the DROP is refused at once
    assert report["cleanup"] == "failed"
    assert "fallback connection failed" in error.context["cleanup_error"], error.context
    assert report["partial_write_possible"] is False


@pytest.mark.parametrize("fault", ["close_bulk_after_packets", "reset_bulk_after_packets"])
def test_peer_closing_mid_bulk_is_noticed_at_once_and_cleanup_drops_on_a_fresh_connection(tds_server, fault):
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server.port))
    setattr(tds_server.faults, fault, 5)
    start = time.monotonic()
    error = Call(lambda: big_table(session).write_to_mssql(schema="dbo", table="t",
                                                           load_mode="create_and_load")).result()
    assert time.monotonic() - start < 20, "the call waited for its command timeout"
    assert error.phase == "write_batch", error.message
    assert error.context["report"]["cleanup"] == "succeeded", error.context
    # the failed connection was not reused: the DROP went to a fresh one, under a lock timeout
    conns = tds_server.connections
    assert len(conns) == 2 and conns[0].closed
    drop = [r.text for r in tds_server.requests if r.conn == conns[1].id]
    assert drop == ["SET LOCK_TIMEOUT 10000;\nDROP TABLE [dbo].[t]"], drop
    assert "t" not in tds_server.call(lambda: [k[1] for k in tds_server.server.database().tables])


def test_fallback_drop_waits_no_longer_than_its_lock_timeout(tds_server):
    """The server still holds the failed load's lock (it has not noticed the client is gone): the DROP on
    the fresh connection ends with the server's lock time-out error instead of waiting for the lock."""
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server.port, command=6))
    tds_server.faults.close_bulk_after_packets = 5
    tds_server.faults.hold_bulk_lock_seconds = 60
    error = Call(lambda: big_table(session).write_to_mssql(schema="dbo", table="t",
                                                           load_mode="create_and_load")).result()
    assert error.context["report"]["cleanup"] == "failed"
    assert "1222" in error.context["cleanup_error"] and "Lock request time out period exceeded" in \
           error.context["cleanup_error"], error.context["cleanup_error"]


def test_silent_server_ends_the_call_within_one_command_timeout_and_the_connect_timeout(server_process):
    command, connect = 4, 3
    session = quorvel.Session(default_mssql_connection_string=conn(server_process.port, command, connect))
    table = big_table(session)
    call = Call(lambda: table.write_to_mssql(schema="dbo", table="t", load_mode="create_and_load"))
    wait_for_bulk_packets(server_process.bulk_loads)
    server_process.pause()
    stopped = time.monotonic()
    try:
        error = call.result()
    finally:
        server_process.resume()
    waited = call.ended - stopped
    assert waited < command + connect + 5, waited  # not two or three command timeouts
    assert error.phase in ("write_batch", "finalize"), error.message
    assert "timed out" in str(error.__cause__), error.__cause__
    assert error.context["report"]["cleanup"] == "failed"
