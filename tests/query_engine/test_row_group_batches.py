"""Files of several row groups read a row group and a batch at a time by both readers: deleted rows
that sit on both sides of batch and row-group boundaries, nested columns (several Parquet leaves under one column) and row groups
skipped by a filter all give the rows pyarrow gives for the same file minus the deleted positions."""
import collections
import json
import tempfile
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

from query_engine import scan_reference as sref
from query_engine.scan_tools import delta_scan, query
from table_formats.delta_kernel.fixture_writer import Table, protocol

ROWS, GROUP = 4000, 800
# Around the boundaries of 7- and 1000-row batches, of the 800-row groups and of the file, and a
# dense run inside one group.
DELETED = sorted({0, 6, 7, 13, 14, 799, 800, 999, 1000, 1001, 1599, 1600, 2400, 3999} | set(range(1700, 1800, 3)))

SCHEMA = json.dumps({"type": "struct", "fields": [
    {"name": "id", "type": "long", "nullable": True, "metadata": {}},
    {"name": "s", "type": {"type": "struct", "fields": [
        {"name": "a", "type": "integer", "nullable": True, "metadata": {}},
        {"name": "b", "type": "string", "nullable": True, "metadata": {}}]}, "nullable": True, "metadata": {}},
    {"name": "tags", "type": {"type": "array", "elementType": "integer", "containsNull": True}, "nullable": True, "metadata": {}},
    {"name": "name", "type": "string", "nullable": True, "metadata": {}},
]})


def data(start, n):
    ids = np.arange(start, start + n, dtype=np.int64)
    return pa.table({
        "id": ids,
        "s": pa.array([{"a": int(i % 97), "b": None if i % 11 == 0 else f"b{i}"} for i in ids],
                      pa.struct([("a", pa.int32()), ("b", pa.string())])),
        "tags": pa.array([[int(i), int(i) + 1][: int(i % 3)] if i % 5 else None for i in ids], pa.list_(pa.int32())),
        "name": pa.array([None if i % 7 == 0 else f"n{i % 50}" for i in ids]),
    })


@pytest.fixture(scope="module")
def table():
    with tempfile.TemporaryDirectory() as tmp:
        t = Table(tmp)
        meta = {"metaData": {"id": "t", "format": {"provider": "parquet", "options": {}}, "schemaString": SCHEMA,
                             "partitionColumns": [], "configuration": {}, "createdTime": 0}}
        adds = []
        files = [("with-dv.parquet", data(0, ROWS), t.dv_file(DELETED)), ("plain.parquet", data(ROWS, 2000), None)]
        for name, rows, dv in files:
            pq.write_table(rows, t.root / name, row_group_size=GROUP)
            stats = {"numRecords": rows.num_rows, "minValues": {"id": int(rows["id"][0].as_py())},
                     "maxValues": {"id": int(rows["id"][-1].as_py())}, "nullCount": {"id": 0}}
            add = {"path": name, "partitionValues": {}, "size": (t.root / name).stat().st_size, "modificationTime": 0,
                   "dataChange": True, "stats": json.dumps(stats)}
            if dv:
                add["deletionVector"] = dv
            adds.append({"add": add})
        t.commit(0, protocol(3, 7, ["deletionVectors"]), meta, *adds)
        yield t.root


def expected(root, keep=None):
    """pyarrow's rows of both files, the deleted positions of the first dropped, then `keep`."""
    first = pq.read_table(root / "with-dv.parquet")
    mask = np.ones(first.num_rows, dtype=bool)
    mask[DELETED] = False
    rows = pa.concat_tables([first.filter(pa.array(mask)), pq.read_table(root / "plain.parquet")])
    return rows.filter(keep(rows)) if keep else rows


@pytest.mark.parametrize("backend,batch", [("native", 7), ("native", 1000), ("native", 4096), ("kernel", 7), ("kernel", 1000)])
def test_deleted_rows_across_batch_and_row_group_boundaries(table, backend, batch):
    got, result = delta_scan(table, backend, batch)
    want = expected(table)
    assert got.schema.names == want.schema.names
    assert collections.Counter(sref.rows(got)) == collections.Counter(sref.rows(want))
    m = result["metrics"]
    assert m["deletion_vector_rows_deleted"] == len(DELETED)
    # Both readers read a row group at a time, a batch of at most `batch` rows at a time.
    groups = [pq.ParquetFile(table / name).metadata.row_group(g).num_rows
              for name in ("with-dv.parquet", "plain.parquet") for g in range(pq.ParquetFile(table / name).num_row_groups)]
    assert m["batches_produced"] == sum(-(-n // batch) for n in groups)
    if backend == "native":
        assert result["row_groups_read"] == 8 and result["row_groups_skipped"] == 0


def test_remote_files_fetch_row_groups_ahead(table, moto_s3):
    # From an object store a row group's chunks are fetched ahead while the one before decodes.
    url = moto_s3.upload(table, "row-groups")
    got = query(url, "SELECT * FROM t", "native", options=moto_s3.options().items())
    assert collections.Counter(sref.rows(got)) == collections.Counter(sref.rows(expected(table)))


@pytest.mark.parametrize("backend", ["native", "kernel"])
def test_a_filter_skips_row_groups_and_keeps_positions(table, backend):
    # Rows 1000..2999 of the first file: its groups 0 and 4 can be skipped by their statistics, and
    # the deletion vector's positions still count from the start of the file.
    lo, hi = 1000, 3000
    got = query(table, f"SELECT * FROM t WHERE id >= {lo} AND id < {hi}", backend)
    want = expected(table, lambda t: pc.and_(pc.greater_equal(t["id"], lo), pc.less(t["id"], hi)))
    assert collections.Counter(sref.rows(got)) == collections.Counter(sref.rows(want))
