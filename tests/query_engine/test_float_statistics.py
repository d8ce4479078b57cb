"""Writers leave NaN out of a float column's min/max statistics, while the engine ranks NaN above every
number and finds NaN equal to NaN. A file whose recorded maximum is below a bound may still hold NaN,
so statistics skipping must keep it: every query returns what DuckDB returns over the same rows."""
import collections
import json
import math
import os
import subprocess
import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from qv_testing import SOURCE_DIR
from table_formats.delta_kernel.fixture_writer import Table, protocol

TOOL = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tools" / "query"
NAN = float("nan")

# Per file: the values, then the statistics a writer records for them (NaN left out).
FILES = [
    ([1.0, 2.0, NAN], 1.0, 2.0),
    ([7.0, 8.0], 7.0, 8.0),
    ([3.0, NAN], 3.0, 3.0),
    ([NAN], None, None),
]

# DuckDB's answers over all rows: NaN is greater than every number and equal to itself.
CASES = [
    ("{c} > 5", [7.0, 8.0, NAN, NAN, NAN]),
    ("{c} >= 2.5", [3.0, 7.0, 8.0, NAN, NAN, NAN]),
    ("{c} <> 3", [1.0, 2.0, 7.0, 8.0, NAN, NAN, NAN]),
    ("{c} = 'NaN'", [NAN, NAN, NAN]),
    ("{c} > 'Infinity'", [NAN, NAN, NAN]),
    ("{c} < 5", [1.0, 2.0, 3.0]),
    ("{c} BETWEEN 2 AND 5", [2.0, 3.0]),
    ("{c} = 8", [8.0]),
    ("NOT ({c} <= 2)", [3.0, 7.0, 8.0, NAN, NAN, NAN]),
]

SCHEMA = json.dumps({"type": "struct", "fields": [
    {"name": "x", "type": "double", "nullable": True, "metadata": {}},
    {"name": "y", "type": "float", "nullable": True, "metadata": {}},
]})


def write_table(root):
    t = Table(root)
    adds = []
    for i, (values, lo, hi) in enumerate(FILES):
        name = f"part-{i}.parquet"
        pq.write_table(pa.table({"x": pa.array(values, pa.float64()), "y": pa.array(values, pa.float32())}),
                       t.root / name)
        stats = {"numRecords": len(values), "nullCount": {"x": 0, "y": 0}}
        if lo is not None:
            stats["minValues"] = {"x": lo, "y": lo}
            stats["maxValues"] = {"x": hi, "y": hi}
        adds.append({"add": {"path": name, "partitionValues": {}, "size": (t.root / name).stat().st_size,
                             "modificationTime": 0, "dataChange": True, "stats": json.dumps(stats)}})
    meta = {"metaData": {"id": "t", "format": {"provider": "parquet", "options": {}}, "schemaString": SCHEMA,
                         "partitionColumns": [], "configuration": {}, "createdTime": 0}}
    t.commit(0, protocol(), meta, *adds)


def key(v):
    return "NaN" if math.isnan(v) else v


@pytest.fixture(scope="module")
def table():
    with tempfile.TemporaryDirectory() as tmp:
        write_table(tmp)
        yield Path(tmp)


@pytest.mark.parametrize("backend", ["native", "kernel"])
@pytest.mark.parametrize("column", ["x", "y"])
@pytest.mark.parametrize("predicate,expected", CASES)
def test_nan_rows_survive_statistics_skipping(table, backend, column, predicate, expected):
    where = predicate.format(c=column)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "rows.arrow")
        proc = subprocess.run([str(TOOL), "--delta", f"t={table}", "--backend", backend, "--arrow", out,
                               f"SELECT {column} FROM t WHERE {where}"], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        with ipc.open_file(out) as f:
            got = f.read_all().column(0).to_pylist()
    assert collections.Counter(map(key, got)) == collections.Counter(map(key, expected)), where


def test_statistics_still_skip_where_nan_cannot_matter(table):
    # x < 5 holds for no NaN, so the file of 7 and 8 is skipped by its minimum.
    proc = subprocess.run([str(TOOL), "--delta", f"t={table}", "SELECT x FROM t WHERE x < 5"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    metrics = json.loads(proc.stderr)
    assert metrics[0]["files_planned"] < len(FILES)
