"""Reports as Python values from real Delta tables: a dry run, and a write_all whose first output
fails (nothing listens on its port) so the second is skipped. No secret reaches a report, repr,
error or log record."""
import logging
import os
import pathlib
import socket

import pytest

import quorvel

SHARED = pathlib.Path(os.environ.get("QV_SHARED_DIR", pathlib.Path(__file__).resolve().parents[3] / "shared"))
DV_TABLE = str(SHARED / "delta-tables/spark/partitioned-table-with-dv-large")
SECRETS = ["Sup3r-Secret-Pw", "AKIAEXAMPLESECRET", "tok-very-secret-123"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connection(port):
    return f"server=tcp:127.0.0.1,{port};user id=sa;password={SECRETS[0]};connect timeout=2"


@pytest.fixture
def session():
    s = quorvel.Session(default_mssql_connection_string=connection(closed_port()))
    source = s.delta_lake(DV_TABLE, name="events",
                          storage_options={"aws_secret_access_key": SECRETS[1], "aws_session_token": SECRETS[2]})
    derived = s.table_from_sql("SELECT id, partCol FROM events WHERE id % 2 = 0").alias("even_events")
    return s, source, derived


def assert_sorted_keys(value):
    if isinstance(value, dict):
        keys = list(value)
        assert keys == sorted(keys, key=lambda k: k.encode())
        for item in value.values():
            assert_sorted_keys(item)
    elif isinstance(value, list):
        for item in value:
            assert_sorted_keys(item)


def test_dry_run_all(session):
    s, source, derived = session
    report = s.write_all([source.to_mssql(schema="dbo", table="events", load_mode="create_and_load"),
                          derived.to_mssql(schema="dbo", table="even", load_mode="replace")], dry_run=True)
    assert_sorted_keys(report)
    assert report["output_count"] == 2
    assert report["run_mode"] == "dry_run"
    assert [o["output_name"] for o in report["outputs"]] == ["events", "even"]


def test_failed_output_skips_the_next(session, caplog):
    s, source, derived = session
    quorvel.init_logging("quorvel=debug")
    caplog.set_level(logging.DEBUG, logger="quorvel")
    report = s.write_all([source.to_mssql(schema="dbo", table="events", load_mode="create_and_load"),
                          derived.to_mssql(schema="dbo", table="even", load_mode="replace")],
                         options={"cache_mode": "disabled"})
    assert_sorted_keys(report)
    assert list(report) == ["all_succeeded", "cache", "failed_count", "output_count", "phase_timings",
                            "skipped_count", "sources", "succeeded_count", "workflow"]
    assert (report["all_succeeded"], report["output_count"], report["succeeded_count"], report["failed_count"],
            report["skipped_count"]) == (False, 2, 0, 1, 1)
    workflow = report["workflow"]
    assert {k: workflow[k] for k in ("all_succeeded", "failed_count", "output_count", "skipped_count",
                                     "succeeded_count")} == \
        {"all_succeeded": False, "failed_count": 1, "output_count": 2, "skipped_count": 1, "succeeded_count": 0}
    first, second = workflow["outputs"]
    assert (first["kind"], first["output_name"], first["load_mode"], first["connection_source"]) == \
        ("failure", "events", "create_and_load", "context_default")
    assert second["kind"] == "skipped"
    assert second["skipped"]["reason"] == {"failed_output_name": "events", "kind": "previous_output_failed"}
    # The single-output form raises the write-phase error with its failure context.
    with pytest.raises(quorvel.QuorvelError) as info:
        source.write_to_mssql(schema="dbo", table="events", load_mode="replace")
    e = info.value
    assert (e.phase, e.kind) == ("connect", "mssql_write_phase")
    assert isinstance(e.context, dict)
    assert_sorted_keys(e.context)
    # No secret anywhere a user can see it.
    visible = [repr(report), repr(s), repr(source), repr(derived), str(e), repr(e.context),
               repr(s.delta_lake(f"s3://AKIA:{SECRETS[1]}@bucket/t?X-Amz-Signature={SECRETS[2]}"))]
    visible += [r.getMessage() + repr(r.__dict__) for r in caplog.records]
    assert caplog.records, "the logging bridge forwarded nothing"
    for secret in SECRETS:
        for text in visible:
            assert secret not in text


def test_registration_and_sql_with_debug_logging_do_not_deadlock(caplog):
    # Registration and planning release the interpreter lock while they wait, so events emitted on
    # engine and runtime threads can take it.
    import threading

    quorvel.init_logging("quorvel=debug")
    caplog.set_level(logging.DEBUG, logger="quorvel")
    done = {}

    def work():
        s = quorvel.Session()
        t = s.delta_lake(DV_TABLE, name="events")
        s.table_from_sql("SELECT id FROM events").alias("ids")
        done["plan"] = s.write_all([t.to_mssql(schema="dbo", table="x", load_mode="replace",
                                               connection_string=connection(closed_port()))], dry_run=True)

    worker = threading.Thread(target=work)
    worker.start()
    worker.join(timeout=120)
    assert not worker.is_alive(), "deadlock"
    assert done["plan"]["output_count"] == 1
    assert any(r.getMessage() == "source_loading.completed" for r in caplog.records)
