"""Every real table under delta-tables loads, or fails with the error its feature or fixture calls
for; loaded tables' row counts match an independent count; every version of multi-version tables
loads."""
import re

import pyarrow.parquet as pq
import pytest

from qv_testing import DELTA_TABLES
from table_formats.delta_kernel import delta_reference as ref
from table_formats.delta_kernel.snapshot_tool import snapshot

# Tables this reader refuses, with the text the error must contain.
EXPECTED_FAILURES = {
    "delta-rs/simple_table_features": "unsupported Delta minReaderVersion 5",
    "delta-rs/spark-shredded-variant-preview-delta": "unsupported Delta reader feature 'variantShredding-preview'",
    "delta-rs/spark-variant-checkpoint": "unsupported Delta reader feature 'variantType-preview'",
    "delta-rs/spark-variant-stable-feature-checkpoint": "unsupported Delta reader feature 'variantType'",
    "kernel/table-with-geo": "unsupported Delta reader feature 'geospatial'",
    "kernel/unshredded-variant": "unsupported Delta reader feature 'variantType-preview'",
    "spark/variant-stats-nested-no-checkpoint": "unsupported Delta reader feature 'variantShredding-preview'",
    "spark/variant-stats-no-checkpoint": "unsupported Delta reader feature 'variantType'",
    "spark/variant-stats-state-reconstruction": "unsupported Delta reader feature 'variantType'",
    "spark/variant-stats-with-struct-no-checkpoint": "unsupported Delta reader feature 'variantShredding-preview'",
    # Fixture limitations: only a .crc file is left in the log; the deletion-vector file was written
    # under a test-only name prefix the log does not record; the absolute DV path is a template.
    "kernel/crc-malformed": "has no commit or checkpoint files",
    "spark/table-with-dv-small": "file not found: " + str(DELTA_TABLES / "spark/table-with-dv-small/deletion_vector_b6a98cdd-7843-470d-8897-708cdffa38c5.bin"),
    "spark/table-with-dv-large": "file not found: " + str(DELTA_TABLES / "spark/table-with-dv-large/deletion_vector_"),
    "spark/partitioned-table-with-dv-large": "file not found: " + str(DELTA_TABLES / "spark/partitioned-table-with-dv-large/deletion_vector_"),
    "spark/table-with-dv-special-char": "file not found: {{FOLDER_WITH_SPECIAL_CHAR}}/test%dv%prefix-deletion_vector_67bc892e-2979-4760-a78c-856aba806564.bin",
}


def all_tables():
    return sorted(str(p.parent.relative_to(DELTA_TABLES)) for p in DELTA_TABLES.rglob("_delta_log") if p.is_dir())


def commit_versions(table):
    names = (p.name for p in (DELTA_TABLES / table / "_delta_log").iterdir())
    return sorted(int(n[:20]) for n in names if re.fullmatch(r"\d{20}\.json", n))


def dv_key(f):
    dv = f["deletion_vector"]
    if not dv:
        return None
    return ref.dv_id({"storageType": dv["storage_type"], "pathOrInlineDv": dv["path_or_inline_dv"], "offset": dv["offset"]})


def independent_rows(table, f):
    """Rows of one logical file by reading the data file and dropping deleted positions; None when
    the data file is missing (fixture limitation)."""
    path = ref.data_file_path(DELTA_TABLES / table, f["path"])
    if not path.exists():
        return None
    rows = pq.read_metadata(path).num_rows
    if f["deletion_vector"]:
        positions = ref.dv_positions(DELTA_TABLES / table, f["deletion_vector"])
        assert len(positions) == f["dv_cardinality"]
        assert all(p < rows for p in positions)
        rows -= len(positions)
    return rows


@pytest.mark.parametrize("table", all_tables())
def test_table_loads_or_fails_clearly(table):
    out = snapshot(DELTA_TABLES / table)
    if table in EXPECTED_FAILURES:
        assert EXPECTED_FAILURES[table] in out.get("error", ""), out
        return
    assert "error" not in out, out["error"]
    assert out["protocol"]["min_reader_version"] in (1, 2, 3)
    assert out["schema"]
    expected_files = ref.replay(DELTA_TABLES / table, out["version"])
    assert sorted((f["path"], dv_key(f)) for f in out["files"]) == sorted(expected_files)
    total_log, total_read, compared = 0, 0, 0
    for f in out["files"]:
        expected = independent_rows(table, f)
        if f["num_records"] is None:
            continue
        from_log = f["num_records"] - (f["dv_cardinality"] or 0)
        if expected is None:
            # Missing data file (over 4 MiB, not carried over): the log's own numbers stand in.
            expected = from_log
        else:
            compared += 1
        assert from_log == expected, f
        total_log += from_log
        total_read += expected
    assert total_log == total_read


def multi_version_tables():
    return [t for t in all_tables() if t not in EXPECTED_FAILURES and len(commit_versions(t)) > 1]


