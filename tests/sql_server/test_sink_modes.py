"""Each load mode end to end against the test server, with every validation mode: the rows stored
equal the stream's, and the report has the write report's shape key for key."""
import pytest

from sinke2e import CREATE_TARGET, conn_string, expected_rows, run_load, run_loads
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

OLD = [(100000 + i, "old", 1.0, True) for i in range(4)]
REPORT_KEYS = {"batch_shaping", "cleanup", "connection", "connection_source", "load_mode", "output_name",
               "output_row_count", "output_schema", "partial_write_possible", "phase_timings", "run_mode",
               "target_row_count", "target_row_count_after_write", "target_row_count_before_write", "target_table",
               "validation_status", "write_stats"}
CONTEXT_KEYS = (REPORT_KEYS - {"run_mode", "output_schema"}) | {"cleanup_error", "diagnostics", "phase", "report"}
LOOP = ["sql_server_connection", "prepare_target_lifecycle", "initialize_writer", "poll_batch_stream",
        "validate_batch_schema", "write_batch", "finalize", "validation"]


def quoted(schema, table):
    return "[" + schema.replace("]", "]]") + "].[" + table.replace("]", "]]") + "]"


def seed_target(server, table="t", schema="dbo"):
    server.execute(CREATE_TARGET.format(t=quoted(schema, table)))
    for row in OLD:
        server.execute(f"INSERT INTO {quoted(schema, table)} VALUES ({row[0]}, N'old', 1.0, 1)")


def table_names(server):
    return server.call(lambda: sorted(key[1] for key in server.server.database().tables))


@pytest.mark.parametrize("backend", ["token", "direct_raw", "direct_framed"])
@pytest.mark.parametrize("validation", ["disabled", "validate_if_possible", "require"])
@pytest.mark.parametrize("mode", ["append_existing", "create_and_load", "replace_present", "replace_absent"])
def test_load_modes(tds_server, mode, validation, backend):
    load_mode = "replace" if mode.startswith("replace") else mode
    if mode in ("append_existing", "replace_present"):
        seed_target(tds_server)
    result = run_load(tds_server, "t", load_mode, validation, backend=backend)

    if load_mode == "replace" and validation == "disabled":
        err = result["error"]
        assert err["phase"] == "validation" and err["kind"] == "mssql_write_phase"
        assert err["message"].endswith("replace target swap requires target validation")
        ctx = err["context"]
        assert set(ctx) == CONTEXT_KEYS and set(ctx["report"]) == REPORT_KEYS
        assert ctx["cleanup"] == "succeeded" and ctx["cleanup_error"] is None
        assert [t["phase_name"] for t in ctx["phase_timings"]] == LOOP + ["cleanup"]
        assert ctx["validation_status"] == {"kind": "disabled", "reason": "validation_disabled"}
        assert (sorted(tds_server.rows("t")) == sorted(OLD)) if mode == "replace_present" else ("t" not in table_names(tds_server))
        assert [n for n in table_names(tds_server) if "__qv_" in n] == []
        return

    report = result["ok"]
    assert set(report) == REPORT_KEYS
    assert report["output_row_count"] == {"kind": "exact", "value": 30}
    assert report["batch_shaping"]["input_rows"] == report["batch_shaping"]["output_rows"] == 30
    assert report["write_stats"]["rows_written"] == 30 and report["write_stats"]["batches_written"] == 3
    assert report["partial_write_possible"] is False
    assert report["cleanup"] == ("not_applicable" if load_mode == "append_existing" else "not_attempted")
    names = [t["phase_name"] for t in report["phase_timings"]]
    assert names == LOOP + (["swap_target"] if load_mode == "replace" else [])
    assert all(t["status"]["kind"] in ("completed", "skipped") for t in report["phase_timings"])
    assert report["target_row_count_after_write"] == report["target_row_count"]

    stored = sorted(tds_server.rows("t"))
    if load_mode == "append_existing":
        assert stored == sorted(OLD + expected_rows())
    else:
        assert stored == sorted(expected_rows())
    assert [n for n in table_names(tds_server) if "__qv_" in n] == []

    status = report["validation_status"]
    if validation == "disabled":
        assert status["kind"] == "disabled" and status["reason"] == "validation_disabled"
        assert report["target_row_count"]["kind"] == "unavailable"
        assert report["phase_timings"][-1]["status"]["kind"] == "skipped"
    else:
        assert status["kind"] == "passed"
        assert report["target_row_count"] == {"kind": "exact", "value": 30 + (4 if load_mode == "append_existing" else 0)}
        before = report["target_row_count_before_write"]
        assert before == ({"kind": "exact", "value": 4} if load_mode == "append_existing" else {"kind": "unavailable", "value": None}) \
            or (load_mode != "append_existing" and before["kind"] == "unavailable")


