"""Single outputs and write_all through the whole pipeline (Delta sources, derived SQL, the engine,
the writer) into the test server, in execute and dry-run mode; reports key for key. Expected rows
come from the Delta log and the Parquet files read here with pyarrow."""
import json

import pyarrow.parquet as pq
import pytest

from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401
from workflowe2e import DELTA, closed_port, conn_string, run_script

PART = DELTA / "delta-rs" / "delta-0.8.0-partitioned"
TYPES = DELTA / "delta-rs" / "delta-2.2.0-partitioned-types"
JOINED = "SELECT p.value, p.year, t.c2 FROM part p JOIN types t ON CAST(p.value AS INT) = t.c1"
SHARED = "SELECT value, year, month FROM part WHERE value <> '3'"

REPORT_KEYS = {"batch_shaping", "cleanup", "connection", "connection_source", "load_mode", "output_name",
               "output_row_count", "output_schema", "partial_write_possible", "phase_timings", "run_mode",
               "target_row_count", "target_row_count_after_write", "target_row_count_before_write", "target_table",
               "validation_status", "write_stats"}
SINK = ["sql_server_connection", "prepare_target_lifecycle", "initialize_writer", "poll_batch_stream",
        "validate_batch_schema", "write_batch", "finalize", "validation"]
WRITE_ALL_KEYS = {"all_succeeded", "cache", "failed_count", "output_count", "phase_timings", "skipped_count", "sources",
                  "succeeded_count", "workflow"}
DRY_KEYS = {"dry_run", "load_mode", "output_name", "output_row_count", "output_schema", "phase_timings", "run_mode",
            "source_usage_status", "sql_identity", "status", "table", "target_ddl_plan", "target_lifecycle_plan",
            "target_schema_plan", "target_table", "used_source_names", "validation_status"}
DRY_TAIL = ["query_execution", "batch_shaping", "sql_write", "finalize", "validation"]


def delta_rows(path):
    """The table's rows from its log's add actions (no removes in these tables) and Parquet files."""
    adds = []
    for log in sorted((path / "_delta_log").glob("*.json")):
        for line in log.read_text().splitlines():
            action = json.loads(line)
            assert "remove" not in action
            if "add" in action:
                adds.append(action["add"])
    schema = json.loads(next(json.loads(l)["metaData"]["schemaString"] for l in
                             (path / "_delta_log" / "00000000000000000000.json").read_text().splitlines()
                             if "metaData" in l))
    names = [f["name"] for f in schema["fields"]]
    types = {f["name"]: f["type"] for f in schema["fields"]}

    def partition_value(name, text):
        return None if text is None else int(text) if types[name] in ("integer", "long", "short", "byte") else text

    rows = []
    for add in adds:
        data = pq.read_table(path / add["path"]).to_pylist()
        for row in data:
            row.update({k: partition_value(k, v) for k, v in add["partitionValues"].items()})
            rows.append(tuple(row[n] for n in names))
    return names, rows


def part_rows():
    return delta_rows(PART)[1]


def types_rows():
    return delta_rows(TYPES)[1]


def joined_rows():
    types = {r[0]: r for r in types_rows()}
    return [(v, y, types[int(v)][1]) for (v, y, _m, _d) in part_rows() if int(v) in types]


def shared_rows():
    return [(v, y, m) for (v, y, m, _d) in part_rows() if v != "3"]


def script(port, calls, derived=None):
    return {"sources": [{"name": "part", "path": str(PART)}, {"name": "types", "path": str(TYPES)}],
            "derived": derived if derived is not None else [{"sql": JOINED, "alias": "joined"},
                                                            {"sql": SHARED, "alias": "shared"}],
            "default_conn": conn_string(port), "calls": calls}


def names(timings):
    return [t["phase_name"] for t in timings]


def out(table, target, **extra):
    return {"table": table, "target": target, **extra}


def test_single_outputs_of_a_source_and_of_derived_sql(tds_server):
    result = run_script(script(tds_server.port, [
        {"op": "write", "outputs": [out("part", "t_part")]},
        {"op": "write", "outputs": [out("joined", "t_joined")]},
        {"op": "write", "outputs": [out("pending:1", "t_pending")]},
    ]))
    part, joined, pending = (c["ok"] for c in result["calls"])
    for report in (part, joined, pending):
        assert set(report) == REPORT_KEYS
        assert report["run_mode"] == "execute" and report["validation_status"]["kind"] == "passed"
    assert names(part["phase_timings"]) == ["output_schema_planning", "sql_target_planning"] + SINK
    assert names(joined["phase_timings"]) == ["lazy_sql_planning", "output_schema_planning", "sql_target_planning"] + SINK
    assert part["output_row_count"] == {"kind": "exact", "value": len(part_rows())}
    assert sorted(tds_server.rows("t_part")) == sorted(part_rows())
    assert sorted(tds_server.rows("t_joined")) == sorted(joined_rows())
    assert sorted(tds_server.rows("t_pending")) == sorted(shared_rows())
    assert result["events"].count("output.started") == 3 and result["events"].count("output.completed") == 3


