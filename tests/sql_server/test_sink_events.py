"""The events one write emits, in order: writer initialisation, batch stream, batches, finish and
validation."""
from sinke2e import CREATE_TARGET, conn_string, run_loads
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401


def events_of(server, **load):
    base = {"conn": conn_string(server), "table": "t", "schema": "dbo", "validation": "require", "backend": "token",
            "stream": {"batches": 2, "rows": 5}}
    base.update(load)
    out = run_loads(base, telemetry=True)
    return out[0], out[-1]["events"]


def test_replace_write_events_in_order(tds_server):
    result, events = events_of(tds_server, load_mode="replace")
    assert "ok" in result
    ours = [e for e in events if not e.startswith("protocol.")]
    assert ours == [
        "arrow_varnix.schema_planning.started", "arrow_varnix.schema_planning.completed",
        "arrow_varnix.writer_initialization.started",
        "arrow_varnix.target_metadata_validation.started",
        "arrow_varnix.target_metadata_validation.completed",
        "arrow_varnix.writer_initialization.completed",
        "datafusion_batch_stream.started",
        "arrow_varnix.batch_write.started", "arrow_varnix.batch_write.completed",
        "arrow_varnix.batch_write.started", "arrow_varnix.batch_write.completed",
        "arrow_varnix.finish.started", "arrow_varnix.finish.completed",
        "datafusion_batch_stream.completed",
        "validation.started", "validation.completed",
    ], ours


def test_failed_batch_and_validation_events(tds_server):
    tds_server.execute(CREATE_TARGET.format(t="[dbo].[t]"))
    result, events = events_of(tds_server, load_mode="append_existing", validation="disabled",
                               stream={"batches": 2, "rows": 5, "wrong_schema_at": 1})
    assert result["error"]["phase"] == "validate_batch_schema"
    assert "datafusion_batch_stream.failed" in events
    assert "validation.skipped" not in events  # validation never ran
    result, events = events_of(tds_server, load_mode="append_existing", validation="disabled")
    assert events[-1] == "validation.skipped"
