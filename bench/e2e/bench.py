"""The whole pipeline: a generated Delta table (8 columns, partitioned by flag, per-file statistics)
registered in a session and written as one output through the engine and the writer into the test
server's sink mode, once from the C++ entry (bench_e2e) and once from Python through `import quorvel`
(python_entry.py, as a user writes it), against freebcp -c and tedious loading the same rows in the same
run. Prints rows/s, ratios, the Python layer's overhead against the C++ entry and the peak RSS.

The same run measures our wire ceiling on the same rows: the table's Parquet files read into memory
first, then only the writer's part timed (direct encoding over direct packets into the same kind of
sink, `bench_e2e ... wire`). `e2e / wire ceiling` is what the reading, the engine and the handoff leave
of what the writer alone can send. The ceiling's process holds the whole table's rows (about 1 GB at
10 M rows).

Run: ./dev bench e2e   (or ./dev run python3 bench/e2e/bench.py [ROWS])   default 10,000,000 rows, or
QV_BENCH_E2E_ROWS (QV_BENCH_E2E_ROWS=40000000 ./dev bench e2e: about 1.3 GB of Parquet under the temporary
directory while it runs)
"""
import datetime
import decimal
import importlib.util
import json
import os
import pathlib
import sys
import tempfile
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "bench" / "bench_e2e"
PY_ENTRY = pathlib.Path(__file__).resolve().parent / "python_entry.py"
CPP, PY = "quorvel (C++ entry)", "quorvel (Python)"
WIRE = "wire ceiling (same rows in memory, direct encoding)"

# The peers, their table and their rows are those of the bulk-load benchmark.
_spec = importlib.util.spec_from_file_location("tds_bulk_bench", ROOT / "bench" / "tds_bulk" / "bench.py")
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)

FILE_ROWS = 500_000
FIELDS = [("id", "integer", False), ("big", "long", False), ("name", "string", True),
          ("price", "decimal(18,4)", True), ("ratio", "double", True), ("ts", "timestamp", True),
          ("flag", "boolean", True), ("code", "string", True)]


def file_batch(first, count, flag):
    """Rows first.. of one flag value (the row numbers of bench/tds_bulk with i % 2 == flag)."""
    ids = pa.array(range(first * 2 + flag, (first + count) * 2 + flag, 2), pa.int64())
    i = ids.to_pylist()
    base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    return pa.table({
        "id": pa.array(i, pa.int32()),
        "big": pa.array([v * 7 for v in i], pa.int64()),
        "name": pa.array([f"name{v % 1000}" for v in i]),
        "price": pa.array([decimal.Decimal(v % 1000000).scaleb(-4) for v in i], pa.decimal128(18, 4)),
        "ratio": pa.array([v * 0.5 for v in i], pa.float64()),
        "ts": pa.array([base + datetime.timedelta(seconds=v) for v in i], pa.timestamp("us", tz="UTC")),
        "code": pa.array([f"c{v % 100}" for v in i]),
    })


def stats(table):
    def bound(column, fn):
        value = fn(table.column(column)).as_py()
        if isinstance(value, datetime.datetime):
            return value.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        if isinstance(value, decimal.Decimal):
            return float(value)
        return value
    import pyarrow.compute as pc
    cols = [c for c in table.column_names]
    return json.dumps({"numRecords": table.num_rows,
                       "minValues": {c: bound(c, pc.min) for c in cols},
                       "maxValues": {c: bound(c, pc.max) for c in cols},
                       "nullCount": {c: table.column(c).null_count for c in cols}})


def write_delta(path, rows):
    (path / "_delta_log").mkdir(parents=True)
    schema = {"type": "struct", "fields": [{"name": n, "type": t, "nullable": nullable, "metadata": {}}
                                           for n, t, nullable in FIELDS]}
    actions = [{"protocol": {"minReaderVersion": 1, "minWriterVersion": 2}},
               {"metaData": {"id": str(uuid.uuid4()), "format": {"provider": "parquet", "options": {}},
                             "schemaString": json.dumps(schema), "partitionColumns": ["flag"], "configuration": {},
                             "createdTime": 1704067200000}}]
    per_flag = rows // 2
    for flag in (0, 1):
        count = per_flag + (rows % 2 if flag == 0 else 0)
        for first in range(0, count, FILE_ROWS):
            n = min(FILE_ROWS, count - first)
            table = file_batch(first, n, flag)
            rel = f"flag={'true' if flag else 'false'}/part-{flag}-{first:09d}.parquet"
            (path / rel).parent.mkdir(exist_ok=True)
            pq.write_table(table, path / rel, row_group_size=128 * 1024)
            actions.append({"add": {"path": rel, "partitionValues": {"flag": "true" if flag else "false"},
                                    "size": (path / rel).stat().st_size, "modificationTime": 1704067200000,
                                    "dataChange": True, "stats": stats(table)}})
    with open(path / "_delta_log" / "00000000000000000000.json", "w") as f:
        for a in actions:
            f.write(json.dumps(a) + "\n")


def pipeline(command, path, rss, name):
    return peers.child_load(name, command, [str(path), str(peers.PACKET)], rss, name)


def main(argv):
    rows = int(argv[0]) if argv else int(os.environ.get("QV_BENCH_E2E_ROWS", "10000000"))
    if not EXE.exists():
        print(f"missing {EXE}: build first")
        return 1
    figures, rss = {}, {}
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = pathlib.Path(tmpdir)
        table = tmp / "delta"
        write_delta(table, rows)
        size = sum(p.stat().st_size for p in table.rglob("*.parquet"))
        figures[CPP] = peers.with_sink(pipeline([str(EXE)], table, rss, CPP), rows)
        figures[PY] = peers.with_sink(pipeline([sys.executable, str(PY_ENTRY)], table, rss, PY), rows)
        figures[WIRE] = peers.with_sink(peers.child_load(WIRE, [str(EXE)], [str(table), str(peers.PACKET), "wire"]), rows)
        data = tmp / "rows.txt"
        peers.write_rows(data, rows)
        figures["freebcp -c"] = peers.with_sink(peers.freebcp_load(rows, data, tmp), rows)
        try:
            figures["tedious"] = peers.with_sink(peers.tedious_load(rows), rows)
        except (RuntimeError, SystemExit, OSError) as e:
            print(f"tedious not measured: {e}")
    peers.print_figures(f"rows: {rows}, 8 columns, partitioned by flag, {size / 1e6:.0f} MB of Parquet, "
                        f"packet size {peers.PACKET}, server in sink mode", figures, rss)
    # Time taken, Python over C++: 1.02x is 2% overhead.
    print(f"python / C++ entry: {figures[CPP] / figures[PY]:.3f}x")
    print(f"e2e / wire ceiling: {figures[CPP] / figures[WIRE]:.2f}x")
    print(f"e2e (Python) / wire ceiling: {figures[PY] / figures[WIRE]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
