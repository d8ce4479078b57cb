"""The Delta tables a user's loads read (written here: pyarrow writes the Parquet, the log is written
by hand; and real ones from ../shared/delta-tables), the outputs made of them, and what the test
server must hold after each load, worked out from the Parquet files with this process's pyarrow
and the tables' logs, never from quorvel.
"""
import datetime
import decimal
import json
import re
import shutil

import pyarrow as pa
import pyarrow.parquet as pq

from qv_testing import DELTA_TABLES, delta_rows
from table_formats.delta_kernel.fixture_writer import Table, protocol
from tds_server.values import DateTime2, DateTimeOffset, Time

D = decimal.Decimal
EXACT = decimal.Context(prec=100)  # the default context rounds to 28 digits
UTC = datetime.timezone.utc
NTZ_PROTOCOL = protocol(reader=3, writer=7, reader_features=["timestampNtz"])

# Precisions and scales across the three ways a decimal can be kept (32-, 64-bit and wider), and both
# ends of the scale: (precision, scale).
DECIMALS = [(1, 0), (5, 2), (9, 4), (10, 0), (18, 0), (18, 18), (19, 6), (28, 10), (38, 0), (38, 38)]
STAMPS = [datetime.datetime(1970, 1, 1), datetime.datetime(1969, 12, 31, 23, 59, 59, 999999),
          datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
          datetime.datetime(2024, 2, 29, 12, 34, 56, 789012), None, datetime.datetime(2000, 1, 1, 0, 0, 0, 1)]
DAYS = [datetime.date(1970, 1, 1), datetime.date(1969, 12, 31), datetime.date(1, 1, 1), datetime.date(9999, 12, 31),
        datetime.date(2024, 2, 29), None, datetime.date(2000, 3, 1)]
WORDS = ["", "plain", "ü€😀 beyond the BMP", "x" * 20000, None, "]'; -- [", "\t\n"]
BLOBS = [b"", bytes(range(256)), b"\x00" * 70000, None, b"ab", b"\xff", b"\x00\x01"]


def decimal_values(precision, scale):
    """Both ends of the range, the smallest step either side of zero, zero, a null, and a long middle value."""
    top = D(10**precision - 1).scaleb(-scale, EXACT)
    step = D(1).scaleb(-scale, EXACT)
    middle = D(int("1234567890" * 4) % 10**precision).scaleb(-scale, EXACT)
    return [top, top.copy_negate(), step, step.copy_negate(), D(0).scaleb(-scale, EXACT), None, middle]


def synthetic_sources():
    """{source: ({column: (Delta type, values)}, Parquet writer options per data file, protocol or None)}"""
    ids = pa.array(range(7), pa.int64())
    decimals = {"id": ("long", ids)}
    for p, s in DECIMALS:
        decimals[f"d{p}_{s}"] = (f"decimal({p},{s})", pa.array(decimal_values(p, s), pa.decimal128(p, s)))
    return {
        # Two files: the decimals once as fixed-length bytes (pyarrow's default) and once, where they fit,
        # as 32- and 64-bit integers (as Spark writes them).
        "decimals": (decimals, [{"store_decimal_as_integer": False}, {"store_decimal_as_integer": True}], None),
        "instants": ({"id": ("long", ids), "at": ("timestamp", pa.array(
            [s and s.replace(tzinfo=UTC) for s in STAMPS], pa.timestamp("us", tz="UTC")))}, [{}], None),
        "clock": ({"id": ("long", ids), "wall": ("timestamp_ntz", pa.array(STAMPS, pa.timestamp("us"))),
                   "day": ("date", pa.array(DAYS, pa.date32()))}, [{}], NTZ_PROTOCOL),
        "blobs": ({"id": ("long", ids), "s": ("string", pa.array(WORDS, pa.string())),
                   "b": ("binary", pa.array(BLOBS, pa.binary()))}, [{}], None),
    }


def write_synthetic(root, name, columns, files, proto):
    """A Delta table of the columns' rows split over `files` data files (rows taken in turn)."""
    table = Table(root / name)
    whole = pa.table({c: arr for c, (_, arr) in columns.items()})
    adds = []
    for i, options in enumerate(files):
        part = whole.take([r for r in range(whole.num_rows) if r % len(files) == i])
        path = f"part-{i:05d}.parquet"
        pq.write_table(part, table.root / path, **options)
        adds.append({"add": {"path": path, "partitionValues": {}, "size": (table.root / path).stat().st_size,
                             "modificationTime": 0, "dataChange": True,
                             "stats": json.dumps({"numRecords": part.num_rows})}})
    schema = {"type": "struct", "fields": [{"name": c, "type": t, "nullable": True, "metadata": {}}
                                           for c, (t, _) in columns.items()]}
    meta = {"metaData": {"id": name, "format": {"provider": "parquet", "options": {}},
                         "schemaString": json.dumps(schema), "partitionColumns": [], "configuration": {},
                         "createdTime": 0}}
    table.commit(0, proto or protocol(), meta, *adds)
    return table.root


SYNTHETIC = ["decimals", "instants", "clock", "blobs"]

