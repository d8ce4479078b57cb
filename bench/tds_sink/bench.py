"""Sink-mode ingest of the TDS test server: rows per second that real clients get into it, and the rate of
its row scanner alone (native C++ and pure Python), so one can tell whether the server is the bottleneck.

Run: ./dev bench tds_sink   (or ./dev run python3 bench/tds_sink/bench.py [ROWS])
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "tds_peers"))

from tds_server import sink  # noqa: E402
from tds_server.fixtures import start_server  # noqa: E402
from tds_server.server import BulkDecoder  # noqa: E402
from peers import freebcp, freetds_env  # noqa: E402

TABLE = "CREATE TABLE bench (a int NOT NULL, b bigint NOT NULL, c nvarchar(20) NULL)"


def freebcp_rate(rows, data, tmp, native):
    server = start_server(sink=True, sink_native=native)
    try:
        server.execute(TABLE)
        env = freetds_env(tmp, server, packet_size=32767)
        start = time.perf_counter()
        out = freebcp(env, "bench", "in", data, "-c", "-b", str(rows), timeout=3600)
        elapsed = time.perf_counter() - start
        got = server.server.sink_rows
        if got != rows:
            raise SystemExit(f"sink counted {got} rows, expected {rows}: {out.stdout[-500:]} {out.stderr[-500:]}")
        return rows / elapsed
    finally:
        server.stop()


def scanner_rate(rows, native):
    from tds_server.sqltypes import make_type  # noqa: F401 (keeps import order obvious)
    meta = (b"\x81\x03\x00" + b"\x00\x00\x00\x00\x08\x00\x38\x01a\x00"
            + b"\x00\x00\x00\x00\x08\x00\x7f\x01b\x00"
            + b"\x00\x00\x00\x00\x09\x00\xe7\x28\x00\x09\x04\xd0\x00\x34\x01c\x00")
    row = b"\xd1" + (7).to_bytes(4, "little") + (9).to_bytes(8, "little") + b"\x08\x00" + "abcd".encode("utf-16-le")
    packet = row * (32000 // len(row))
    per_packet = 32000 // len(row)
    packets = max(1, rows // per_packet)
    decoder = BulkDecoder(sink=True, native=native)
    decoder.feed(meta)
    start = time.perf_counter()
    for _ in range(packets):
        decoder.feed(packet)
    elapsed = time.perf_counter() - start
    assert decoder.count == packets * per_packet
    return decoder.count / elapsed


def main(argv):
    rows = int(argv[0]) if argv else 1_000_000
    if sink._NATIVE is None:
        print("native sink scanner not built (./dev build); only the Python scanner is measured")
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = pathlib.Path(tmpdir)
        data = tmp / "rows.txt"
        with open(data, "w") as f:
            for i in range(rows):
                f.write(f"{i}\t{i * 7}\tname{i % 1000}\n")
        figures = {}
        for native in ([True, False] if sink._NATIVE is not None else [False]):
            label = "native" if native else "python"
            figures[f"scanner only ({label})"] = scanner_rate(rows, native)
            figures[f"freebcp -c -> sink ({label})"] = freebcp_rate(rows, data, tmp, native)
    width = max(len(k) for k in figures)
    print(f"rows: {rows}")
    for name, rate in figures.items():
        print(f"{name:<{width}}  {rate / 1e6:8.3f} M rows/s")
    if "scanner only (native)" in figures:
        ratio = figures["scanner only (native)"] / figures["freebcp -c -> sink (native)"]
        print(f"native scanner headroom over freebcp ingest: {ratio:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
