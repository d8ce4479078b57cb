"""The scan tools of this build run as a user runs them: `delta-scan` and `query`, rows out as Arrow IPC."""
import json
import os
import subprocess
import tempfile

import pyarrow.ipc as ipc

from qv_testing import SOURCE_DIR

TOOLS = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tools"


def delta_scan(table, backend, batch, partitions=2):
    """Every row `delta-scan` reads from `table`, and its JSON report."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rows.arrow")
        proc = subprocess.run([str(TOOLS / "delta-scan"), str(table), "--backend", backend, "--partitions", str(partitions),
                               "--batch-size", str(batch), "--arrow", out], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        with ipc.open_file(out) as f:
            return f.read_all(), json.loads(proc.stdout)


def query(table, sql, backend=None, options=()):
    """The result of `sql` over `table` registered as `t`."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rows.arrow")
        cmd = [str(TOOLS / "query"), "--delta", f"t={table}", "--arrow", out]
        if backend:
            cmd += ["--backend", backend]
        for key, value in options:
            cmd += ["--option", f"{key}={value}"]
        proc = subprocess.run(cmd + [sql], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        with ipc.open_file(out) as f:
            return f.read_all()
