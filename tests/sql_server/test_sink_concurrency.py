"""Replace loads of one target serialise on the application lock: a swap never waits, a swap that
finds the lock taken fails without changing anything, and the target always holds one whole load.
Another session's transaction, rolled back, undoes its own changes only: never a load's rows."""
import threading
import time

import pytds

from sinke2e import CREATE_TARGET, conn_string, expected_rows, run_loads
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401


def replace_load(server, id_offset):
    return {"conn": conn_string(server), "output_name": f"load{id_offset}", "table": "t", "schema": "dbo",
            "load_mode": "replace", "validation": "require", "backend": "token",
            "stream": {"batches": 4, "rows": 250, "id_offset": id_offset}}


def table_names(server):
    return server.call(lambda: sorted(key[1] for key in server.server.database().tables))


def test_swap_fails_cleanly_while_another_holds_the_lock(tds_server):
    tds_server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
    tds_server.execute("INSERT INTO [dbo].[t] VALUES (7, N'old', 1.0, 1)")
    with pytds.connect(tds_server.host, port=tds_server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       database="master", autocommit=False) as holder:
        cur = holder.cursor()
        cur.execute("EXEC sys.sp_getapplock @Resource = N'quorvel:replace:[dbo].[t]', @LockMode = 'Exclusive', "
                    "@LockOwner = 'Transaction', @LockTimeout = 0")
        blocked = run_loads(replace_load(tds_server, 0))[0]
        holder.rollback()
    err = blocked["error"]
    assert err["phase"] == "swap_target" and "51000" in err["message"] or "lock was not acquired" in err["message"]
    ctx = err["context"]
    assert ctx["partial_write_possible"] is False  # the batch rolled back: nothing changed
    assert ctx["cleanup"] == "succeeded"
    assert tds_server.rows("t") == [(7, "old", 1.0, True)]
    assert [n for n in table_names(tds_server) if "__qv_" in n] == []

    after = run_loads(replace_load(tds_server, 0))[0]
    assert after["ok"]["validation_status"]["kind"] == "passed"
    assert sorted(tds_server.rows("t")) == sorted(expected_rows(4, 250, 0))


def test_two_replace_loads_end_with_one_complete_load(tds_server):
    tds_server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
    results = run_loads(replace_load(tds_server, 0), replace_load(tds_server, 10000))
    loads = {0: sorted(expected_rows(4, 250, 0)), 10000: sorted(expected_rows(4, 250, 10000))}
    stored = sorted(tds_server.rows("t"))
    assert stored in loads.values(), "the target holds one whole load, never a mix"
    for offset, result in zip(loads, results):
        if "error" in result:  # only a swap that met the other's lock may fail, and it changed nothing
            assert result["error"]["phase"] == "swap_target", result
            assert result["error"]["context"]["partial_write_possible"] is False
            assert stored != loads[offset]
    assert [n for n in table_names(tds_server) if "__qv_" in n] == []


def test_appends_that_overlap_fail_validation_with_rows_committed(tds_server):
    # Two appends into one target: each sees the other's rows in its count after the load. The rows
    # stay committed, and the failure says so.
    tds_server.execute(CREATE_TARGET.format(t="[dbo].[t]"))

    def append(offset):
        return {"conn": conn_string(tds_server), "output_name": f"a{offset}", "table": "t", "schema": "dbo",
                "load_mode": "append_existing", "validation": "require", "backend": "token",
                "stream": {"batches": 20, "rows": 1000, "id_offset": offset}}

    results = run_loads(append(0), append(100000))
    assert len(tds_server.rows("t")) == 40000
    failures = [r["error"] for r in results if "error" in r]
    assert failures, "overlapping appends change each other's counts"
    for err in failures:
        assert err["phase"] == "validation"
        assert err["message"].endswith("target row-count delta did not match exact output rows")
        ctx = err["context"]
        assert ctx["validation_status"] == {"kind": "failed", "reason": None}
        assert ctx["partial_write_possible"] is True
        assert ctx["cleanup"] == "not_applicable"


def wait_for_request(server, pattern, timeout=30):
    deadline = time.monotonic() + timeout
    while not any(pattern in (r.text or "") for r in server.requests):
        assert time.monotonic() < deadline, f"no request with {pattern!r}"
        time.sleep(0.01)


def test_another_sessions_rollback_leaves_the_rows_a_replace_loaded(tds_server):
    """The other session's transaction begins once the staging table is made and before the load, and
    rolls back after the load is stored and before the replace counts it: the count sees every row, and
    the rollback undoes what the other session itself changed."""
    tds_server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
    tds_server.execute("CREATE TABLE [dbo].[mine] ([a] int NULL)")
    # INSERT BULK waits at the gate for the BEGIN; the count waits long enough for the ROLLBACK to come first
    tds_server.faults.gate_pattern = r"^INSERT BULK|^BEGIN TRANSACTION$"
    tds_server.faults.gate_count = 2
    tds_server.faults.stall_pattern = r"^SELECT COUNT_BIG"
    tds_server.faults.stall_seconds = 1.0
    result = []
    loader = threading.Thread(target=lambda: result.extend(run_loads(replace_load(tds_server, 0))))
    with pytds.connect(tds_server.host, port=tds_server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       database="master", autocommit=True) as other:
        cur = other.cursor()
        loader.start()
        wait_for_request(tds_server, "INSERT BULK")
        cur.execute("BEGIN TRANSACTION", None)
        cur.execute("INSERT INTO [dbo].[mine] VALUES (1)", None)
        wait_for_request(tds_server, "COUNT_BIG")
        cur.execute("ROLLBACK TRANSACTION", None)
    loader.join(60)
    [loaded] = result
    assert "ok" in loaded, loaded
    assert loaded["ok"]["validation_status"]["kind"] == "passed"
    assert sorted(tds_server.rows("t")) == sorted(expected_rows(4, 250, 0))
    assert tds_server.rows("mine") == []
    statements = [r.text for r in tds_server.requests]
    begin, count, rollback = (next(i for i, t in enumerate(statements) if t.startswith(p))
                              for p in ("BEGIN TRANSACTION", "SELECT COUNT_BIG", "ROLLBACK TRANSACTION"))
    assert begin < count < rollback  # the interleaving the test is about