@pytest.mark.parametrize("table", multi_version_tables())
def test_time_travel_to_every_version(table):
    versions = commit_versions(table)
    latest = snapshot(DELTA_TABLES / table)["version"]
    for v in range(versions[0], latest + 1):
        out = snapshot(DELTA_TABLES / table, v)
        if "error" in out:
            # Only versions whose commits were removed and that no checkpoint covers may fail: the
            # reference replay must fail on them too.
            assert "missing commit file" in out["error"] or "no schemaString" in out["error"], (v, out["error"])
            if "missing commit file" in out["error"]:
                with pytest.raises(FileNotFoundError):
                    ref.replay(DELTA_TABLES / table, v)
            continue
        assert out["version"] == v
        expected = ref.replay(DELTA_TABLES / table, v)
        assert sorted((f["path"], dv_key(f)) for f in out["files"]) == sorted(expected), v


def test_version_beyond_latest_is_an_error():
    out = snapshot(DELTA_TABLES / "delta-rs/simple_table", 99)
    assert "version 99 does not exist" in out["error"]
    assert "latest version" in out["error"] and "is 4" in out["error"]


def test_expected_failures_exist():
    assert set(EXPECTED_FAILURES) <= set(all_tables())


def expected_partition_value(text, delta_type):
    """The typed value of a serialized partition value, in the tool's JSON forms."""
    import datetime
    import decimal

    if text is None or text == "":
        return None
    if delta_type == "string":
        return text
    if delta_type in ("long", "integer", "short", "byte"):
        return int(text)
    if delta_type in ("double", "float"):
        return float(text)
    if delta_type == "boolean":
        return text == "true"
    if delta_type == "date":
        return datetime.date.fromisoformat(text).isoformat()
    if delta_type in ("timestamp", "timestamp_ntz"):
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        if t.tzinfo is not None:
            t = t.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return t.strftime("%Y-%m-%dT%H:%M:%S.%f") + ("Z" if delta_type == "timestamp" else "")
    if delta_type.startswith("decimal"):
        scale = int(delta_type.split(",")[1].rstrip(")"))
        return str(decimal.Decimal(text).quantize(decimal.Decimal(1).scaleb(-scale)))
    if delta_type == "binary":
        return text.encode("utf-8").hex()
    raise AssertionError(delta_type)


def partitioned_json_tables():
    out = []
    for t in all_tables():
        if t in EXPECTED_FAILURES:
            continue
        log = DELTA_TABLES / t / "_delta_log"
        if any(".checkpoint." in p.name for p in log.iterdir()) or commit_versions(t) != list(range(len(commit_versions(t)))):
            continue
        if any(b'"partitionColumns":["' in log.joinpath(f"{v:020d}.json").read_bytes() for v in commit_versions(t)):
            out.append(t)
    return out


@pytest.mark.parametrize("table", partitioned_json_tables())
def test_partition_values_are_typed(table):
    import json as _json

    out = snapshot(DELTA_TABLES / table)
    metadata = None
    for v in commit_versions(table):
        for line in (DELTA_TABLES / table / "_delta_log" / f"{v:020d}.json").read_text().splitlines():
            if line.strip() and "metaData" in _json.loads(line):
                metadata = _json.loads(line)["metaData"]
    fields = {f["name"]: f for f in _json.loads(metadata["schemaString"])["fields"]}
    mapped = "delta.columnMapping.mode" in metadata.get("configuration", {}) and metadata["configuration"]["delta.columnMapping.mode"] != "none"
    active = {k[0]: a for k, a in ref.json_replay(DELTA_TABLES / table, out["version"]).items()}
    assert sorted(active) == sorted(f["path"] for f in out["files"])
    for f in out["files"]:
        raw = active[f["path"]]["partitionValues"]
        for column in metadata["partitionColumns"]:
            field = fields[column]
            key = field["metadata"].get("delta.columnMapping.physicalName", column) if mapped else column
            assert f["partition_values"][column] == expected_partition_value(raw.get(key), field["type"]), (column, raw)


@pytest.mark.parametrize("table", [
    "kernel/v1-multi-part-struct-stats-only", "kernel/v1-single-part-struct-stats-only",
    "kernel/v1-multi-part-partitioned-struct-stats-only", "kernel/v2-classic-parquet-struct-stats-only",
    "kernel/v2-json-sidecars-struct-stats-only", "kernel/v2-parquet-sidecars-struct-stats-only",
    "delta-rs/delta-1.2.1-only-struct-stats",
])
def test_parsed_statistics_of_checkpoints_give_record_counts(table):
    out = snapshot(DELTA_TABLES / table)
    assert out["files"] and all(f["num_records"] is not None for f in out["files"])
    for f in out["files"]:
        rows = independent_rows(table, f)
        assert rows is None or rows == f["num_records"] - (f["dv_cardinality"] or 0)
