"""Column types with their extreme values, as stored values and as bcp character-mode text.

Expected stored values are written out here by hand (SQL Server's documented ranges and rounding), not
computed by the server.
"""
import datetime
import decimal
import uuid

from tds_server.values import DateTime2, DateTimeOffset, Time

D = decimal.Decimal
T_MAX = 86_400 * 10_000_000 - 1  # 23:59:59.9999999 in 100-ns ticks


def _time_max(scale):
    unit = 10 ** (7 - scale)
    return T_MAX // unit * unit


def _frac(scale):
    return "" if scale == 0 else "." + "9" * scale


# (column, type, (min value, text), (max value, text))
CASES = [
    ("c_bit", "bit", (False, "0"), (True, "1")),
    ("c_tinyint", "tinyint", (0, "0"), (255, "255")),
    ("c_smallint", "smallint", (-32768, "-32768"), (32767, "32767")),
    ("c_int", "int", (-2147483648, "-2147483648"), (2147483647, "2147483647")),
    ("c_bigint", "bigint", (-9223372036854775808, "-9223372036854775808"),
     (9223372036854775807, "9223372036854775807")),
    ("c_real", "real", (-3.4028234663852886e+38, "-3.4028234663852886e+38"),
     (1.1754943508222875e-38, "1.1754943508222875e-38")),
    ("c_float", "float", (-1.7976931348623157e+308, "-1.7976931348623157e+308"),
     (2.2250738585072014e-308, "2.2250738585072014e-308")),
    ("c_dec38", "decimal(38,10)", (D("-9999999999999999999999999999.9999999999"),
                                   "-9999999999999999999999999999.9999999999"),
     (D("9999999999999999999999999999.9999999999"), "9999999999999999999999999999.9999999999")),
    ("c_dec38_0", "decimal(38,0)", (D("-99999999999999999999999999999999999999"),
                                    "-99999999999999999999999999999999999999"),
     (D("99999999999999999999999999999999999999"), "99999999999999999999999999999999999999")),
    ("c_num5", "numeric(5,2)", (D("-999.99"), "-999.99"), (D("0.01"), "0.01")),
    ("c_dec18", "decimal(18,4)", (D("-99999999999999.9999"), "-99999999999999.9999"),
     (D("12345678901234.5678"), "12345678901234.5678")),
    ("c_money", "money", (D("-922337203685477.5808"), "-922337203685477.5808"),
     (D("922337203685477.5807"), "922337203685477.5807")),
    ("c_smallmoney", "smallmoney", (D("-214748.3648"), "-214748.3648"), (D("214748.3647"), "214748.3647")),
    ("c_date", "date", (datetime.date(1, 1, 1), "0001-01-01"), (datetime.date(9999, 12, 31), "9999-12-31")),
    *[(f"c_time{s}", f"time({s})", (Time(0), "00:00:00"), (Time(_time_max(s)), "23:59:59" + _frac(s)))
      for s in range(8)],
    ("c_datetime", "datetime", (datetime.datetime(1753, 1, 1), "1753-01-01 00:00:00.000"),
     (datetime.datetime(9999, 12, 31, 23, 59, 59, 996667), "9999-12-31 23:59:59.997")),
    ("c_smalldt", "smalldatetime", (datetime.datetime(1900, 1, 1), "1900-01-01 00:00:00"),
     (datetime.datetime(2079, 6, 6, 23, 59), "2079-06-06 23:59:00")),
    *[(f"c_dt2_{s}", f"datetime2({s})", (DateTime2(datetime.date(1, 1, 1), Time(0)), "0001-01-01 00:00:00"),
       (DateTime2(datetime.date(9999, 12, 31), Time(_time_max(s))), "9999-12-31 23:59:59" + _frac(s)))
      for s in range(8)],
    ("c_dto", "datetimeoffset(7)", (DateTimeOffset(datetime.date(1, 1, 1), Time(0), 0), "0001-01-01 00:00:00"),
     (DateTimeOffset(datetime.date(9999, 12, 31), Time(T_MAX), 0), "9999-12-31 23:59:59.9999999")),
    ("c_char", "char(5)", ("ab   ", "ab"), ("héllo", "héllo")),
    ("c_varchar", "varchar(10)", ("a", "a"), ("ÿ" * 10, "ÿ" * 10)),
    ("c_varchar_max", "varchar(max)", ("é" * 9000, "é" * 9000), ("z", "z")),
    ("c_nchar", "nchar(3)", ("😀a", "😀a"), ("abc", "abc")),
    ("c_nvarchar", "nvarchar(10)", ("😀" * 5, "😀" * 5), ("Zoë", "Zoë")),
    ("c_nvarchar_max", "nvarchar(max)", ("€😀" * 3000, "€😀" * 3000), ("𝄞", "𝄞")),
    ("c_binary", "binary(4)", (b"\x00\x00\x00\x01", "00000001"), (b"\xff\xff\xff\xff", "ffffffff")),
    ("c_varbinary", "varbinary(8)", (b"\x00", "00"), (b"\xff" * 8, "ff" * 8)),
    ("c_varbinary_max", "varbinary(max)", (bytes(range(256)) * 40, (bytes(range(256)) * 40).hex()),
     (b"\x01", "01")),
    ("c_guid", "uniqueidentifier", (uuid.UUID(int=0), "00000000-0000-0000-0000-000000000000"),
     (uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "6F9619FF-8B86-D011-B42D-00C04FC964FF")),
]