def test_empty_stream_creates_an_empty_table(tds_server):
    report = run_load(tds_server, "t", "create_and_load", "require", stream={"batches": 0, "rows": 10})["ok"]
    assert report["output_row_count"] == {"kind": "exact", "value": 0}
    assert report["validation_status"]["kind"] == "passed"
    kinds = {t["phase_name"]: t["status"]["kind"] for t in report["phase_timings"]}
    assert kinds["validate_batch_schema"] == kinds["write_batch"] == "not_started"
    assert tds_server.rows("t") == []


@pytest.mark.parametrize("mode", ["create_and_load", "replace"])
def test_names_are_quoted_everywhere(tds_server, mode):
    # brackets, quotes, statement separators, comments, blanks, commas and a character outside the BMP
    table = "o'b]r; --x y,z\U0001F600"
    schema = "s]'c h"
    tds_server.execute("CREATE SCHEMA [s]]'c h]")
    if mode == "replace":
        seed_target(tds_server, table, schema)
    report = run_load(tds_server, table, mode, "require", schema=schema)["ok"]
    assert report["validation_status"]["kind"] == "passed"
    assert sorted(tds_server.rows(table, schema=schema)) == sorted(expected_rows())
    statement = tds_server.bulk_loads[-1].statement
    assert statement.startswith("INSERT BULK [s]]'c h].[o'b]]r; --x y,z") and "([id] bigint" in statement



@pytest.mark.parametrize("mode", ["append_existing", "create_and_load", "replace_present"])
def test_count_that_cannot_be_taken_when_validation_is_only_wanted(tds_server, mode):
    from tds_server.faults import ErrorRule
    load_mode = "replace" if mode.startswith("replace") else mode
    if mode != "create_and_load":
        seed_target(tds_server)
    tds_server.faults.errors = [ErrorRule("COUNT_BIG", 50010, "no count")]
    result = run_load(tds_server, "t", load_mode, "validate_if_possible")
    tds_server.faults.errors = []
    unavailable = {"kind": "unavailable", "reason": "permission_unavailable"}
    if load_mode == "replace":  # the swap needs a passed validation
        err = result["error"]
        assert err["phase"] == "validation" and "no count" in err["message"]
        assert err["context"]["validation_status"] == unavailable
        assert sorted(tds_server.rows("t")) == sorted(OLD)
        return
    report = result["ok"]
    assert report["validation_status"] == unavailable
    assert report["phase_timings"][-1] == {"phase_name": "validation", "elapsed_micros": None,
                                           "status": {"kind": "unavailable", "reason": "permission_unavailable"}}
    assert len(tds_server.rows("t")) == 30 + (4 if load_mode == "append_existing" else 0)


@pytest.mark.parametrize("backend", ["token", "direct_raw", "direct_framed"])
@pytest.mark.parametrize("sql_type", ["decimal(18,2)", "numeric(18,2)"])
def test_numeric_targets_load_like_decimal_ones(tds_server, sql_type, backend):
    import decimal
    tds_server.execute(f"CREATE TABLE [dbo].[m] ([id] bigint NOT NULL, [amount] {sql_type} NULL)")
    result = run_load(tds_server, "m", "append_existing", "require", backend=backend,
                      stream={"batches": 2, "rows": 10, "decimal": True})
    assert result["ok"]["validation_status"]["kind"] == "passed", result
    want = [(i, None if i % 5 == 4 else decimal.Decimal(i * 125).scaleb(-2)) for i in range(20)]
    assert sorted(tds_server.rows("m")) == want
