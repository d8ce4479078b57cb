"""Token-row codec throughput: bulk ROW encoding and reply ROW decoding of 8 mixed columns."""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
exe = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "bench" / "bench_tds_codec"
if not exe.exists():
    print(f"missing {exe}: build first")
    sys.exit(1)
sys.exit(subprocess.call([str(exe)] + sys.argv[1:]))