def test_write_all_sharing_a_derived_table_equals_separate_writes(tds_server):
    outputs = [out("shared", "w1"), out("shared", "w2", load_mode="create_and_load"), out("types", "w3")]
    result = run_script(script(tds_server.port, [
        {"op": "write_all", "outputs": outputs},
        {"op": "write", "outputs": [out("shared", "s1")]},
        {"op": "write", "outputs": [out("types", "s3")]},
    ]))
    report = result["calls"][0]["ok"]
    assert set(report) == WRITE_ALL_KEYS
    assert report["all_succeeded"] and report["output_count"] == 3 and report["succeeded_count"] == 3
    assert names(report["phase_timings"]) == ["output_planning", "cache_planning", "workflow_execution", "source_reporting"]
    assert report["cache"]["kind"] == "cache_aliases"
    assert [(a["alias"], a["output_indexes"], a["status"]) for a in report["cache"]["aliases"]] == [
        ("shared", [0, 1], "materialized_and_restored")]
    assert [s["reason"]["kind"] if isinstance(s["reason"], dict) else s["reason"]
            for s in report["cache"]["skipped_candidates"]] != []  # joined: read by no output
    outcomes = report["workflow"]["outputs"]
    assert [o["kind"] for o in outcomes] == ["succeeded"] * 3
    assert names(outcomes[0]["phase_timings"])[:5] == ["lazy_sql_planning", "output_schema_planning",
                                                       "sql_target_planning", "output_stream_setup", "sql_write"]
    assert sorted(tds_server.rows("w1")) == sorted(tds_server.rows("w2")) == sorted(tds_server.rows("s1")) == sorted(shared_rows())
    assert sorted(tds_server.rows("w3")) == sorted(tds_server.rows("s3")) == sorted(types_rows())
    sources = {s["source_name"]: s for s in report["sources"]}
    assert sources["part"]["usage_status"] == "used" and sources["part"]["used_by_output_names"] == ["w1", "w2"]
    # The filter reaches the scan: the one materialising read produced only the shared rows.
    assert sources["part"]["provider_read_stats"]["rows_produced"] == len(shared_rows())
    assert sources["types"]["used_by_output_names"] == ["w3"]
    events = [e for e in result["events"] if e.startswith(("workflow.", "output."))]
    assert events[0] == "workflow.started" and events[events.index("workflow.completed") - 1] == "output.completed"


def test_second_of_three_failing_skips_the_third(tds_server):
    outputs = [out("part", "f1"), out("types", "missing", load_mode="append_existing"), out("joined", "f3")]
    result = run_script(script(tds_server.port, [{"op": "write_all", "cache_mode": "disabled", "outputs": outputs}]))
    report = result["calls"][0]["ok"]
    assert (report["succeeded_count"], report["failed_count"], report["skipped_count"]) == (1, 1, 1)
    assert not report["all_succeeded"]
    assert report["cache"] == {"aliases": [], "kind": "disabled", "reason": None, "skipped_candidates": []}
    assert report["phase_timings"][1] == {"elapsed_micros": None, "phase_name": "cache_planning",
                                          "status": {"kind": "skipped", "reason": "not_executed"}}
    first, failure, skipped = report["workflow"]["outputs"]
    assert first["kind"] == "succeeded" and failure["kind"] == "failure" and skipped["kind"] == "skipped"
    assert skipped["output_name"] == "f3" and skipped["validation_status"]["reason"] == "prior_failure"
    assert "f3" not in [t for t in tds_server.server.database().tables]
    assert sorted(tds_server.rows("f1")) == sorted(part_rows())
    events = result["events"]
    assert "workflow.completed" in events and "workflow.failed" not in events
    assert events.count("output.skipped") == 1 and events.count("output.failed") == 1


def test_write_all_refusals_fail_the_call(tds_server):
    result = run_script(script(tds_server.port, [
        {"op": "write_all", "outputs": [out("part", "a", name="x"), out("types", "b", name="x")]},
        {"op": "write_all", "outputs": [out("part", "a"), out("types", "b", run_mode="dry_run")]},
        {"op": "write", "outputs": [out("part", "a", run_mode="dry_run")]},
        {"op": "write_all", "outputs": []},
    ]))
    dup, dry, single, empty = result["calls"]
    assert dup["error"]["message"] == ("MSSQL workflow planning error: write_all output names must be unique; "
                                       "duplicate output name `x`")
    assert dry["error"]["message"].endswith("write_all requires RunMode::Execute; use dry_run_all_to_mssql for dry-run planning")
    assert single["error"]["message"].endswith(
        "write_to_mssql requires RunMode::Execute; use dry_run_to_mssql for dry-run planning")
    assert empty["ok"]["output_count"] == 0 and names(empty["ok"]["phase_timings"]) == [
        "output_planning", "cache_planning", "workflow_execution", "source_reporting"]
    assert empty["ok"]["cache"]["reason"] == "fewer_than_two_outputs"
    assert tds_server.server.database().tables == {} or not any(k[1] in ("a", "b") for k in tds_server.server.database().tables)


