"""The developer query tool runs SQL through the engine: SELECT * over real tables (deletion
vectors, column mapping, partitions, decimals, timestamps without zone) equals the independent
pyarrow reader's rows with both backends; errors exit non-zero with the message on stderr."""
import collections
import json
import os
import subprocess
import tempfile

import pyarrow.ipc as ipc
import pytest

from orchestrator.sql_shapes import EXPECTED, SHAPES
from qv_testing import DELTA_TABLES, SOURCE_DIR
from query_engine import scan_reference as sref
from table_formats.delta_kernel.test_real_tables import commit_versions

TOOL = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tools" / "query"

TABLES = [
    "delta-rs/table-with-dv-small",
    "delta-rs/table_with_column_mapping",
    "delta-rs/delta-0.8.0-partitioned",
    "delta-rs/delta-2.2.0-partitioned-types",
    "kernel/basic-decimal-table",
    "kernel/data-reader-timestamp_ntz",
    "kernel/basic_partitioned",
]


def run(*args):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("backend", ["native", "kernel"])
@pytest.mark.parametrize("table", TABLES)
def test_select_star_equals_the_reference(table, backend):
    path = DELTA_TABLES / table
    version = max(commit_versions(path))
    _, expected = sref.read_table(path, version)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rows.arrow")
        proc = run("--delta", f"t={path}", "--backend", backend, "--arrow", out, "SELECT * FROM t")
        assert proc.returncode == 0, proc.stderr
        with ipc.open_file(out) as f:
            got = f.read_all()
    assert got.schema.names == expected.schema.names
    assert collections.Counter(sref.rows(got)) == collections.Counter(sref.rows(expected))
    metrics = json.loads(proc.stderr)
    assert len(metrics) == 1 and metrics[0]["rows_produced"] >= expected.num_rows


def test_errors_and_help():
    proc = run("--delta", f"t={DELTA_TABLES / 'delta-rs/delta-0.8.0-partitioned'}", "SELECT * FROM missing")
    assert proc.returncode != 0 and "missing" in proc.stderr
    proc = run("--backend", "fast", "SELECT 1")
    assert proc.returncode != 0 and "--backend" in proc.stderr
    # The tool plans as a session does: what a user is refused, it refuses.
    proc = run("--delta", f"t={DELTA_TABLES / 'delta-rs/delta-0.8.0-partitioned'}", "SELECT * FROM t; DROP VIEW t")
    assert proc.returncode != 0 and "single SQL statement" in proc.stderr
    proc = run("--plan-only", "--delta", f"t={DELTA_TABLES / 'delta-rs/delta-0.8.0-partitioned'}", "SELECT count(*) AS n FROM t")
    assert proc.returncode == 0, proc.stderr
    plan = json.loads(proc.stdout)
    assert plan["used_sources"] == [0] and [f["name"] for f in plan["schema"]] == ["n"]
    proc = run("--help")
    assert proc.returncode == 0 and "usage: query" in proc.stdout


@pytest.mark.parametrize("index", range(len(SHAPES)))
def test_every_derived_sql_shape_runs_as_planned(index):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rows.arrow")
        dv = DELTA_TABLES / "delta-rs/table-with-dv-small"
        # After --, a text that starts with a -- comment is the SQL, not an option.
        proc = run("--delta", f"dv={dv}", "--arrow", out, "--", SHAPES[index])
        assert proc.returncode == 0, proc.stderr
        with ipc.open_file(out) as f:
            assert sorted(f.read_all().column("value").to_pylist()) == EXPECTED
