"""The fault matrix: every write phase x every load mode it runs in, with a dropped connection and a
server error (or the stream's own failure where no server is involved). One table, one test."""
import pytest

from sinke2e import CREATE_TARGET, conn_string, expected_rows, run_loads
from tds_server.faults import ErrorRule
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

OLD = [(100000 + i, "old", 1.0, True) for i in range(4)]
MODES = ["append_existing", "create_and_load", "replace_present", "replace_absent"]
BIG = {"batches": 10, "rows": 50000}

C, F, NS, U = "completed", "failed", "not_started", "unavailable"
LOOP = [("initialize_writer", C), ("poll_batch_stream", C), ("validate_batch_schema", C), ("write_batch", C)]


def timings_for(phase, cleanup_status):
    """The phase timings a failure in `phase` leaves, before the cleanup timing."""
    head = [("sql_server_connection", C), ("prepare_target_lifecycle", C)]
    after_loop = {"poll_batch_stream": [("initialize_writer", C), ("poll_batch_stream", F), ("validate_batch_schema", C),
                                        ("write_batch", C), ("finalize", NS), ("validation", NS)],
                  "validate_batch_schema": [("initialize_writer", C), ("poll_batch_stream", C),
                                            ("validate_batch_schema", F), ("write_batch", C), ("finalize", NS),
                                            ("validation", NS)],
                  "write_batch": [("initialize_writer", C), ("poll_batch_stream", C), ("validate_batch_schema", C),
                                  ("write_batch", F), ("finalize", NS), ("validation", NS)],
                  "finalize": LOOP + [("finalize", F), ("validation", NS)],
                  "validation": LOOP + [("finalize", C), ("validation", U)],
                  "swap_target": LOOP + [("finalize", C), ("validation", C), ("swap_target", F)]}
    if phase == "connect":
        return [("sql_server_connection", F)]
    if phase == "prepare_target_lifecycle":
        return [("sql_server_connection", C), ("prepare_target_lifecycle", F)]
    cleanup = [("cleanup", F if cleanup_status == "failed" else C)]
    if phase == "initialize_writer":
        return head + [("initialize_writer", F)] + cleanup
    if phase == "before_write_validation":
        return head + [("validation", U)] + cleanup
    return head + after_loop[phase] + cleanup


# (phase, fault label, modes, server faults, stream, message fragment, extra expectations)
CELLS = [
    ("connect", "drop", MODES, {"close_after_login7": True}, None, "SQL Server client setup failed:", {}),
    ("connect", "error", MODES, {"refuse_login": True}, None, "SQL Server client setup failed:", {}),
    ("prepare_target_lifecycle", "error", MODES, {"errors": [ErrorRule("sys\\.tables", 50001, "boom")]}, None,
     "SQL Server table existence query failed:", {}),
    ("prepare_target_lifecycle", "drop", MODES, {"close_before_reply": "sys\\.tables"}, None,
     "SQL Server table existence query failed:", {}),
    ("initialize_writer", "error", MODES, {"errors": [ErrorRule("INSERT BULK", 50002, "no bulk")]}, None,
     "prepared target action", {}),
    ("initialize_writer", "drop", MODES, {"close_before_reply": "INSERT BULK"}, None, "prepared target action", {}),
    ("poll_batch_stream", "stream error", MODES, {}, {"batches": 3, "rows": 10, "fail_after": 1},
     "stream failed after 1 batches", {}),
    ("validate_batch_schema", "wrong schema", MODES, {}, {"batches": 3, "rows": 10, "wrong_schema_at": 1},
     "during validate batch schema: value conversion failed with 1 diagnostic(s)", {"diagnostics": 1}),
    ("write_batch", "drop", MODES, {"close_bulk_after_packets": 2}, BIG, "write phase packet_write failed", {}),
    ("finalize", "drop", MODES, {"close_bulk_after_packets": 1}, None, "write phase finalize failed", {}),
    ("finalize", "stall", MODES, {"stall_bulk_reply": 3.0}, None, "write phase finalize failed", {}),
    ("validation", "error", MODES, {"errors": [ErrorRule("COUNT_BIG", 50003, "no count")]}, None,
     "SQL Server target row count query failed:", {}),
    ("validation", "drop", MODES, {"close_before_reply": "COUNT_BIG"}, None,
     "SQL Server target row count query failed:", {}),
    ("swap_target", "error", ["replace_present", "replace_absent"],
     {"errors": [ErrorRule("sp_getapplock", 51000, "Quorvel replace lock was not acquired")]}, None,
     "Quorvel replace lock was not acquired", {"committed": False}),
    ("swap_target", "drop", ["replace_present", "replace_absent"], {"close_before_reply": "sp_getapplock"}, None,
     "SQL Server statement execution failed:", {"committed": True}),
    ("poll_batch_stream", "cleanup fails", ["create_and_load", "replace_present"],
     {"errors": [ErrorRule("DROP TABLE", 50004, "no drop")]}, {"batches": 3, "rows": 10, "fail_after": 1},
     "; cleanup failed: ", {"cleanup": "failed"}),
]

# The data phases also with the direct backend, whose packets leave by another path.
DATA_PHASES = {"poll_batch_stream", "write_batch", "finalize"}
MATRIX = [pytest.param(phase, label, mode, faults, stream, fragment, extra, backend,
                       id=f"{phase}-{label}-{mode}-{backend}")
          for phase, label, modes, faults, stream, fragment, extra in CELLS for mode in modes
          for backend in (["token", "direct_raw"] if phase in DATA_PHASES and label != "cleanup fails" else ["token"])]