def test_dry_runs_contact_no_server():
    port = closed_port()
    result = run_script(script(port, [
        {"op": "dry_run", "outputs": [out("part", "d1")]},
        {"op": "dry_run", "outputs": [out("joined", "d2")]},
        {"op": "dry_run_all", "outputs": [out("joined", "d1"), out("shared", "d2"), out("types", "d3")]},
        {"op": "dry_run_all", "outputs": []},
        {"op": "dry_run", "outputs": [out("part", "d1", run_mode="execute")]},
        {"op": "dry_run_all", "outputs": [out("part", "d1"), out("types", "d2", run_mode="execute")]},
    ]))
    part, joined, all_, empty, refused, refused_all = result["calls"]
    for report in (part["ok"], joined["ok"]):
        assert set(report) == DRY_KEYS
        assert report["dry_run"] == {"bulk_writer_started": False, "row_production_started": False,
                                     "sql_server_contacted": False, "table_lifecycle_started": False}
        assert report["status"]["kind"] == "dry_run_planned" and report["run_mode"] == "dry_run"
        assert names(report["phase_timings"])[-5:] == DRY_TAIL
        assert all(t["status"] == {"kind": "skipped", "reason": "dry_run"} for t in report["phase_timings"][-5:])
    assert part["ok"]["sql_identity"] == {"hash": None, "reason": None, "status": "absent"}
    assert part["ok"]["used_source_names"] == ["part"] and part["ok"]["source_usage_status"] == "used"
    fnv = 0xcbf29ce484222325
    for byte in JOINED.encode():
        fnv = ((fnv ^ byte) * 0x100000001b3) % (1 << 64)
    assert joined["ok"]["sql_identity"] == {"hash": f"{fnv:016x}", "reason": None, "status": "present"}
    assert joined["ok"]["used_source_names"] == ["part", "types"]
    assert names(joined["ok"]["phase_timings"])[:3] == ["lazy_sql_planning", "output_schema_planning", "sql_target_planning"]
    assert joined["ok"]["target_schema_plan"] == {"diagnostic_count": 0, "output_field_count": 3}
    assert [f["name"] for f in joined["ok"]["output_schema"]] == ["value", "year", "c2"]

    report = all_["ok"]
    assert report["output_count"] == 3 and report["status"]["kind"] == "success"
    assert names(report["phase_timings"]) == ["output_planning", "source_reporting"]
    assert [o["output_name"] for o in report["outputs"]] == ["d1", "d2", "d3"]
    assert {s["source_name"]: s["used_by_output_names"] for s in report["sources"]} == {
        "part": ["d1", "d2"], "types": ["d1", "d3"]}
    assert empty["ok"]["output_count"] == 0 and empty["ok"]["status"] == {"kind": "no_op", "reason": "not_executed"}
    assert refused["error"]["message"].endswith(
        "dry_run_to_mssql requires RunMode::DryRun; use write_to_mssql for execution")
    assert refused_all["error"]["message"].endswith(
        "dry_run_all_to_mssql requires RunMode::DryRun; use write_all for execution")
    events = result["events"]
    assert events.count("workflow.failed") == 1 and events[-3:] == ["output.started", "output.completed", "workflow.failed"]


@pytest.mark.parametrize("workers", [1, 2])
def test_every_workflow_finishes_on_a_runtime_of_one_or_two_workers(tds_server, workers):
    # The caching stage computes the shared table while its scan partitions need workers: on one
    # worker that deadlocked. The driver's timeout turns a hang into a failure.
    outputs = [out("shared", "c1"), out("shared", "c2"), out("types", "c3")]
    result = run_script({**script(tds_server.port, [
        {"op": "write_all", "outputs": outputs},
        {"op": "write", "outputs": [out("part", "p1")]},
        {"op": "write", "outputs": [out("joined", "d1")]},
        {"op": "write", "outputs": [out("pending:1", "d2")]},
    ]), "workers": workers}, timeout=60)
    report, plain, derived, pending = (c.get("ok", c) for c in result["calls"])
    assert report["all_succeeded"], report
    assert [a["status"] for a in report["cache"]["aliases"]] == ["materialized_and_restored"]
    assert sorted(tds_server.rows("c1")) == sorted(tds_server.rows("c2")) == sorted(shared_rows())
    assert sorted(tds_server.rows("c3")) == sorted(types_rows())
    assert plain["output_row_count"]["value"] == len(part_rows()), plain
    assert sorted(tds_server.rows("p1")) == sorted(part_rows())
    assert sorted(tds_server.rows("d1")) == sorted(joined_rows()), derived
    assert sorted(tds_server.rows("d2")) == sorted(shared_rows()), pending
