"""Token-row building and encoding of a 10 M-row, 8-column mixed Arrow batch stream on one core (the
row-by-row bulk path: batch checks, value validation, TokenRow building, ROW encoding). The reference in
the same run is the TDS codec encoding the same rows prebuilt. Not a test: figures are rates and ratios.

Run: ./dev bench token_rows   (or ./dev run python3 bench/token_rows/bench.py [ROWS])   default 10,000,000 rows
"""
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "bench" / "bench_token_rows"


def main(argv):
    rows = int(argv[0]) if argv else 10_000_000
    if not EXE.exists():
        print(f"missing {EXE}: build first")
        return 1
    out = subprocess.run(["taskset", "-c", "0", str(EXE), str(rows)], capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        print(out.stderr[-2000:])
        return 1
    r = json.loads(out.stdout)
    ours_rows = r["rows"] / r["seconds"]
    codec_rows = r["rows"] / r["codec_seconds"]
    print(f"rows: {r['rows']}, 8 columns (int, bigint, nvarchar, decimal(18,4), float, datetime2, bit, nvarchar), one core")
    print(f"token rows (check, convert, build, encode)  {ours_rows / 1e6:8.3f} M rows/s  "
          f"{r['bytes'] / r['seconds'] / 1e6:8.1f} MB/s encoded")
    print(f"codec encoding prebuilt rows               {codec_rows / 1e6:8.3f} M rows/s  "
          f"{r['codec_bytes'] / r['codec_seconds'] / 1e6:8.1f} MB/s encoded")
    print(f"token rows / codec alone: {ours_rows / codec_rows:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
