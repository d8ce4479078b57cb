"""Snapshot load of a synthetic log with 100,000 add actions (a Parquet checkpoint with 90,000 and
ten JSON commits of 1,000 each) by the delta-snapshot tool, against pyarrow reading the same
checkpoint Parquet file (the cost of just reading that data). Prints the ratio."""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "tools" / "delta-snapshot"
CHECKPOINT_ADDS = 90_000
COMMITS = 10
ADDS_PER_COMMIT = 1_000
RUNS = 7

SCHEMA = json.dumps({"type": "struct", "fields": [
    {"name": "id", "type": "long", "nullable": True, "metadata": {}},
    {"name": "name", "type": "string", "nullable": True, "metadata": {}},
    {"name": "day", "type": "date", "nullable": True, "metadata": {}},
]})


def stats(i):
    return json.dumps({"numRecords": 1000 + i % 7, "minValues": {"id": i * 1000, "name": f"a{i}"},
                       "maxValues": {"id": i * 1000 + 999, "name": f"z{i}"}, "nullCount": {"id": 0, "name": 1}})


def add(i):
    day = f"2024-01-{1 + i % 28:02d}"
    return {"path": f"day={day}/part-{i:06d}-c000.snappy.parquet", "partitionValues": [("day", day)],
            "size": 123456 + i, "modificationTime": 1700000000000 + i, "dataChange": True, "stats": stats(i)}


def write_table(root):
    log = root / "_delta_log"
    log.mkdir(parents=True)
    kv = pa.map_(pa.string(), pa.string())
    schema = pa.schema([
        ("protocol", pa.struct([("minReaderVersion", pa.int32()), ("minWriterVersion", pa.int32())])),
        ("metaData", pa.struct([("id", pa.string()), ("format", pa.struct([("provider", pa.string()), ("options", kv)])),
                                ("schemaString", pa.string()), ("partitionColumns", pa.list_(pa.string())),
                                ("configuration", kv), ("createdTime", pa.int64())])),
        ("add", pa.struct([("path", pa.string()), ("partitionValues", kv), ("size", pa.int64()),
                           ("modificationTime", pa.int64()), ("dataChange", pa.bool_()), ("stats", pa.string())])),
        ("remove", pa.struct([("path", pa.string()), ("deletionTimestamp", pa.int64()), ("dataChange", pa.bool_())])),
    ])
    rows = [{"protocol": {"minReaderVersion": 1, "minWriterVersion": 2}},
            {"metaData": {"id": "bench", "format": {"provider": "parquet", "options": []}, "schemaString": SCHEMA,
                          "partitionColumns": ["day"], "configuration": [], "createdTime": 0}}]
    rows += [{"add": add(i)} for i in range(CHECKPOINT_ADDS)]
    checkpoint_version = 100
    checkpoint = log / f"{checkpoint_version:020d}.checkpoint.parquet"
    pq.write_table(pa.Table.from_pylist(rows, schema=schema), checkpoint)
    (log / "_last_checkpoint").write_text(json.dumps({"version": checkpoint_version, "size": len(rows)}))
    n = CHECKPOINT_ADDS
    for c in range(COMMITS):
        lines = [json.dumps({"commitInfo": {"timestamp": c}})]
        for _ in range(ADDS_PER_COMMIT):
            a = add(n)
            a["partitionValues"] = dict(a["partitionValues"])
            lines.append(json.dumps({"add": a}))
            n += 1
        (log / f"{checkpoint_version + 1 + c:020d}.json").write_text("\n".join(lines) + "\n")
    return checkpoint, n


def time_tool(table):
    out = json.loads(subprocess.run([str(TOOL), str(table), "--summary"], check=True, capture_output=True, text=True).stdout)
    return out


def main():
    if not TOOL.exists():
        print(f"delta-snapshot not built at {TOOL}")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        table = pathlib.Path(tmp) / "table"
        checkpoint, total = write_table(table)
        first = time_tool(table)
        assert first["num_files"] == total, first
        runs = [time_tool(table) for _ in range(RUNS)]
        tool_times = [r["load_seconds"] for r in runs]
        files_times = [r["files_seconds"] for r in runs]
        arrow_times = []
        for _ in range(RUNS):
            t0 = time.perf_counter()
            pq.read_table(checkpoint)
            arrow_times.append(time.perf_counter() - t0)
        # Best-of and median: the best is the steadier figure on a shared machine.
        tool_best, arrow_best = min(tool_times), min(arrow_times)
        tool_median, arrow_median = statistics.median(tool_times), statistics.median(arrow_times)
        print(f"snapshot load ({total} adds: {CHECKPOINT_ADDS} in a checkpoint, {COMMITS} JSON commits): "
              f"best {tool_best * 1000:.1f} ms, median {tool_median * 1000:.1f} ms of {RUNS}")
        print(f"then building the {total} AddFiles (first files() call, not part of the load): "
              f"best {min(files_times) * 1000:.1f} ms, median {statistics.median(files_times) * 1000:.1f} ms")
        print(f"pyarrow read of the checkpoint Parquet: best {arrow_best * 1000:.1f} ms, median {arrow_median * 1000:.1f} ms")
        print(f"ratio snapshot load / pyarrow checkpoint read: {tool_best / arrow_best:.2f} (best), "
              f"{tool_median / arrow_median:.2f} (median)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