def table_names(server):
    """Folded names of the tables of the default database."""
    return server.call(lambda: sorted(key[1] for key in server.server.database().tables))


def staging_tables(server):
    return [n for n in table_names(server) if "__qv_" in n]


@pytest.mark.parametrize("phase, label, mode, faults, stream, fragment, extra, backend", MATRIX)
def test_fault_matrix(tds_server, phase, label, mode, faults, stream, fragment, extra, backend):
    load_mode = "replace" if mode.startswith("replace") else mode
    target_present = mode in ("append_existing", "replace_present")
    if target_present:
        tds_server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
        for row in OLD:
            tds_server.execute(f"INSERT INTO [dbo].[t] VALUES ({row[0]}, N'old', 1.0, 1)")
    for key, value in faults.items():
        setattr(tds_server.faults, key, value)
    extra_conn = "command timeout=1;connect timeout=5" if label == "stall" else "command timeout=5;connect timeout=5"
    stream = stream or {"batches": 3, "rows": 10}
    load = {"conn": conn_string(tds_server, extra_conn), "output_name": "out", "table": "t", "schema": "dbo",
            "load_mode": load_mode, "validation": "require", "backend": backend, "stream": stream}
    result = run_loads(load, timeout=60)[0]  # a hang fails here
    tds_server.faults.__init__()  # inspect the server without faults

    assert "error" in result, result
    err = result["error"]
    expected_phase = phase
    if phase == "validation" and load_mode == "append_existing":
        phase = "before_write_validation"  # the count before the write fails first
    assert err["phase"] == expected_phase, err
    assert fragment in err["message"], err
    ctx = err["context"]
    assert ctx["phase"] == expected_phase
    assert len(ctx["diagnostics"]) == extra.get("diagnostics", 0)
    report = ctx["report"]

    # cleanup: nothing to drop for an append; otherwise dropped, unless the phase runs no cleanup
    if phase in ("connect", "prepare_target_lifecycle"):
        expected_cleanup = "not_applicable" if load_mode == "append_existing" else "not_attempted"
    elif load_mode == "append_existing":
        expected_cleanup = "not_applicable"
    elif phase == "swap_target" and extra.get("committed"):
        expected_cleanup = "failed"  # the staging table already took the target's name
    else:
        expected_cleanup = extra.get("cleanup", "succeeded")
    assert report["cleanup"] == expected_cleanup, report
    assert (ctx["cleanup_error"] is not None) == (expected_cleanup == "failed")
    got = [(t["phase_name"], t["status"]["kind"]) for t in report["phase_timings"]]
    assert got == timings_for(phase, expected_cleanup), got
    for t in report["phase_timings"]:
        assert (t["elapsed_micros"] is not None) == (t["status"]["kind"] in (C, F)), t

    # the server: the target keeps its old rows unless the swap committed; staging dropped or reported
    committed = extra.get("committed", False)
    if committed:
        assert sorted(tds_server.rows("t")) == sorted(expected_rows())
        assert report["partial_write_possible"] is True
        # whether the swap committed is unknown: the staging name may be another load's by now
        drops = [r.text for r in tds_server.requests if "DROP TABLE" in r.text and "sp_getapplock" not in r.text]
        assert drops == [] and len(tds_server.connections) == 1, (drops, tds_server.connections)
        assert "[dbo].[t__qv_replace_0] may remain: replace cleanup could not tell whether the swap committed" in \
            ctx["cleanup_error"], ctx
    elif target_present:
        rows = sorted(tds_server.rows("t"))
        if load_mode == "append_existing" and phase in ("finalize", "validation") and label != "drop" or \
                (load_mode == "append_existing" and phase == "finalize" and label == "stall"):
            assert rows in (sorted(OLD), sorted(OLD + expected_rows()))
        else:
            assert rows == sorted(OLD)
    elif expected_cleanup == "failed":
        assert "t" in table_names(tds_server)  # the created target, reported as not dropped
    else:
        assert "t" not in table_names(tds_server)
    if load_mode == "replace" and phase == "swap_target" and not committed:
        assert report["partial_write_possible"] is False  # the swap batch rolled back
    conns = tds_server.connections
    assert all(c.protocol_errors == [] for c in conns), [c.protocol_errors for c in conns]
    # the stream's producer is released as soon as the write fails, before cleanup
    assert result["stream_cancelled"] is (phase not in ("connect", "prepare_target_lifecycle")), result
    if phase in ("poll_batch_stream", "validate_batch_schema") and label != "cleanup fails":
        # the open bulk load was ended with IGNORE|EOM (no ATTENTION inside the unfinished message) and the
        # DROP went over the same connection
        ignore_packets = [pk for pk in conns[0].packets if pk[0] == 0x07 and pk[1] == 0x03]
        assert len(conns) == 1 and conns[0].attentions == 0 and len(ignore_packets) == 1, conns
        assert tds_server.bulk_loads[-1].ignored
    left = staging_tables(tds_server)
    if expected_cleanup == "failed" and load_mode == "replace" and not committed:
        assert left, "a failed cleanup leaves the staging table, as reported"
    else:
        assert left == []

