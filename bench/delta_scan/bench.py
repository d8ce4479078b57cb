"""Full scans of a generated Delta table (64 files, two partition columns, six data columns with
statistics, and a copy with deletion vectors on 10% of the rows), in the same run:
- the scan API directly (the delta-scan tool) against pyarrow's dataset reader with all cores;
- `SELECT *` through the engine into Arrow batches (bench_engine_scan) against a separate, unlocked
  DuckDB's read_parquet over the same files with the same thread count, consumed the same way;
- a selective partition filter and a selective data filter through the engine: fraction of files kept
  against fraction of the full scan's time;
- the engine's peak RSS against partitions x (prefetch + buffer) x a batch plus a fixed amount.
QV_BENCH_DELTA_ROWS sets the size (default 50,000,000); QV_BENCH_RUNS the runs (best of)."""
import datetime
import decimal
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "tools" / "delta-scan"
ENGINE = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "bench" / "bench_engine_scan"
BATCH = 65536
PREFETCH, BUFFER = 2, 1  # the scan's default prefetched files and output buffer per partition
ROWS = int(os.environ.get("QV_BENCH_DELTA_ROWS", "50000000"))
REGIONS = ["north", "south", "east", "west"]
DAYS = [datetime.date(2024, 1, 1) + datetime.timedelta(days=d) for d in range(16)]
RUNS = int(os.environ.get("QV_BENCH_RUNS", "3"))
SCHEMA = {"type": "struct", "fields": [
    {"name": "id", "type": "long", "nullable": True, "metadata": {}},
    {"name": "qty", "type": "integer", "nullable": True, "metadata": {}},
    {"name": "price", "type": "double", "nullable": True, "metadata": {}},
    {"name": "amount", "type": "decimal(18,2)", "nullable": True, "metadata": {}},
    {"name": "name", "type": "string", "nullable": True, "metadata": {}},
    {"name": "ts", "type": "timestamp", "nullable": True, "metadata": {}},
    {"name": "region", "type": "string", "nullable": True, "metadata": {}},
    {"name": "day", "type": "date", "nullable": True, "metadata": {}},
]}


def portable_bitmap(positions):
    """Delta's deletion-vector payload: magic, then a portable 64-bit RoaringBitmap (one 32-bit
    bitmap, array or bitmap containers)."""
    containers = {}
    for p in positions:
        containers.setdefault(p >> 16, []).append(p & 0xFFFF)
    keys = sorted(containers)
    body = b""
    header = struct.pack("<II", 12346, len(keys))
    descriptive = b"".join(struct.pack("<HH", k, len(containers[k]) - 1) for k in keys)
    offset = 8 + 4 * len(keys) * 2
    offsets, payloads = b"", []
    for k in keys:
        values = sorted(containers[k])
        if len(values) > 4096:
            bits = np.zeros(1024, dtype="<u8")
            arr = np.array(values, dtype=np.uint64)
            np.bitwise_or.at(bits, arr >> 6, np.left_shift(np.uint64(1), arr & np.uint64(63)))
            data = bits.tobytes()
        else:
            data = np.array(values, dtype="<u2").tobytes()
        offsets += struct.pack("<I", offset)
        offset += len(data)
        payloads.append(data)
    body = header + descriptive + offsets + b"".join(payloads)
    return struct.pack("<I", 1681511377) + struct.pack("<Q", 1) + struct.pack("<I", 0) + body


