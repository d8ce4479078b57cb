"""The output sink's throughput: a generated 8-column Arrow stream through the whole sink (connect,
create, bulk load) into the test server's sink mode, token rows and direct raw bulk, against freebcp -c
and tedious loading the same rows in the same run. Prints rows/s, ratios and the sink's peak RSS.

Run: ./dev bench sink   (or ./dev run python3 bench/sink/bench.py [ROWS])   default 10,000,000 rows
"""
import importlib.util
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "bench" / "bench_sink"

# The peers, their table and their rows are those of the bulk-load benchmark.
_spec = importlib.util.spec_from_file_location("tds_bulk_bench", ROOT / "bench" / "tds_bulk" / "bench.py")
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)


def sink(backend, rows, rss):
    return peers.child_load(f"bench_sink {backend}", [str(EXE)], [str(rows), backend, str(peers.PACKET)], rss, backend)


def main(argv):
    rows = int(argv[0]) if argv else 10_000_000
    if not EXE.exists():
        print(f"missing {EXE}: build first")
        return 1
    figures, rss = {}, {}
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = pathlib.Path(tmpdir)
        figures["quorvel sink, token rows"] = peers.with_sink(sink("token", rows, rss), rows)
        figures["quorvel sink, direct raw bulk"] = peers.with_sink(sink("direct_raw", rows, rss), rows)
        data = tmp / "rows.txt"
        peers.write_rows(data, rows)
        figures["freebcp -c"] = peers.with_sink(peers.freebcp_load(rows, data, tmp), rows)
        try:
            figures["tedious"] = peers.with_sink(peers.tedious_load(rows), rows)
        except (RuntimeError, SystemExit, OSError) as e:
            print(f"tedious not measured: {e}")
    peers.print_figures(f"rows: {rows}, 8 columns, packet size {peers.PACKET}, server in sink mode", figures,
                        {f"the sink ({backend})": kb for backend, kb in rss.items()})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
