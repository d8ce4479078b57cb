"""Column-mapped tables whose struct fields sit inside list elements, map keys and values, and
structs inside lists: both readers match them by field id (mode id) or physical name (mode name)
at every depth and return the values pyarrow reads from the file under the mapping's renaming.

The data files are written so that only the mapping can place a field: in mode id the file's names
are unrelated to the table's and every struct's children are stored in reverse order; in mode name
the children are reversed and carry no field ids. The table also has a field the files lack (added
after they were written), read as nulls."""
import collections
import json
import tempfile

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from query_engine import scan_reference as sref
from query_engine.scan_tools import delta_scan, query
from table_formats.delta_kernel.fixture_writer import Table, protocol



def field(name, type_, fid, nullable=True):
    return {"name": name, "type": type_, "nullable": nullable,
            "metadata": {"delta.columnMapping.id": fid, "delta.columnMapping.physicalName": f"col-{fid}-{name}"}}


def struct(*fields):
    return {"type": "struct", "fields": list(fields)}


def array(element):
    return {"type": "array", "elementType": element, "containsNull": True}


# The table as the log records it. `added` (id 20) was added after the data files were written.
SCHEMA = struct(
    field("id", "long", 1),
    field("s", struct(field("a", "integer", 3), field("inner", struct(field("x", "string", 5), field("y", "long", 6)), 4)), 2),
    field("items", array(struct(field("p", "integer", 8), field("q", "string", 9), field("added", "long", 20))), 7),
    field("m", {"type": "map", "keyType": struct(field("k", "integer", 11)),
                "valueType": struct(field("v", "string", 13), field("zs", array(struct(field("z", "integer", 15))), 14)),
                "valueContainsNull": True}, 10),
    field("ll", array(struct(field("w", struct(field("u", "integer", 18)), 17))), 16),
)

ROWS = 50


def logical_rows():
    """The rows as the table shows them (the added field absent: pyarrow's reading fills it)."""
    out = []
    for i in range(ROWS):
        out.append({
            "id": i,
            "s": None if i % 7 == 3 else {"a": i * 10, "inner": None if i % 5 == 1 else {"x": f"x{i}", "y": -i}},
            "items": None if i % 6 == 2 else [{"p": i + j, "q": None if j == 1 else f"q{i}.{j}"} for j in range(i % 4)],
            "m": None if i % 9 == 4 else [({"k": i * 100 + j}, None if j == 2 else {"v": f"v{j}", "zs": [{"z": j}, None, {"z": -j}]})
                                          for j in range(i % 3 + 1)],
            "ll": [{"w": {"u": i}}, None, {"w": None}] if i % 2 else [],
        })
    return out


def physical_type(t, mode):
    """The Arrow type of a Delta type as the file stores it: physical names (mode name) or
    unrelated names (mode id), field ids (mode id only), struct children reversed."""
    if isinstance(t, str):
        return sref.arrow_type(t)
    if t["type"] == "array":
        return pa.list_(physical_type(t["elementType"], mode))
    if t["type"] == "map":
        return pa.map_(physical_type(t["keyType"], mode), physical_type(t["valueType"], mode))
    return pa.struct([physical_field(f, mode) for f in reversed(t["fields"]) if f["name"] != "added"])


def physical_field(f, mode):
    md = f["metadata"]
    if mode == "id":
        return pa.field(f"file_{md['delta.columnMapping.id'] * 7}", physical_type(f["type"], mode), f["nullable"],
                        {b"PARQUET:field_id": str(md["delta.columnMapping.id"]).encode()})
    return pa.field(md["delta.columnMapping.physicalName"], physical_type(f["type"], mode), f["nullable"])


def file_value(v, t, names):
    """A logical value keyed as the file stores it (pyarrow builds structs by name)."""
    if v is None or isinstance(t, str):
        return v
    if t["type"] == "array":
        return [file_value(e, t["elementType"], names) for e in v]
    if t["type"] == "map":
        return [(file_value(k, t["keyType"], names), file_value(x, t["valueType"], names)) for k, x in v]
    return {names(f): file_value(v.get(f["name"]), f["type"], names) for f in t["fields"] if f["name"] != "added"}