def write_tables(root):
    plain, with_dv = root / "plain", root / "with_dv"
    (plain / "_delta_log").mkdir(parents=True)
    (with_dv / "_delta_log").mkdir(parents=True)
    meta = {"metaData": {"id": "bench", "format": {"provider": "parquet", "options": {}}, "schemaString": json.dumps(SCHEMA),
                         "partitionColumns": ["region", "day"], "configuration": {}, "createdTime": 0}}
    protocol = {"protocol": {"minReaderVersion": 1, "minWriterVersion": 2}}
    dv_protocol = {"protocol": {"minReaderVersion": 3, "minWriterVersion": 7, "readerFeatures": ["deletionVectors"],
                                "writerFeatures": ["deletionVectors"]}}
    plain_log, dv_log = [protocol, meta], [dv_protocol, meta]
    dv_file = with_dv / "deletion_vectors.bin"
    dv_bytes = bytearray(b"\x01")
    per_file = ROWS // 64
    rng = np.random.default_rng(7)
    start = 0
    for i, (region, day) in enumerate((r, d) for r in REGIONS for d in DAYS):
        ids = np.arange(start, start + per_file, dtype=np.int64)
        table = pa.table({
            "id": ids,
            "qty": rng.integers(0, 1000, per_file, dtype=np.int32),
            "price": rng.random(per_file) * 100,
            "amount": pa.array([decimal.Decimal(int(v)).scaleb(-2) for v in ids % 100000], pa.decimal128(18, 2)),
            "name": pa.array(np.char.add("item-", (ids % 5000).astype(str))),
            "ts": pa.array(ids * 1000, pa.timestamp("us", "UTC")),
        })
        rel = f"region={region}/day={day.isoformat()}/part-{i:05d}.parquet"
        (plain / rel).parent.mkdir(parents=True, exist_ok=True)
        pq.write_table(table, plain / rel, row_group_size=1 << 20)
        stats = json.dumps({"numRecords": per_file, "minValues": {"id": int(ids[0])}, "maxValues": {"id": int(ids[-1])},
                            "nullCount": {"id": 0}})
        add = {"path": rel, "partitionValues": {"region": region, "day": day.isoformat()}, "size": (plain / rel).stat().st_size,
               "modificationTime": 0, "dataChange": True, "stats": stats}
        plain_log.append({"add": add})
        deleted = sorted(set(rng.choice(per_file, per_file // 10, replace=False).tolist()))
        payload = portable_bitmap(deleted)
        offset = len(dv_bytes)
        dv_bytes += struct.pack(">I", len(payload)) + payload + struct.pack(">I", zlib.crc32(payload))
        dv_add = dict(add, path=(plain / rel).resolve().as_uri(),
                      deletionVector={"storageType": "p", "pathOrInlineDv": dv_file.resolve().as_uri(), "offset": offset,
                                      "sizeInBytes": len(payload), "cardinality": len(deleted)})
        dv_log.append({"add": dv_add})
        start += per_file
    dv_file.write_bytes(bytes(dv_bytes))
    (plain / "_delta_log" / f"{0:020d}.json").write_text("\n".join(json.dumps(a) for a in plain_log) + "\n")
    (with_dv / "_delta_log" / f"{0:020d}.json").write_text("\n".join(json.dumps(a) for a in dv_log) + "\n")
    return plain, with_dv, per_file * 64


def run_tool(table, backend):
    cpus = os.cpu_count()
    cmd = [str(TOOL), str(table), "--backend", backend, "--partitions", str(cpus), "--consumers", str(cpus),
           "--threads", str(cpus), "--batch-size", "65536"]
    started = time.perf_counter()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True).stdout
    elapsed = time.perf_counter() - started
    # The tool's own peak (VmHWM): ru_maxrss of a child keeps this Python process's peak across exec.
    result = json.loads(out)
    return result, elapsed, result["peak_rss_kb"] * 1024


def run_pyarrow(table):
    started = time.perf_counter()
    dataset = ds.dataset(table, format="parquet", partitioning="hive")
    rows = sum(b.num_rows for b in dataset.to_batches(use_threads=True, batch_size=65536))
    return rows, time.perf_counter() - started


def run_engine(mode, table, where=None, stream_mib=256):
    cpus = os.cpu_count()
    # Both consumers keep up to 256 MiB of the streamed result (with DuckDB's 10 MiB default its
    # read_parquet waits on the one consumer); None keeps DuckDB's default.
    env = dict(os.environ)
    env.pop("QV_BENCH_STREAM_MIB", None)
    if stream_mib is not None:
        env["QV_BENCH_STREAM_MIB"] = str(stream_mib)
    cmd = [str(ENGINE), mode, str(table), str(cpus), str(BATCH)] + ([where] if where else [])
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True, env=env).stdout
    result = json.loads(out)
    return result, result["seconds"]


def files_started(result):
    return sum(m.get("files_started", 0) for m in result.get("metrics", []))


def best(f):
    results = [f() for _ in range(RUNS)]
    return min(results, key=lambda r: r[1])


def main():
    if not TOOL.exists() or not ENGINE.exists():
        print(f"build first: {TOOL}, {ENGINE}")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        plain, with_dv, rows = write_tables(pathlib.Path(tmp))
        deleted = sum(json.loads(line)["add"]["deletionVector"]["cardinality"]
                      for line in (with_dv / "_delta_log" / f"{0:020d}.json").read_text().splitlines() if '"add"' in line)
        py_rows, py_time = best(lambda: run_pyarrow(plain))
        assert py_rows == rows
        print(f"table: {rows:,} rows, 64 files, {os.cpu_count()} cores")
        print(f"pyarrow dataset: {rows / py_time / 1e6:.1f} M rows/s")
        figures = {}
        for backend in ("native", "kernel"):
            out, t, rss = best(lambda: run_tool(plain, backend))
            assert out["rows"] == rows, out
            dv_out, dv_t, dv_rss = best(lambda: run_tool(with_dv, backend))
            assert dv_out["rows"] == rows - deleted, dv_out
            figures[backend] = rows / t
            print(f"{backend}: {rows / t / 1e6:.1f} M rows/s, peak RSS {rss / 2**20:.0f} MiB; "
                  f"with deletion vectors {(rows - deleted) / dv_t / 1e6:.1f} M rows/s, peak RSS {dv_rss / 2**20:.0f} MiB")
            print(f"{backend} / pyarrow: {(rows / t) / (rows / py_time):.2f}x")
            print(f"{backend} with deletion vectors / without: {((rows - deleted) / dv_t) / (rows / t):.2f}x")
        engine_section(plain, with_dv, rows, deleted)
    return 0


def engine_section(plain, with_dv, rows, deleted):
    cpus = os.cpu_count()
    # Peers alternate with ours run by run, so a busy moment hits both.
    runs = {"engine": [], "duckdb": [], "engine_dv": [], "pyarrow": []}
    for _ in range(RUNS):
        for key, mode, table in (("engine", "engine", plain), ("duckdb", "duckdb", plain), ("engine_dv", "engine", with_dv)):
            runs[key].append(run_engine(mode, table))
        runs["pyarrow"].append(run_pyarrow(plain))
    (eng, eng_t), (duck, duck_t), (dv, dv_t) = (min(runs[k], key=lambda r: r[1]) for k in ("engine", "duckdb", "engine_dv"))
    py_time = min(t for _, t in runs["pyarrow"])
    assert eng["rows"] == rows and duck["rows"] == rows and dv["rows"] == rows - deleted, (eng, duck, dv)
    print(f"engine SELECT * into Arrow batches: {rows / eng_t / 1e6:.1f} M rows/s; "
          f"DuckDB read_parquet ({cpus} threads): {rows / duck_t / 1e6:.1f} M rows/s")
    print(f"engine / duckdb read_parquet: {duck_t / eng_t:.2f}x")
    print(f"engine / pyarrow (same runs): {py_time / eng_t:.2f}x")
    print(f"engine with deletion vectors / without: {((rows - deleted) / dv_t) / (rows / eng_t):.2f}x")

    day = DAYS[5].isoformat()
    per_file = rows // 64
    lo, hi = per_file * 20, per_file * 24  # the ids of four whole files
    for label, where in (("partition filter", f"day = DATE '{day}'"), ("data filter", f"id >= {lo} AND id < {hi}")):
        sel, sel_t = best(lambda: run_engine("engine", plain, where))
        _, duck_sel_t = best(lambda: run_engine("duckdb", plain, where))
        kept = files_started(sel) / 64
        print(f"{label} ({where}): {sel['rows']:,} rows, files kept {kept:.3f}, time {sel_t / eng_t:.3f} of the full scan "
              f"(DuckDB read_parquet {duck_sel_t / duck_t:.3f})")

    one, _ = best(lambda: run_engine("engine", plain, f"day = DATE '{day}' AND region = 'north'"))
    fixed = one["peak_rss_kb"] * 1024
    sample = pq.read_table(next(plain.rglob("*.parquet"))).slice(0, BATCH)
    batch_bytes = sample.nbytes + 2 * BATCH * 16  # plus the two partition columns
    bound = cpus * (PREFETCH + BUFFER) * batch_bytes + fixed
    peak = max(r[0]["peak_rss_kb"] for r in runs["engine"]) * 1024
    arrow_peak = max(r[0]["arrow_peak_kb"] for r in runs["engine"]) * 1024
    # The same scan with DuckDB's default result buffer: the scan's own memory, without the 256 MiB
    # the consumer above may hold.
    lean = [run_engine("engine", plain, stream_mib=None)[0] for _ in range(RUNS)]
    lean_peak = max(r["peak_rss_kb"] for r in lean) * 1024
    lean_arrow = max(r["arrow_peak_kb"] for r in lean) * 1024
    print(f"engine peak RSS {peak / 2**20:.0f} MiB (Arrow buffers {arrow_peak / 2**20:.0f} MiB at most); "
          f"with DuckDB's default result buffer {lean_peak / 2**20:.0f} MiB (Arrow {lean_arrow / 2**20:.0f} MiB)")
    print(f"bound {cpus} partitions x ({PREFETCH} prefetch + {BUFFER} buffer) x {batch_bytes / 2**20:.1f} MiB batch + "
          f"{fixed / 2**20:.0f} MiB fixed (one-file scan) = {bound / 2**20:.0f} MiB: "
          f"{'under' if lean_peak <= bound else 'OVER'}")


if __name__ == "__main__":
    sys.exit(main())
