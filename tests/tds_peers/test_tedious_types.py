"""tedious bulk load and RPC parameters for every column type, compared value for value."""
import datetime
import decimal
import uuid

from peers import tedious
from tds_server.values import DateTime2, DateTimeOffset, Time

D = decimal.Decimal
BIG = "é" * 5000 + "x"  # larger than a 4096-byte packet
NBIG = "😀€" * 3000
BLOB = bytes(range(256)) * 30

# (column, SQL type, tedious type, options, [(JSON value, expected stored value), ...] for the rows)
COLUMNS = [
    ("c_bit", "bit", "Bit", {}, [(False, False), (True, True)]),
    ("c_tinyint", "tinyint", "TinyInt", {}, [(0, 0), (255, 255)]),
    ("c_smallint", "smallint", "SmallInt", {}, [(-32768, -32768), (32767, 32767)]),
    ("c_int", "int", "Int", {}, [(-2147483648, -2147483648), (2147483647, 2147483647)]),
    ("c_bigint", "bigint", "BigInt", {}, [({"$bigint": "-9223372036854775808"}, -2**63),
                                          ({"$bigint": "9223372036854775807"}, 2**63 - 1)]),
    ("c_real", "real", "Real", {}, [(-3.4028234663852886e+38, -3.4028234663852886e+38), (0.5, 0.5)]),
    ("c_float", "float", "Float", {}, [(-1.7976931348623157e+308, -1.7976931348623157e+308),
                                       (2.2250738585072014e-308, 2.2250738585072014e-308)]),
    ("c_dec", "decimal(18,4)", "Decimal", {"precision": 18, "scale": 4},
     [(-12345678901.2345, D("-12345678901.2345")), (0.0001, D("0.0001"))]),
    ("c_money", "money", "Money", {}, [(-123456789.1234, D("-123456789.1234")), (0, D("0.0000"))]),
    ("c_smallmoney", "smallmoney", "SmallMoney", {}, [(-214748.3648, D("-214748.3648")),
                                                       (214748.3647, D("214748.3647"))]),
    ("c_date", "date", "Date", {}, [({"$date": "0001-01-01T00:00:00Z"}, datetime.date(1, 1, 1)),
                                    ({"$date": "9999-12-31T00:00:00Z"}, datetime.date(9999, 12, 31))]),
    ("c_time", "time(7)", "Time", {"scale": 7},
     [({"$date": "1970-01-01T00:00:00.000Z"}, Time(0)),
      ({"$date": "1970-01-01T23:59:59.999Z"}, Time.of(23, 59, 59, 9_990_000))]),
    ("c_time3", "time(3)", "Time", {"scale": 3},
     [({"$date": "1970-01-01T12:34:56.789Z"}, Time.of(12, 34, 56, 7_890_000)), (None, None)]),
    ("c_datetime", "datetime", "DateTime", {},
     [({"$date": "1753-01-01T00:00:00.000Z"}, datetime.datetime(1753, 1, 1)),
      ({"$date": "9999-12-31T23:59:59.997Z"}, datetime.datetime(9999, 12, 31, 23, 59, 59, 996667))]),
    ("c_smalldt", "smalldatetime", "SmallDateTime", {},
     [({"$date": "1900-01-01T00:00:00Z"}, datetime.datetime(1900, 1, 1)),
      ({"$date": "2079-06-06T23:59:00Z"}, datetime.datetime(2079, 6, 6, 23, 59))]),
    ("c_dt2", "datetime2(7)", "DateTime2", {"scale": 7},
     [({"$date": "0001-01-01T00:00:00.000Z"}, DateTime2(datetime.date(1, 1, 1), Time(0))),
      ({"$date": "9999-12-31T23:59:59.999Z"}, DateTime2(datetime.date(9999, 12, 31), Time.of(23, 59, 59, 9_990_000)))]),
    ("c_dt2_0", "datetime2(0)", "DateTime2", {"scale": 0},
     [({"$date": "2024-02-29T12:00:01.000Z"}, DateTime2(datetime.date(2024, 2, 29), Time.of(12, 0, 1))), (None, None)]),
    ("c_dto", "datetimeoffset(7)", "DateTimeOffset", {"scale": 7},
     [({"$date": "2024-02-29T23:30:00.123Z"}, DateTimeOffset(datetime.date(2024, 2, 29), Time.of(23, 30, 0, 1_230_000), 0)),
      ({"$date": "0001-01-01T00:00:00.000Z"}, DateTimeOffset(datetime.date(1, 1, 1), Time(0), 0))]),
    ("c_char", "char(5)", "Char", {"length": 5}, [("ab", "ab   "), ("", "     ")]),
    ("c_varchar", "varchar(10)", "VarChar", {"length": 10}, [("héllo", "héllo"), ("", "")]),
    ("c_varchar_max", "varchar(max)", "VarChar", {"length": "max"}, [(BIG, BIG), ("", "")]),
    ("c_nchar", "nchar(3)", "NChar", {"length": 3}, [("😀a", "😀a"), ("", "   ")]),
    ("c_nvarchar", "nvarchar(10)", "NVarChar", {"length": 10}, [("😀" * 5, "😀" * 5), ("", "")]),
    ("c_nvarchar_max", "nvarchar(max)", "NVarChar", {"length": "max"}, [(NBIG, NBIG), ("", "")]),
    ("c_binary", "binary(4)", "Binary", {"length": 4}, [({"$buf": "00000001"}, b"\0\0\0\1"),
                                                        ({"$buf": "ffffffff"}, b"\xff" * 4)]),
    ("c_varbinary", "varbinary(8)", "VarBinary", {"length": 8}, [({"$buf": ""}, b""), ({"$buf": "ff" * 8}, b"\xff" * 8)]),
    ("c_varbinary_max", "varbinary(max)", "VarBinary", {"length": "max"}, [({"$buf": BLOB.hex()}, BLOB),
                                                                          ({"$buf": ""}, b"")]),
    ("c_guid", "uniqueidentifier", "UniqueIdentifier", {},
     [("6F9619FF-8B86-D011-B42D-00C04FC964FF", uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff")),
      ("00000000-0000-0000-0000-000000000000", uuid.UUID(int=0))]),
]
ROWS = 2


def create_sql(name):
    return f"CREATE TABLE dbo.{name} (" + ", ".join(f"[{c}] {t} NULL" for c, t, *_ in COLUMNS) + ")"


def expected():
    rows = [tuple(vals[r][1] for *_x, vals in COLUMNS) for r in range(ROWS)]
    return rows + [tuple(None for _ in COLUMNS)]


def json_rows():
    rows = [[vals[r][0] for *_x, vals in COLUMNS] for r in range(ROWS)]
    return rows + [[None for _ in COLUMNS]]


def mismatches(actual, wanted):
    if len(actual) != len(wanted):
        return [("row count", len(actual), len(wanted))]
    return [(r, c[0], repr(a)[:60], repr(e)[:60]) for r, (ar, er) in enumerate(zip(actual, wanted))
            for c, a, e in zip(COLUMNS, ar, er) if a != e or type(a) is not type(e)]


def test_tedious_bulk_load_every_type(tds_server):
    tds_server.execute(create_sql("bulk_types"))
    cols = [{"name": c, "type": tt, "options": {**opts, "nullable": True}} for c, _t, tt, opts, _v in COLUMNS]
    res = tedious(tds_server, [{"bulk": {"table": "dbo.bulk_types", "options": {"keepNulls": True},
                                         "columns": cols, "rows": json_rows()}}])
    assert res["connected"], res
    assert res["steps"][0]["error"] is None, res["steps"][0]
    assert res["steps"][0]["rowCount"] == 3
    d = mismatches(tds_server.rows("bulk_types"), expected())
    assert d == [], "\n".join(map(str, d))


def test_tedious_rpc_parameters_every_type(tds_server):
    tds_server.execute(create_sql("rpc_types"))
    names = ", ".join(f"[{c}]" for c, *_ in COLUMNS)
    steps = []
    for row in json_rows():
        params = [{"name": c, "type": tt, "value": v, "options": opts}
                  for (c, _t, tt, opts, _vals), v in zip(COLUMNS, row)]
        steps.append({"sql": f"INSERT INTO dbo.rpc_types ({names}) VALUES ("
                             + ", ".join(f"@{c}" for c, *_ in COLUMNS) + ")", "params": params})
    res = tedious(tds_server, steps)
    assert res["connected"], res
    assert [s["error"] for s in res["steps"]] == [None] * 3, res["steps"]
    d = mismatches(tds_server.rows("rpc_types"), expected())
    assert d == [], "\n".join(map(str, d))