def write_table(root, mode):
    t = Table(root)
    schema = pa.schema([physical_field(f, mode) for f in SCHEMA["fields"]])
    fields = {f["name"]: f for f in SCHEMA["fields"]}
    names = (lambda f: f"file_{f['metadata']['delta.columnMapping.id'] * 7}") if mode == "id" else \
        (lambda f: f["metadata"]["delta.columnMapping.physicalName"])
    columns = []
    for f in SCHEMA["fields"]:
        values = [file_value(r[f["name"]], f["type"], names) for r in logical_rows()]
        columns.append(pa.array(values, physical_field(fields[f["name"]], mode).type))
    # Root columns in another order than the table's, two files of two row groups each.
    data = pa.Table.from_arrays(columns, schema=schema).select([4, 2, 0, 3, 1])
    adds = []
    for n, (start, length) in enumerate([(0, 30), (30, 20)]):
        name = f"part-{n}.parquet"
        pq.write_table(data.slice(start, length), t.root / name, row_group_size=16)
        adds.append({"add": {"path": name, "partitionValues": {}, "size": (t.root / name).stat().st_size,
                             "modificationTime": 0, "dataChange": True, "stats": json.dumps({"numRecords": length})}})
    meta = {"metaData": {"id": "t", "format": {"provider": "parquet", "options": {}}, "schemaString": json.dumps(SCHEMA),
                         "partitionColumns": [],
                         "configuration": {"delta.columnMapping.mode": mode, "delta.columnMapping.maxColumnId": "20"},
                         "createdTime": 0}}
    t.commit(0, protocol(2, 5), meta, *adds)
    return t.root


@pytest.fixture(scope="module", params=["id", "name"])
def table(request):
    with tempfile.TemporaryDirectory() as tmp:
        yield write_table(tmp, request.param)


def expected(root):
    schema, rows = sref.read_table(root, 0)
    return schema, rows


def test_the_reference_reading_is_the_logical_data(table):
    # The fixture itself: pyarrow reading the files and renaming by the mapping gives the rows it
    # was written from, with the added field null.
    _, rows = expected(table)
    def with_added(r):
        r = dict(r)
        if r["items"] is not None:
            r["items"] = [dict(e, added=None) if e is not None else None for e in r["items"]]
        return r
    want = [with_added(r) for r in logical_rows()]
    assert [dict(zip(rows.column_names, v)) for v in zip(*(c.to_pylist() for c in rows.columns))] == \
        [{k: (dict_pairs(v) if k == "m" else v) for k, v in r.items()} for r in want]


def dict_pairs(v):
    return None if v is None else [(k, x) for k, x in v]


@pytest.mark.parametrize("backend,batch", [("native", 1000), ("native", 7), ("kernel", 1000), ("kernel", 7)])
def test_both_readers_follow_the_mapping_at_every_depth(table, backend, batch):
    got, _ = delta_scan(table, backend, batch)
    schema, want = expected(table)
    assert got.schema.names == schema.names
    assert [f.type for f in got.schema] == schema.types
    assert collections.Counter(sref.rows(got)) == collections.Counter(sref.rows(want))
    # The values are really there (not a consistent run of nulls).
    items = [e for v in got.column("items").to_pylist() if v for e in v]
    assert sum(e["p"] is not None for e in items) == sum(i % 4 for i in range(ROWS) if i % 6 != 2)


def test_the_engine_reads_nested_mapped_fields(table):
    # Through the SQL engine, a field inside a list element and one inside a map value.
    got = query(table, "SELECT id, items[1].p AS p, map_values(m)[1].v AS v FROM t ORDER BY id").to_pylist()
    rows = logical_rows()
    assert [(r["id"], r["p"], r["v"]) for r in got] == [
        (r["id"], r["items"][0]["p"] if r["items"] else None,
         (r["m"][0][1] or {}).get("v") if r["m"] else None) for r in rows]
