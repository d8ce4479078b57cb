"""An independent reader of a Delta table's rows for the scan tests: the active files by the
reference log replay, each data file read with pyarrow, deleted positions dropped, columns matched
by field id or physical name under column mapping, partition values filled from their text."""
import datetime
import decimal
import json
import re
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

from table_formats.delta_kernel import delta_reference as ref

PRIMITIVES = {
    "string": pa.string(), "long": pa.int64(), "integer": pa.int32(), "short": pa.int16(), "byte": pa.int8(),
    "float": pa.float32(), "double": pa.float64(), "boolean": pa.bool_(), "binary": pa.binary(),
    "date": pa.date32(), "void": pa.null(), "timestamp": pa.timestamp("us", "UTC"), "timestamp_ntz": pa.timestamp("us"),
}


class MissingDataFile(Exception):
    pass


def arrow_type(t):
    if isinstance(t, str):
        if t in PRIMITIVES:
            return PRIMITIVES[t]
        m = re.fullmatch(r"decimal\((\d+),\s*(\d+)\)", t)
        if m:
            return pa.decimal128(int(m.group(1)), int(m.group(2)))
        raise AssertionError(f"unknown type {t}")
    if t["type"] == "struct":
        return pa.struct([pa.field(f["name"], arrow_type(f["type"]), f.get("nullable", True)) for f in t["fields"]])
    if t["type"] == "array":
        return pa.list_(arrow_type(t["elementType"]))
    if t["type"] == "map":
        return pa.map_(arrow_type(t["keyType"]), arrow_type(t["valueType"]))
    raise AssertionError(f"unknown type {t}")


def _checkpoints(log, version):
    """Checkpoint files by version (at or below `version`), newest first."""
    found = {}
    for f in log.iterdir():
        m = re.fullmatch(r"(\d{20})\.checkpoint\.(?:(\d{10})\.(\d{10})\.parquet|parquet|[^.]+\.(?:json|parquet))", f.name)
        if m and int(m.group(1)) <= version:
            found.setdefault(int(m.group(1)), []).append(f)
    return sorted(found.items(), reverse=True)


def _metadata_in(files):
    for f in files:
        if f.name.endswith(".json"):
            for line in f.read_text().splitlines():
                if line.strip() and "metaData" in json.loads(line):
                    return json.loads(line)["metaData"]
        else:
            table = pq.read_table(f)
            if "metaData" in table.column_names:
                for row in table.column("metaData").to_pylist():
                    if row and row.get("schemaString"):
                        return row
    return None


def metadata_at(table, version):
    """The newest metaData: in the commits after the newest checkpoint, else in that checkpoint."""
    log = Path(table) / "_delta_log"
    checkpoints = _checkpoints(log, version)
    start = checkpoints[0][0] + 1 if checkpoints else 0
    for v in range(version, start - 1, -1):
        f = log / f"{v:020d}.json"
        if not f.exists():
            raise FileNotFoundError(str(f))
        for line in reversed(f.read_text().splitlines()):
            if line.strip() and "metaData" in json.loads(line):
                return json.loads(line)["metaData"]
    if checkpoints:
        found = _metadata_in(checkpoints[0][1])
        if found:
            return found
    raise FileNotFoundError("no metaData")


class Mapping:
    def __init__(self, metadata):
        conf = metadata.get("configuration") or {}
        if isinstance(conf, list):  # checkpoint maps come back as pairs
            conf = dict(conf)
        self.mode = conf.get("delta.columnMapping.mode", "none")

    def physical(self, field):
        if self.mode == "none":
            return field["name"]
        return field.get("metadata", {}).get("delta.columnMapping.physicalName", field["name"])

    def field_id(self, field):
        if self.mode == "none":
            return None
        return field.get("metadata", {}).get("delta.columnMapping.id")


def _field_id(f):
    md = f.metadata or {}
    v = md.get(b"PARQUET:field_id")
    return int(v) if v is not None else None


def _find(struct_type, field, mapping):
    fid = mapping.field_id(field)
    names = [struct_type.field(i) for i in range(struct_type.num_fields)]
    if fid is not None:
        hits = [i for i, f in enumerate(names) if _field_id(f) == fid]
        if len(hits) == 1:
            return hits[0]
    for i, f in enumerate(names):
        if f.name == mapping.physical(field):
            return i
    return None