# values only native and typed clients can carry (bcp character mode has no way to write them)
OFFSET_VALUES = [
    DateTimeOffset(datetime.date(2024, 2, 29), Time.of(23, 30, 0, 1234567), 14 * 60),
    DateTimeOffset(datetime.date(1999, 12, 31), Time.of(0, 0, 0, 1), -(14 * 60)),
    DateTimeOffset(datetime.date(2024, 6, 1), Time.of(12, 0, 0), -(5 * 60 + 30)),
]


def pick(exclude=()):
    return [case for case in CASES if case[0] not in exclude]


def create_table_sql(name, cases=CASES):
    cols = ",\n    ".join(f"[{c}] {t} NULL" for c, t, _lo, _hi in cases)
    return f"CREATE TABLE [dbo].[{name}] (\n    {cols}\n);"


# FreeTDS's character conversion reads years before 1753 wrongly (0001 becomes 2001), so character-mode
# files carry these columns' minimum as 1753-01-01 instead.
EARLY = {"c_date", "c_dto"} | {f"c_dt2_{s}" for s in range(8)}
EARLY_TEXT = "1753-01-01"


def _early(col, value):
    d = datetime.date(1753, 1, 1)
    if col == "c_date":
        return d
    if col == "c_dto":
        return DateTimeOffset(d, Time(0), 0)
    return DateTime2(d, Time(0))


def expected_rows(char_mode=False, cases=CASES):
    lows = tuple(_early(c, lo[0]) if char_mode and c in EARLY else lo[0] for c, _t, lo, _hi in cases)
    return [lows, tuple(hi[0] for _c, _t, _lo, hi in cases), tuple(None for _ in cases)]


def char_mode_file(path):
    lows = [EARLY_TEXT if c in EARLY else lo[1] for c, _t, lo, _hi in CASES]
    lines = ["\t".join(lows), "\t".join(hi[1] for _c, _t, _lo, hi in CASES), "\t".join("" for _ in CASES)]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def _literal(t, text):
    if t.startswith(("binary", "varbinary")):
        return "0x" + text
    if t in ("bit", "tinyint", "smallint", "int", "bigint") or t.startswith(("decimal", "numeric")) or t in (
            "money", "smallmoney", "real", "float"):
        return text
    return "N'" + text.replace("'", "''") + "'"


def insert_sql(name, cases=CASES):
    """INSERT of the three rows (minimums, maximums, NULLs) as T-SQL literals."""
    lows = ", ".join(_literal(t, lo[1]) for _c, t, lo, _hi in cases)
    highs = ", ".join(_literal(t, hi[1]) for _c, t, _lo, hi in cases)
    nulls = ", ".join("NULL" for _ in cases)
    return f"INSERT INTO [dbo].[{name}] VALUES ({lows}), ({highs}), ({nulls})"
