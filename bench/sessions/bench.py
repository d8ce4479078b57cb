"""Memory of a long-lived process that loads again and again: the e2e benchmark's Delta table written by
`create_and_load` into the test server (sink mode, its own process) LOADS times from one Python process,
(a) with a new Session per load, deleted after it, and (b) through one Session; then both again with each
load a write_all of three derived tables (a sorted one shared by two outputs, so cached, and a GROUP BY);
last (a) again in a host that runs 24 threads of its own before its first Session. Prints each load's resident
memory once its objects are gone (idle) and its peak, then the last load against the warm loads (the most
seen over loads 2-10): a process that keeps memory of earlier loads shows ratios above 1. The peer is
pyarrow's dataset reader reading the same table LOADS times in a process of its own.

Run: ./dev bench sessions   QV_BENCH_SESSIONS_ROWS (default 1,000,000), QV_BENCH_SESSIONS_LOADS (default 30)
"""
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tests"))

from tds_server.process import ServerProcess  # noqa: E402

_spec = importlib.util.spec_from_file_location("e2e_bench", ROOT / "bench" / "e2e" / "bench.py")
e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(e2e)

WARM = range(2, 11)  # loads 2..10: past the first load's one-time costs
TOLERANCE = 1.10


def run_loads(mode, port, table, loads):
    out = subprocess.run([sys.executable, str(HERE / "loads.py"), mode, str(port), str(table), str(loads)],
                         capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(f"{mode} loads failed: {out.stderr[-3000:]}")
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def mib(kb):
    return kb / 1024


def summarize(label, results):
    warm = [r for r in results if r["load"] in WARM]
    later = [r for r in results if r["load"] > max(WARM)]
    warm_idle = max(r["idle_kb"] for r in warm)
    warm_peak = max(r["peak_kb"] for r in warm)
    last_idle = results[-1]["idle_kb"]
    later_peak = max(r["peak_kb"] for r in later) if later else results[-1]["peak_kb"]
    idle_ratio, peak_ratio = last_idle / warm_idle, later_peak / warm_peak
    flat = idle_ratio <= TOLERANCE and peak_ratio <= TOLERANCE
    print(f"{label}: after load 1 {mib(results[0]['idle_kb']):.0f} MiB, warm {mib(warm_idle):.0f} MiB, "
          f"after load {results[-1]['load']} {mib(last_idle):.0f} MiB; peak warm {mib(warm_peak):.0f} MiB, "
          f"later {mib(later_peak):.0f} MiB")
    print(f"{label} last / warm: idle {idle_ratio:.2f}x, peak {peak_ratio:.2f}x "
          f"({'flat' if flat else 'GROWS'}: at most {TOLERANCE:.2f}x)")
    return idle_ratio, peak_ratio, warm_peak


def sql_load_rows(rows):
    """Rows of one derived-SQL load, counted from the table's values (ids 0..rows-1, price
    (id % 1,000,000) / 10,000, code c(id % 100))."""
    shared = sum(1 for v in range(0, rows, 3))
    filtered = sum(1 for v in range(0, rows, 3) if v % 1_000_000 > 100_000)
    return shared + filtered + min(rows, 100)


def main():
    rows = int(os.environ.get("QV_BENCH_SESSIONS_ROWS", "1000000"))
    loads = int(os.environ.get("QV_BENCH_SESSIONS_LOADS", "30"))
    runs = {}
    with tempfile.TemporaryDirectory() as tmpdir:
        table = pathlib.Path(tmpdir) / "delta"
        e2e.write_delta(table, rows)
        with ServerProcess(sink=True) as server:
            counted = 0
            for mode in ("new", "reuse", "new_sql", "reuse_sql", "new_busy"):
                runs[mode] = run_loads(mode, server.port, table, loads)
                got = server.sink_rows() - counted
                counted += got
                want = loads * (sql_load_rows(rows) if mode.endswith("_sql") else rows)
                if got != want:
                    raise SystemExit(f"{mode}: sink counted {got} rows, expected {want}")
        runs["pyarrow"] = run_loads("pyarrow", 0, table, loads)
    print(f"rows: {rows}, {loads} loads per process, create_and_load into the test server in sink mode")
    print("load  " + "  ".join(f"{m + ' idle/peak MiB':>24}" for m in runs))
    for i in range(loads):
        cells = [f"{mib(runs[m][i]['idle_kb']):>11.0f} / {mib(runs[m][i]['peak_kb']):<10.0f}" for m in runs]
        print(f"{i + 1:>4}  " + "  ".join(f"{c:>24}" for c in cells))
    labels = {"new": "new Session per load", "reuse": "one Session reused",
              "new_sql": "new Session per load, derived SQL", "reuse_sql": "one Session reused, derived SQL",
              "new_busy": "new Session per load, busy host",
              "pyarrow": "pyarrow dataset (peer)"}
    figures = {m: summarize(labels[m], runs[m]) for m in runs}
    for mode in ("new", "reuse", "new_sql", "reuse_sql", "new_busy"):
        print(f"{labels[mode]} warm peak / pyarrow's: {figures[mode][2] / figures['pyarrow'][2]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
