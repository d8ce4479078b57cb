"""Direct row encoding throughput: measure + range plan + in-place encode of a 10 M-row stream of 8
mixed columns (10% nulls), single thread, against memcpy of the same bytes and the token-row path."""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
exe = ROOT / os.environ.get("QV_BUILD_DIR", "build") / "bench" / "bench_direct_encode"
if not exe.exists():
    print(f"missing {exe}: build first")
    sys.exit(1)
sys.exit(subprocess.call([str(exe)] + sys.argv[1:]))
