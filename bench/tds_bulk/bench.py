"""Bulk-load throughput of the TDS client into the test server's sink mode, against freebcp and tedious
loading the same rows into the same kind of server in the same run. Not a test: figures are ratios.

Run: ./dev bench tds_bulk   (or ./dev run python3 bench/tds_bulk/bench.py [ROWS])   default 1,000,000 rows
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "tds_peers"))

from tds_server.fixtures import start_server  # noqa: E402
from peers import freebcp, freetds_env  # noqa: E402

EXE = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "bench" / "bench_tds_bulk"
PACKET = 32767
# code is nvarchar: the direct encoder writes Arrow text as nvarchar cells.
TABLE = ("CREATE TABLE bench (id int NOT NULL, big bigint NOT NULL, name nvarchar(20) NULL, price decimal(18,4) NULL,"
         " ratio float NULL, ts datetime2(7) NULL, flag bit NULL, code nvarchar(10) NULL)")


def with_sink(load, rows):
    server = start_server(sink=True)
    try:
        server.execute(TABLE)
        seconds = load(server)
        got = server.server.sink_rows
        if got != rows:
            raise SystemExit(f"sink counted {got} rows, expected {rows}")
        return rows / seconds
    finally:
        server.stop()


def child_load(label, command, args, rss=None, rss_key=None):
    """A load by one of our benchmark programs: `command PORT args...` prints JSON with its seconds (and,
    where it measures it, its peak RSS, kept in rss[rss_key])."""
    def load(server):
        out = subprocess.run([*command, str(server.port), *args], capture_output=True, text=True, timeout=3600)
        if out.returncode != 0:
            raise SystemExit(f"{label} failed: {out.stderr[-2000:]}")
        result = json.loads(out.stdout)
        if rss is not None:
            rss[rss_key] = result["peak_rss_kb"]
        return result["seconds"]
    return load


def ours(mode, rows):
    return child_load(f"bench_tds_bulk {mode}", [str(EXE)], [str(rows), mode, str(PACKET)])


def freebcp_load(rows, data, tmp):
    def load(server):
        env = freetds_env(tmp, server, packet_size=PACKET)
        start = time.perf_counter()
        out = freebcp(env, "bench", "in", data, "-c", "-b", str(rows), timeout=3600)
        if out.returncode != 0:
            raise SystemExit(f"freebcp failed: {out.stdout[-1000:]} {out.stderr[-1000:]}")
        return time.perf_counter() - start
    return load


def tedious_load(rows):
    from node_setup import node_modules

    def load(server):
        env = dict(os.environ, NODE_PATH=str(node_modules()))
        out = subprocess.run(["node", str(HERE / "tedious_bulk.js"), str(server.port), str(rows), str(PACKET)],
                             env=env, capture_output=True, text=True, timeout=3600)
        if out.returncode != 0:
            raise SystemExit(f"tedious failed: {out.stderr[-2000:]}")
        return json.loads(out.stdout)["seconds"]
    return load


def write_rows(path, rows):
    with open(path, "w") as f:
        for i in range(rows):
            secs = i % 86400
            ts = time.strftime("%Y-%m-%d", time.gmtime(1704067200 + (i // 86400) * 86400))  # 2024-01-01 + days
            f.write(f"{i}\t{i * 7}\tname{i % 1000}\t{i % 1000000 / 10000:.4f}\t{i * 0.5}\t"
                    f"{ts} {secs // 3600:02d}:{secs // 60 % 60:02d}:{secs % 60:02d}.0000000\t{i % 2}\tc{i % 100}\n")


def print_figures(header, figures, rss=None):
    """Rates in M rows/s, peak memory where measured, then each of ours against each peer."""
    width = max(len(k) for k in figures)
    print(header)
    for name, rate in figures.items():
        print(f"{name:<{width}}  {rate / 1e6:8.3f} M rows/s")
    for label, kb in (rss or {}).items():
        print(f"peak RSS of {label}: {kb / 1024:.1f} MiB")
    for peer in ("freebcp -c", "tedious"):
        if peer in figures:
            for name in [k for k in figures if k.startswith("quorvel")]:
                print(f"{name} / {peer}: {figures[name] / figures[peer]:.2f}x")


def main(argv):
    rows = int(argv[0]) if argv else 1_000_000
    if not EXE.exists():
        print(f"missing {EXE}: build first")
        return 1
    figures = {}
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = pathlib.Path(tmpdir)
        data = tmp / "rows.txt"
        write_rows(data, rows)
        figures["quorvel token rows (framed)"] = with_sink(ours("token", rows), rows)
        figures["quorvel raw payloads (framed)"] = with_sink(ours("framed_raw", rows), rows)
        figures["quorvel raw payloads (direct packets)"] = with_sink(ours("direct_raw", rows), rows)
        figures["quorvel direct encoding (direct packets)"] = with_sink(ours("direct_encoded", rows), rows)
        figures["freebcp -c"] = with_sink(freebcp_load(rows, data, tmp), rows)
        try:
            figures["tedious"] = with_sink(tedious_load(rows), rows)
        except (RuntimeError, SystemExit, OSError) as e:
            print(f"tedious not measured: {e}")
    print_figures(f"rows: {rows}, 8 columns, packet size {PACKET}, server in sink mode", figures)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
