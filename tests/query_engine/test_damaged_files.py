"""Damaged data files end a scan with an error that names the file, on both readers: never a hang
(the partition's channel left unfinished) and never an abort (an exception escaping a task).

The footers are damaged in one field each, so the metadata accessors of row-group skipping throw:
a column chunk's statistics whose minimum has the wrong length, and a row group that lists fewer
column chunks than the schema has columns."""
import copy
import json
import subprocess
import tempfile

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from query_engine import parquet_footer as pf
from query_engine.scan_tools import TOOLS
from table_formats.delta_kernel.fixture_writer import Table, protocol

SCHEMA = json.dumps({"type": "struct", "fields": [
    {"name": "x", "type": "integer", "nullable": True, "metadata": {}},
    {"name": "y", "type": "string", "nullable": True, "metadata": {}}]})
DATA = pa.table({"x": pa.array(range(100), pa.int32()), "y": [f"s{i}" for i in range(100)]})


def short_minimum(footer):
    # Statistics of x in row group 0: a 2-byte minimum for a 4-byte integer.
    stats = pf.field(pf.field(pf.field(pf.field(footer, 4)[1][0], 1)[1][0], 3), 12)
    pf.set_field(stats, 2, pf.BINARY, b"\x01\x02")
    pf.set_field(stats, 6, pf.BINARY, b"\x01\x02")


def missing_chunk(footer):
    # Row group 0 lists the chunk of x only.
    pf.field(pf.field(footer, 4)[1][0], 1)[1].pop()


def truncated(path):
    data = open(path, "rb").read()
    open(path, "wb").write(data[: len(data) // 2])


def write_table(root, damage):
    t = Table(root)
    name = "part-0.parquet"
    pq.write_table(DATA, t.root / name, row_group_size=40)
    if damage is truncated:
        truncated(t.root / name)
    else:
        body, footer = pf.read_footer(t.root / name)
        footer = copy.deepcopy(footer)
        damage(footer)
        pf.write_footer(t.root / name, body, footer)
    meta = {"metaData": {"id": "t", "format": {"provider": "parquet", "options": {}}, "schemaString": SCHEMA,
                         "partitionColumns": [], "configuration": {}, "createdTime": 0}}
    add = {"add": {"path": name, "partitionValues": {}, "size": (t.root / name).stat().st_size, "modificationTime": 0,
                   "dataChange": True, "stats": json.dumps({"numRecords": DATA.num_rows})}}
    t.commit(0, protocol(1, 2), meta, add)
    return t.root


def query(table, sql, backend):
    # The timeout only turns a hang into a failure; no test here depends on timing.
    return subprocess.run([str(TOOLS / "query"), "--delta", f"t={table}", "--backend", backend, sql],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("damage,backend,sql,error", [
    # Row-group skipping reads the broken statistics while the native reader opens the file.
    (short_minimum, "native", "SELECT * FROM t WHERE x > 5", "during Parquet read setup: unexpected failure: "),
    # ... and the chunk metadata of a column the row group does not list.
    (missing_chunk, "native", "SELECT * FROM t WHERE y = 's5'",
     "during Parquet read setup: unexpected failure: The file only has 1 columns"),
    # The library reader never skips by statistics, but reading a row group on its own fails on
    # them (pyarrow's per-row-group reads fail alike; a whole-file read does not).
    (short_minimum, "kernel", "SELECT count(*), sum(x) FROM t WHERE x > 5",
     "during Parquet batch read: cannot read data file"),
    (missing_chunk, "kernel", "SELECT * FROM t", "row group metadata has only 1 columns"),
    # A file the library reader cannot open fails its read setup, as with the native reader.
    (truncated, "kernel", "SELECT * FROM t", "during Parquet read setup: "),
    (truncated, "native", "SELECT * FROM t", "during Parquet read setup: "),
])
def test_a_damaged_file_fails_the_scan_naming_it(damage, backend, sql, error):
    with tempfile.TemporaryDirectory() as tmp:
        proc = query(write_table(tmp, damage), sql, backend)
    assert proc.returncode == 1, proc.stderr
    assert "file `part-0.parquet`" in proc.stderr and error in proc.stderr, proc.stderr

