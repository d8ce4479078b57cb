"""Every real table the Delta log layer loads, at every version, scanned through both reader
backends, yields exactly the rows the independent pyarrow reader reads: deletion vectors dropped,
partition values filled, column mapping applied."""
import collections
import json
import os
import subprocess
import tempfile

import pyarrow.ipc as ipc
import pytest

from qv_testing import DELTA_TABLES, SOURCE_DIR
from query_engine import scan_reference as sref
from table_formats.delta_kernel.test_real_tables import EXPECTED_FAILURES, all_tables, commit_versions

TOOL = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tools" / "delta-scan"


def scan(table, *args):
    """(JSON output, pyarrow Table or None) of one delta-scan run."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rows.arrow")
        proc = subprocess.run([str(TOOL), str(table), "--arrow", out, *map(str, args)], capture_output=True, text=True, timeout=300)
        assert proc.returncode in (0, 1), f"tool crashed ({proc.returncode}): {proc.stderr}"
        result = json.loads(proc.stdout)
        if proc.returncode == 1:
            return result, None
        with ipc.open_file(out) as f:
            return result, f.read_all()


def latest_version(table):
    versions = commit_versions(table)
    return max(versions) if versions else None


def cases():
    out = []
    for t in all_tables():
        if t in EXPECTED_FAILURES:
            continue
        versions = commit_versions(t)
        if not versions:
            continue
        for v in range(versions[0], max(versions) + 1):
            out.append((t, v))
    return out


@pytest.mark.parametrize("table,version", cases())
def test_both_backends_read_the_reference_rows(table, version):
    path = DELTA_TABLES / table
    try:
        schema, expected = sref.read_table(path, version)
    except (FileNotFoundError, KeyError):
        # Not reconstructible (a removed commit, metadata without a schema): the scan must fail too.
        result, got = scan(path, "--version", version)
        assert got is None and "error" in result, result
        return
    except sref.MissingDataFile as e:
        pytest.skip(f"fixture limitation: data file not carried over ({e})")
    want = collections.Counter(sref.rows(expected))
    runs = [("native", ["--batch-size", 1000]), ("kernel", ["--batch-size", 1000])]
    if expected.num_rows <= 20_000:
        # Small batches that cut through row groups, files read strictly one at a time.
        runs.append(("native", ["--batch-size", 7, "--option", "native_async_prefetch_file_count_per_partition=0",
                                "--option", "max_concurrent_file_reads_per_scan=1"]))
    for backend, extra in runs:
        result, got = scan(path, "--version", version, "--backend", backend, "--partitions", 3, *extra)
        if backend == "kernel" and sref.read_table.beyond_end:
            # Sequential consumption checks that the file covered every deleted position.
            assert got is None and "unconsumed entries after file completion" in result["error"], result
            continue
        assert got is not None, (backend, result)
        assert [f.name for f in got.schema] == schema.names, backend
        assert [f.type for f in got.schema] == schema.types, backend
        assert result["rows"] == expected.num_rows, backend
        assert collections.Counter(sref.rows(got)) == want, backend
        m = result["metrics"]
        assert m["rows_produced"] == expected.num_rows and m["files_completed"] == m["files_started"], (backend, m)