def conform(array, dtype, mapping):
    """The file's column as the table's (logical) type."""
    target = arrow_type(dtype)
    if array is None:
        return pa.nulls(0, target)
    if isinstance(dtype, dict) and dtype["type"] == "struct":
        children = []
        for f in dtype["fields"]:
            i = _find(array.type, f, mapping)
            child = array.field(i) if i is not None else pa.nulls(len(array), arrow_type(f["type"]))
            children.append(conform(child, f["type"], mapping) if i is not None else child)
        return pa.StructArray.from_arrays(children, fields=list(target), mask=array.is_null())
    if isinstance(dtype, dict) and dtype["type"] == "array":
        values = conform(array.values, dtype["elementType"], mapping)
        return pa.ListArray.from_arrays(array.offsets, values, type=target, mask=array.is_null())
    if isinstance(dtype, dict) and dtype["type"] == "map":
        keys = conform(array.keys, dtype["keyType"], mapping)
        items = conform(array.items, dtype["valueType"], mapping)
        return pa.MapArray.from_arrays(array.offsets, keys, items, type=target, mask=array.is_null())
    return array.cast(target)


def partition_value(text, dtype):
    if text is None or (text == "" and dtype != "binary") or (text == "" and dtype == "binary"):
        return None
    if dtype == "string":
        return text
    if dtype in ("long", "integer", "short", "byte"):
        return int(text)
    if dtype in ("double", "float"):
        return float(text)
    if dtype == "boolean":
        return text == "true"
    if dtype == "date":
        return datetime.date.fromisoformat(text)
    if dtype in ("timestamp", "timestamp_ntz"):
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        if dtype == "timestamp":
            return t.replace(tzinfo=datetime.timezone.utc) if t.tzinfo is None else t.astimezone(datetime.timezone.utc)
        return t.astimezone(datetime.timezone.utc).replace(tzinfo=None) if t.tzinfo else t
    if dtype.startswith("decimal"):
        return decimal.Decimal(text)
    if dtype == "binary":
        return text.encode("utf-8")
    raise AssertionError(dtype)


def _dv(dv):
    return {"storage_type": dv["storageType"], "path_or_inline_dv": dv["pathOrInlineDv"],
            "size_in_bytes": dv["sizeInBytes"], "offset": dv.get("offset")}


def read_table(table, version):
    """(logical schema, rows as a pyarrow Table) of the table at version. `read_table.beyond_end`
    tells whether a deletion vector names a position at or past its file's last row."""
    table = Path(table)
    metadata = metadata_at(table, version)
    mapping = Mapping(metadata)
    schema = json.loads(metadata["schemaString"])
    partition_columns = metadata.get("partitionColumns") or []
    out_schema = pa.schema([pa.field(f["name"], arrow_type(f["type"])) for f in schema["fields"]])
    pieces = []
    read_table.beyond_end = False
    for (_, _), add in sorted(ref.replay(table, version).items()):
        path = ref.data_file_path(table, add["path"])
        if not path.exists():
            raise MissingDataFile(str(path))
        data = pq.read_table(path, coerce_int96_timestamp_unit="us")
        n = data.num_rows
        if add.get("deletionVector"):
            deleted = set(ref.dv_positions(table, _dv(add["deletionVector"])))
            read_table.beyond_end |= any(p >= n for p in deleted)
            keep = pa.array([i not in deleted for i in range(n)])
        else:
            keep = None
        file_struct = pa.struct(list(data.schema))
        columns = []
        values = add.get("partitionValues") or {}
        if isinstance(values, list):
            values = dict(values)
        for f in schema["fields"]:
            if f["name"] in partition_columns:
                v = partition_value(values.get(mapping.physical(f)), f["type"])
                columns.append(pa.array([v] * n, type=arrow_type(f["type"])))
                continue
            i = _find(file_struct, f, mapping)
            if i is None:
                columns.append(pa.nulls(n, arrow_type(f["type"])))
            else:
                columns.append(conform(data.column(i).combine_chunks(), f["type"], mapping))
        piece = pa.Table.from_arrays(columns, schema=out_schema)
        if keep is not None:
            piece = piece.filter(keep)
        pieces.append(piece)
    if not pieces:
        return out_schema, out_schema.empty_table()
    return out_schema, pa.concat_tables(pieces)


def canonical(value):
    if isinstance(value, float) and value != value:
        return "NaN"
    if isinstance(value, dict):
        return tuple(canonical(v) for v in value.values())
    if isinstance(value, (list, tuple)):
        return tuple(canonical(v) for v in value)
    return value


def rows(table):
    return [canonical(r) for r in zip(*(table.column(i).to_pylist() for i in range(table.num_columns)))] if table.num_columns else [()] * table.num_rows