def decimal_layouts(table_dir):
    """The physical types of the decimal columns, per data file."""
    layouts = []
    for path in sorted(table_dir.glob("*.parquet")):
        schema = pq.ParquetFile(path).schema
        layouts.append({schema.column(i).physical_type for i in range(len(schema))
                        if schema.column(i).logical_type.type == "DECIMAL"})
    return layouts


# Real tables: decimals of four precisions with a decimal partition column (Spark), timestamp_ntz
# in data and partition values, a null partition among them (Spark).
REAL = {"real_decimals": "kernel/basic-decimal-table", "real_ntz": "kernel/data-reader-timestamp_ntz"}

# (output, source, derived SQL or None, timezone policy or None)
OUTPUTS = [
    ("decimals", "decimals", None, None),
    ("instants_dto", "instants", None, "datetimeoffset"),
    ("instants_utc", "instants", None, "normalize_utc_datetime2"),
    ("clock", "clock", None, None),
    ("clock_time", "clock", "SELECT id, CAST(wall AS TIME) AS t FROM clock", None),
    ("blobs", "blobs", None, None),
    ("real_decimals", "real_decimals", None, None),
    ("real_ntz", "real_ntz", None, None),
]


def delta_schema(table_dir):
    for commit in sorted((table_dir / "_delta_log").glob("*.json")):
        for line in commit.read_text().splitlines():
            action = json.loads(line)
            if "metaData" in action:
                fields = json.loads(action["metaData"]["schemaString"])["fields"]
    return {f["name"]: f["type"] for f in fields}


def sql_type(delta_type, policy):
    """The column `create_and_load` makes for a Delta type (the README's type table)."""
    if delta_type.startswith("decimal"):
        return delta_type
    return {"long": "bigint", "integer": "int", "string": "nvarchar(max)", "binary": "varbinary(max)", "date": "date",
            "timestamp_ntz": "datetime2(7)",
            "timestamp": {"datetimeoffset": "datetimeoffset(7)", "normalize_utc_datetime2": "datetime2(7)"}.get(policy)
            }[delta_type]


def stored(delta_type, policy, value):
    """The value the server keeps for a Delta value as pyarrow reads it (partition values come as text)."""
    if value is None:
        return None
    if delta_type.startswith("decimal"):
        return D(value)
    if delta_type == "timestamp_ntz":
        return DateTime2.from_datetime(datetime.datetime.fromisoformat(value) if isinstance(value, str) else value)
    if delta_type == "timestamp":
        assert value.utcoffset() == datetime.timedelta(0)
        if policy == "datetimeoffset":
            return DateTimeOffset.from_datetime(value)
        return DateTime2.from_datetime(value.replace(tzinfo=None))
    if delta_type in ("long", "integer"):
        return int(value)
    return value


class Expectation:
    def __init__(self, columns, rows):
        self.columns = columns  # [(name, SQL type or None when the README names none)]
        self.rows = sorted(rows, key=repr)

    def check(self, server, target):
        table = server.table(target)
        assert table is not None, f"{target} was not created"
        got = [(c.name, c.type.sql_text()) for c in table.columns]
        assert [(n, t or g[1]) for (n, t), g in zip(self.columns, got)] == got, (target, got)
        rows = sorted(server.rows(target), key=repr)
        assert rows == self.rows, (target, first_difference(rows, self.rows))


def first_difference(got, want):
    if len(got) != len(want):
        return f"{len(got)} rows, expected {len(want)}"
    for g, w in zip(got, want):
        if g != w:
            return f"row {g!r}, expected {w!r}"
    return None


class UserTables:
    """The tables under `data` (the share's /qv/data), the outputs and their expectations."""

    def __init__(self, data):
        self.dirs = {name: data / name for name in [*SYNTHETIC, *REAL]}
        self.expected = {out: self.expectation(source, sql, policy) for out, source, sql, policy in OUTPUTS}

    @classmethod
    def write(cls, data):
        for name, (columns, files, proto) in synthetic_sources().items():
            write_synthetic(data, name, columns, files, proto)
        # The decimals' files hold every physical form a decimal takes.
        assert decimal_layouts(data / "decimals") == [{"FIXED_LEN_BYTE_ARRAY"},
                                                      {"INT32", "INT64", "FIXED_LEN_BYTE_ARRAY"}]
        for name, rel in REAL.items():
            shutil.copytree(DELTA_TABLES / rel, data / name)
        return cls(data)

    def expectation(self, source, sql, policy):
        types = delta_schema(self.dirs[source])
        rows = delta_rows(self.dirs[source])
        if sql is None:
            columns = [(c, sql_type(t, policy)) for c, t in types.items()]
            return Expectation(columns, [tuple(stored(types[c], policy, r[c]) for c, _ in columns) for r in rows])
        # The only derived output: a timestamp_ntz's time of day.
        assert re.fullmatch(r"SELECT id, CAST\(wall AS TIME\) AS t FROM clock", sql)
        return Expectation([("id", "bigint"), ("t", None)],
                           [(r["id"], None if r["wall"] is None else Time.from_time(r["wall"].time())) for r in rows])

    def outputs(self, share_path):
        """The outputs as the child takes them, the tables at their paths inside the root."""
        return [{"name": out, "source": source, "path": f"{share_path}/{self.dirs[source].name}", "sql": sql,
                 "policy": policy} for out, source, sql, policy in OUTPUTS]
