"""Snapshot load of the delta_snapshot benchmark's synthetic table (100,000 add actions: a Parquet
checkpoint and ten JSON commits) from S3 (a local moto server) against the same table on disk, by
the delta-snapshot tool in the same run. Prints the ratio."""
import importlib.util
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import json

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "tools" / "delta-snapshot"
RUNS = 7

sys.path.insert(0, str(ROOT / "tests"))
from moto_s3_server import MotoS3  # noqa: E402


def table_writer():
    found = importlib.util.spec_from_file_location("delta_snapshot_bench", ROOT / "bench" / "delta_snapshot" / "bench.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.write_table


def load(url, options=()):
    cmd = [str(TOOL), url, "--summary"]
    for key, value in options:
        cmd += ["--option", f"{key}={value}"]
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def main():
    if not TOOL.exists():
        print(f"delta-snapshot not built at {TOOL}")
        return 1
    server = MotoS3().start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            table = pathlib.Path(tmp) / "table"
            _, total = table_writer()(table)
            url = server.upload(table, "bench/table")
            options = list(server.options().items())
            local_first, s3_first = load(str(table)), load(url, options)
            assert local_first["num_files"] == s3_first["num_files"] == total, (local_first, s3_first)
            local_times, s3_times = [], []
            for _ in range(RUNS):
                local_times.append(load(str(table))["load_seconds"])
                s3_times.append(load(url, options)["load_seconds"])
    finally:
        server.stop()
    local_best, s3_best = min(local_times), min(s3_times)
    local_median, s3_median = statistics.median(local_times), statistics.median(s3_times)
    print(f"snapshot load of {total} adds from disk: best {local_best * 1000:.1f} ms, median {local_median * 1000:.1f} ms of {RUNS}")
    print(f"snapshot load of {total} adds from S3 (moto on 127.0.0.1): best {s3_best * 1000:.1f} ms, "
          f"median {s3_median * 1000:.1f} ms of {RUNS}")
    print(f"ours S3 / ours local: {s3_best / local_best:.2f}x (best), {s3_median / local_median:.2f}x (median)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
