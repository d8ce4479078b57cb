"""Runs the delta-snapshot developer tool and returns its JSON object."""
import json
import os
import subprocess

from qv_testing import SOURCE_DIR

TOOL = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tools" / "delta-snapshot"


def snapshot(path, version=None):
    """The tool's JSON object; an error object carries "error" (and the tool exits 1)."""
    cmd = [str(TOOL), str(path)]
    if version is not None:
        cmd += ["--version", str(version)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert proc.returncode in (0, 1), f"tool crashed ({proc.returncode}): {proc.stderr}"
    out = json.loads(proc.stdout)
    assert ("error" in out) == (proc.returncode == 1), proc.stdout
    return out
