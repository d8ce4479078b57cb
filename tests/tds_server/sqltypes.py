"""SQL Server column types: T-SQL text, TYPE_INFO on the wire, value encodings and conversions.

Wire formats follow MS-TDS 2.2.5 (data type definitions) and 2.2.5.5 (TYPE_INFO).
"""
import dataclasses
import datetime
import decimal
import re
import struct
import uuid

from . import collation as coll
from .errors import SqlError
from .values import TICKS_PER_DAY, TICKS_PER_SECOND, DateTime2, DateTimeOffset, Time

MAX = -1
_D = decimal.Decimal
_CTX = decimal.Context(prec=80, rounding=decimal.ROUND_HALF_UP)

# TYPE_INFO codes
NULLTYPE, INT1, BIT, INT2, INT4, DATETIM4, FLT4, MONEY, DATETIME, FLT8, MONEY4, INT8 = (
    0x1F, 0x30, 0x32, 0x34, 0x38, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A, 0x7F)
GUID, INTN, BITN, DECIMALN, NUMERICN, FLTN, MONEYN, DATETIMN = 0x24, 0x26, 0x68, 0x6A, 0x6C, 0x6D, 0x6E, 0x6F
DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN = 0x28, 0x29, 0x2A, 0x2B
BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR = 0xA5, 0xA7, 0xAD, 0xAF, 0xE7, 0xEF
TEXT, IMAGE, NTEXT, XML, UDT, SSVARIANT = 0x23, 0x22, 0x63, 0xF1, 0xF0, 0x62

INT_RANGES = {"tinyint": (0, 255), "smallint": (-2**15, 2**15 - 1), "int": (-2**31, 2**31 - 1),
              "bigint": (-2**63, 2**63 - 1)}
INT_SIZES = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}
MONEY_RANGES = {"money": (_D("-922337203685477.5808"), _D("922337203685477.5807")),
                "smallmoney": (_D("-214748.3648"), _D("214748.3647"))}
DATE_1900 = datetime.date(1900, 1, 1)
DATETIME_MIN = datetime.datetime(1753, 1, 1)
DATETIME_MAX = datetime.datetime(9999, 12, 31, 23, 59, 59, 997000)
SMALLDT_MIN = datetime.datetime(1900, 1, 1)
SMALLDT_MAX = datetime.datetime(2079, 6, 6, 23, 59)

TEXT_TYPES = ("char", "varchar", "nchar", "nvarchar")
BINARY_TYPES = ("binary", "varbinary")


class Incomplete(Exception):
    """More bytes are needed to decode the next value."""


class StringTruncation(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class SqlType:
    name: str
    length: int | None = None  # characters for text types, bytes for binary; MAX for (max)
    precision: int | None = None
    scale: int | None = None  # decimal scale, or fractional-second digits
    collation: coll.Collation | None = None

    # ---- T-SQL text
    def sql_text(self):
        n = self.name
        if n in ("decimal", "numeric"):
            return f"{n}({self.precision},{self.scale})"
        if n in ("time", "datetime2", "datetimeoffset"):
            return f"{n}({self.scale})"
        if n in TEXT_TYPES or n in BINARY_TYPES:
            return f"{n}(max)" if self.length == MAX else f"{n}({self.length})"
        return n

    @property
    def is_max(self):
        return self.length == MAX

    @property
    def is_text(self):
        return self.name in TEXT_TYPES

    @property
    def is_unicode(self):
        return self.name in ("nchar", "nvarchar")

    # ---- TYPE_INFO as SQL Server describes a column of this type
    def type_info(self, nullable=True):
        n = self.name
        c = (self.collation or coll.DEFAULT).to_bytes() if self.is_text else b""
        if n == "bit":
            return bytes([BITN, 1]) if nullable else bytes([BIT])
        if n in INT_SIZES:
            fixed = {"tinyint": INT1, "smallint": INT2, "int": INT4, "bigint": INT8}[n]
            return bytes([INTN, INT_SIZES[n]]) if nullable else bytes([fixed])
        if n in ("real", "float"):
            size = 4 if n == "real" else 8
            return bytes([FLTN, size]) if nullable else bytes([FLT4 if size == 4 else FLT8])
        if n in ("money", "smallmoney"):
            size = 8 if n == "money" else 4
            return bytes([MONEYN, size]) if nullable else bytes([MONEY if size == 8 else MONEY4])
        if n in ("datetime", "smalldatetime"):
            size = 8 if n == "datetime" else 4
            return bytes([DATETIMN, size]) if nullable else bytes([DATETIME if size == 8 else DATETIM4])
        if n in ("decimal", "numeric"):
            return bytes([DECIMALN if n == "decimal" else NUMERICN, decimal_size(self.precision),
                          self.precision, self.scale])
        if n == "date":
            return bytes([DATEN])
        if n in ("time", "datetime2", "datetimeoffset"):
            return bytes([{"time": TIMEN, "datetime2": DATETIME2N, "datetimeoffset": DATETIMEOFFSETN}[n],
                          self.scale])
        if n == "uniqueidentifier":
            return bytes([GUID, 16])
        if n in TEXT_TYPES or n in BINARY_TYPES:
            code = {"char": BIGCHAR, "varchar": BIGVARCHR, "nchar": NCHAR, "nvarchar": NVARCHAR,
                    "binary": BIGBINARY, "varbinary": BIGVARBIN}[n]
            if self.length == MAX:
                size = 0xFFFF
            else:
                size = self.length * (2 if self.is_unicode else 1)
            return bytes([code]) + struct.pack("<H", size) + c
        raise SqlError(2715, f"Column, parameter, or variable: cannot find data type {n}.")

    # ---- value bytes of a ROW token for a column described by type_info(nullable)
    def encode(self, v, nullable=True):
        n = self.name
        if n in TEXT_TYPES or n in BINARY_TYPES:
            if v is None:
                return b"\xff" * 8 if self.length == MAX else b"\xff\xff"
            data = self._text_bytes(v) if self.is_text else bytes(v)
            if self.length == MAX:
                out = struct.pack("<Q", len(data))
                if data:
                    out += struct.pack("<I", len(data)) + data
                return out + b"\0\0\0\0"
            return struct.pack("<H", len(data)) + data
        if v is None:
            return b"\0"
        body = self.fixed_bytes(v)
        varlen = nullable or n in ("decimal", "numeric", "date", "time", "datetime2", "datetimeoffset",
                                   "uniqueidentifier")
        return bytes([len(body)]) + body if varlen else body

    def _text_bytes(self, s):
        if self.is_unicode:
            return s.encode("utf-16-le", "surrogatepass")
        return s.encode(self.codepage, "replace")

    @property
    def codepage(self):
        return (self.collation or coll.DEFAULT).codepage

    def fixed_bytes(self, v):
        n = self.name
        if n == "bit":
            return b"\1" if v else b"\0"
        if n in INT_SIZES:
            return int(v).to_bytes(INT_SIZES[n], "little", signed=n != "tinyint")
        if n == "real":
            return struct.pack("<f", v)
        if n == "float":
            return struct.pack("<d", v)
        if n == "money":
            units = int(v.scaleb(4, _CTX))
            return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
        if n == "smallmoney":
            return struct.pack("<i", int(v.scaleb(4, _CTX)))
        if n == "datetime":
            days = (v.date() - DATE_1900).days
            us = (v - datetime.datetime.combine(v.date(), datetime.time())) // datetime.timedelta(microseconds=1)
            ticks = (us * 300 + 500_000) // 1_000_000
            return struct.pack("<iI", days, ticks)
        if n == "smalldatetime":
            return struct.pack("<HH", (v.date() - DATE_1900).days, v.hour * 60 + v.minute)
        if n in ("decimal", "numeric"):
            units = int(v.scaleb(self.scale, _CTX))
            size = decimal_size(self.precision)
            return bytes([1 if units >= 0 else 0]) + abs(units).to_bytes(size - 1, "little")
        if n == "date":
            return (v.toordinal() - 1).to_bytes(3, "little")
        if n == "time":
            return time_bytes(v.ticks, self.scale)
        if n == "datetime2":
            return time_bytes(v.time.ticks, self.scale) + (v.date.toordinal() - 1).to_bytes(3, "little")
        if n == "datetimeoffset":
            utc = v.utc_ticks()
            days, ticks = divmod(utc, TICKS_PER_DAY)
            return time_bytes(ticks, self.scale) + (days - 1).to_bytes(3, "little") + struct.pack("<h", v.offset)
        if n == "uniqueidentifier":
            return v.bytes_le
        raise SqlError(2715, f"cannot encode {n}")


def decimal_size(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def time_size(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def time_bytes(ticks, scale):
    return (ticks // 10 ** (7 - scale)).to_bytes(time_size(scale), "little")


# ---------------------------------------------------------------------------------------------
# Type names in T-SQL

_TYPE_ALIASES = {"integer": "int", "dec": "decimal", "character": "char", "rowversion": "timestamp",
                 "double precision": "float", "sysname": "nvarchar"}


def make_type(name, args=(), collation=None):
    """The SqlType of a T-SQL type name with its parenthesised arguments ('max' or ints)."""
    n = _TYPE_ALIASES.get(name.lower(), name.lower())
    if name.lower() == "sysname":
        return SqlType("nvarchar", 128, collation=collation or coll.DEFAULT)
    args = list(args)
    if n in ("bit", "tinyint", "smallint", "int", "bigint", "real", "money", "smallmoney", "date",
             "datetime", "smalldatetime", "uniqueidentifier") and not args:
        return SqlType(n)
    if n == "float":
        if not args:
            return SqlType("float")
        bits = args[0]
        if not isinstance(bits, int) or not 1 <= bits <= 53:
            raise SqlError(2750, f"Column or parameter #1: Specified column precision {bits} is greater than "
                                 f"the maximum precision of 53.")
        return SqlType("real" if bits <= 24 else "float")
    if n in ("decimal", "numeric"):
        p = args[0] if args else 18
        s = args[1] if len(args) > 1 else 0
        if not isinstance(p, int) or not 1 <= p <= 38:
            raise SqlError(2750, f"Column or parameter #1: Specified column precision {p} is greater than "
                                 f"the maximum precision of 38.")
        if not isinstance(s, int) or not 0 <= s <= p:
            raise SqlError(2751, f"Column or parameter #1: Specified column scale {s} is greater than the "
                                 f"specified precision of {p}.")
        return SqlType(n, precision=p, scale=s)
    if n in ("time", "datetime2", "datetimeoffset"):
        s = args[0] if args else 7
        if not isinstance(s, int) or not 0 <= s <= 7:
            raise SqlError(1002, f"Line 1: Specified scale {s} is invalid.")
        return SqlType(n, scale=s)
    if n in TEXT_TYPES or n in BINARY_TYPES:
        if not args:
            length = 1
        elif isinstance(args[0], str) and args[0].lower() == "max":
            if n in ("char", "nchar", "binary"):
                raise SqlError(131, f"The size (max) given to the type '{n}' exceeds the maximum allowed "
                                    f"for any data type (8000).")
            length = MAX
        else:
            length = args[0]
            limit = 4000 if n in ("nchar", "nvarchar") else 8000
            if not isinstance(length, int) or not 1 <= length <= limit:
                raise SqlError(131 if isinstance(length, int) and length > limit else 1001,
                               f"The size ({length}) given to the type '{n}' exceeds the maximum allowed "
                               f"for any data type ({limit}).")
        return SqlType(n, length, collation=(collation or coll.DEFAULT) if n in TEXT_TYPES else None)
    raise SqlError(2715, f"Column, parameter, or variable #1: Cannot find data type {name}.")


# ---------------------------------------------------------------------------------------------
# Columns described by a peer (bulk-load COLMETADATA, RPC parameters)

@dataclasses.dataclass
class WireType:
    code: int
    size: int  # the length byte/word of TYPE_INFO (0xFFFF for PLP)
    sqltype: SqlType | None
    reader: object = None  # (buf, pos) -> (value, pos)


def _need(buf, end):
    if end > len(buf):
        raise Incomplete()


def read_type_info(buf, pos):
    """Decode TYPE_INFO at pos; returns (WireType, new pos). Raises Incomplete or SqlError."""
    _need(buf, pos + 1)
    code = buf[pos]
    pos += 1
    fixed = {INT1: ("tinyint", 1), BIT: ("bit", 1), INT2: ("smallint", 2), INT4: ("int", 4), INT8: ("bigint", 8),
             FLT4: ("real", 4), FLT8: ("float", 8), MONEY: ("money", 8), MONEY4: ("smallmoney", 4),
             DATETIME: ("datetime", 8), DATETIM4: ("smalldatetime", 4)}
    if code in fixed:
        name, size = fixed[code]
        t = SqlType(name)
        return WireType(code, size, t, _fixed_reader(t, size)), pos
    if code == NULLTYPE:
        return WireType(code, 0, None, lambda b, p: (None, p)), pos
    if code in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUID):
        _need(buf, pos + 1)
        size = buf[pos]
        pos += 1
        name = {INTN: {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"},
                BITN: {1: "bit"}, FLTN: {4: "real", 8: "float"}, MONEYN: {4: "smallmoney", 8: "money"},
                DATETIMN: {4: "smalldatetime", 8: "datetime"}, GUID: {16: "uniqueidentifier"}}[code].get(size)
        if name is None:
            raise SqlError(4816, f"Invalid column type from bcp client for colid 1.")
        t = SqlType(name)
        return WireType(code, size, t, _bytelen_reader(t)), pos
    if code in (DECIMALN, NUMERICN):
        _need(buf, pos + 3)
        size, p, s = buf[pos], buf[pos + 1], buf[pos + 2]
        pos += 3
        if not 1 <= p <= 38 or s > p:
            raise SqlError(4816, "Invalid column type from bcp client for colid 1.")
        t = SqlType("decimal" if code == DECIMALN else "numeric", precision=p, scale=s)
        return WireType(code, size, t, _bytelen_reader(t)), pos
    if code == DATEN:
        t = SqlType("date")
        return WireType(code, 3, t, _bytelen_reader(t)), pos
    if code in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        _need(buf, pos + 1)
        s = buf[pos]
        pos += 1
        if s > 7:
            raise SqlError(4816, "Invalid column type from bcp client for colid 1.")
        t = SqlType({TIMEN: "time", DATETIME2N: "datetime2", DATETIMEOFFSETN: "datetimeoffset"}[code], scale=s)
        return WireType(code, s, t, _bytelen_reader(t)), pos
    if code in (BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR):
        _need(buf, pos + 2)
        size = struct.unpack_from("<H", buf, pos)[0]
        pos += 2
        c = None
        if code in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
            _need(buf, pos + 5)
            c = coll.Collation.from_bytes(bytes(buf[pos:pos + 5]))
            pos += 5
        name = {BIGVARBIN: "varbinary", BIGVARCHR: "varchar", BIGBINARY: "binary", BIGCHAR: "char",
                NVARCHAR: "nvarchar", NCHAR: "nchar"}[code]
        if size == 0xFFFF:
            if code not in (BIGVARBIN, BIGVARCHR, NVARCHAR):
                raise SqlError(4816, "Invalid column type from bcp client for colid 1.")
            length = MAX
        else:
            length = size // 2 if code in (NVARCHAR, NCHAR) else size
        t = SqlType(name, length, collation=c)
        return WireType(code, size, t, _plp_reader(t) if size == 0xFFFF else _ushort_reader(t, size)), pos
    if code in (TEXT, NTEXT, IMAGE):
        _need(buf, pos + 4)
        size = struct.unpack_from("<I", buf, pos)[0]
        pos += 4
        c = None
        if code != IMAGE:
            _need(buf, pos + 5)
            c = coll.Collation.from_bytes(bytes(buf[pos:pos + 5]))
            pos += 5
        name = {TEXT: "varchar", NTEXT: "nvarchar", IMAGE: "varbinary"}[code]
        t = SqlType(name, MAX, collation=c)
        return WireType(code, size, t, _textptr_reader(t)), pos
    raise SqlError(4816, f"Invalid column type from bcp client for colid 1 (type 0x{code:02X}).")


def read_table_name(buf, pos):
    """TableName of text/ntext/image columns in COLMETADATA (TDS 7.2+: parts of US_VARCHAR)."""
    _need(buf, pos + 1)
    parts = buf[pos]
    pos += 1
    for _ in range(parts):
        _need(buf, pos + 2)
        n = struct.unpack_from("<H", buf, pos)[0]
        pos += 2 + 2 * n
        _need(buf, pos)
    return pos


def decode_fixed(t, b):
    """Value of the fixed-size body bytes b of type t."""
    n = t.name
    if n == "bit":
        return b[0] != 0
    if n in INT_SIZES:
        return int.from_bytes(b, "little", signed=n != "tinyint")
    if n == "real":
        return struct.unpack("<f", b)[0]
    if n == "float":
        return struct.unpack("<d", b)[0]
    if n == "money":
        hi, lo = struct.unpack("<iI", b)
        return _D((hi << 32) | lo).scaleb(-4, _CTX)
    if n == "smallmoney":
        return _D(struct.unpack("<i", b)[0]).scaleb(-4, _CTX)
    if n == "datetime":
        days, ticks = struct.unpack("<iI", b)
        if ticks > 25_919_999:
            raise SqlError(4815, "Received an invalid column length from the bcp client.")
        us = (ticks * 10_000_000 + 1_500) // 3_000
        return datetime.datetime.combine(DATE_1900 + datetime.timedelta(days=days), datetime.time()) \
            + datetime.timedelta(microseconds=us)
    if n == "smalldatetime":
        days, minutes = struct.unpack("<HH", b)
        return datetime.datetime.combine(DATE_1900 + datetime.timedelta(days=days), datetime.time()) \
            + datetime.timedelta(minutes=minutes)
    if n in ("decimal", "numeric"):
        mag = int.from_bytes(b[1:], "little")
        return _D(mag if b[0] else -mag).scaleb(-t.scale, _CTX)
    if n == "date":
        return datetime.date.fromordinal(int.from_bytes(b, "little") + 1)
    if n == "time":
        return Time(int.from_bytes(b, "little") * 10 ** (7 - t.scale))
    if n == "datetime2":
        k = time_size(t.scale)
        return DateTime2(datetime.date.fromordinal(int.from_bytes(b[k:k + 3], "little") + 1),
                         Time(int.from_bytes(b[:k], "little") * 10 ** (7 - t.scale)))
    if n == "datetimeoffset":
        k = time_size(t.scale)
        ticks = int.from_bytes(b[:k], "little") * 10 ** (7 - t.scale)
        days = int.from_bytes(b[k:k + 3], "little") + 1
        offset = struct.unpack("<h", b[k + 3:k + 5])[0]
        local = days * TICKS_PER_DAY + ticks + offset * 60 * TICKS_PER_SECOND
        d, tk = divmod(local, TICKS_PER_DAY)
        return DateTimeOffset(datetime.date.fromordinal(d), Time(tk), offset)
    if n == "uniqueidentifier":
        return uuid.UUID(bytes_le=bytes(b))
    raise SqlError(4816, f"cannot decode {n}")


def expected_body_sizes(t):
    n = t.name
    if n in ("decimal", "numeric"):
        # some clients size the value by their own precision table rather than SQL Server's
        return tuple(range(2, 18))
    if n == "time":
        return (time_size(t.scale),)
    if n == "datetime2":
        return (time_size(t.scale) + 3,)
    if n == "datetimeoffset":
        return (time_size(t.scale) + 5,)
    if n == "date":
        return (3,)
    if n == "uniqueidentifier":
        return (16,)
    if n in INT_SIZES:
        return (1, 2, 4, 8)
    return (1, 4, 8)


def _fixed_reader(t, size):
    def read(buf, pos):
        end = pos + size
        _need(buf, end)
        return decode_fixed(t, bytes(buf[pos:end])), end
    return read


def _bytelen_reader(t):
    sizes = expected_body_sizes(t)
    int_like = t.name in INT_SIZES or t.name in ("real", "float", "money", "smallmoney", "datetime",
                                                 "smalldatetime", "bit")

    def read(buf, pos):
        _need(buf, pos + 1)
        n = buf[pos]
        if n == 0:
            return None, pos + 1
        end = pos + 1 + n
        _need(buf, end)
        body = bytes(buf[pos + 1:end])
        if n not in sizes:
            raise invalid_length()
        if int_like:
            # INTN/FLTN/MONEYN/DATETIMN values carry their own size
            tt = t
            if t.name in INT_SIZES:
                tt = SqlType({1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"}[n])
            elif t.name in ("real", "float"):
                tt = SqlType("real" if n == 4 else "float")
            elif t.name in ("money", "smallmoney"):
                tt = SqlType("smallmoney" if n == 4 else "money")
            elif t.name in ("datetime", "smalldatetime"):
                tt = SqlType("smalldatetime" if n == 4 else "datetime")
            return decode_fixed(tt, body), end
        return decode_fixed(t, body), end
    return read


def invalid_length():
    """SQL Server's refusal of a cell whose form does not fit its column (the bulk loop names the colid)."""
    return SqlError(4815, "Received an invalid column length from the bcp client for colid 1.")


def _ushort_reader(t, size):
    unicode = t.is_unicode
    text = t.is_text
    cp = t.codepage if text else None

    def read(buf, pos):
        _need(buf, pos + 2)
        n = buf[pos] | (buf[pos + 1] << 8)
        if n == 0xFFFF:
            return None, pos + 2
        # A value longer than the column's declared bytes (a PLP marker 0xFFFE included), or half a
        # UTF-16 code unit, does not fit the column.
        if n > size or (unicode and n % 2):
            raise invalid_length()
        end = pos + 2 + n
        _need(buf, end)
        b = bytes(buf[pos + 2:end])
        if unicode:
            return b.decode("utf-16-le", "surrogatepass"), end
        if text:
            return b.decode(cp, "replace"), end
        return b, end
    return read


def _decode_bytes(t, b):
    if t.is_unicode:
        return b.decode("utf-16-le", "surrogatepass")
    if t.is_text:
        return b.decode(t.codepage, "replace")
    return b


def _plp_reader(t):
    def read(buf, pos):
        _need(buf, pos + 8)
        total = struct.unpack_from("<Q", buf, pos)[0]
        pos += 8
        if total == 0xFFFFFFFFFFFFFFFF:
            return None, pos
        known = total != 0xFFFFFFFFFFFFFFFE
        # A (max) value holds at most 2 GB; any other total is a cell of another form.
        if known and total > 0x7FFFFFFF:
            raise invalid_length()
        parts = []
        got = 0
        while True:
            _need(buf, pos + 4)
            n = struct.unpack_from("<I", buf, pos)[0]
            pos += 4
            if n == 0:
                break
            got += n
            if (known and got > total) or got > 0x7FFFFFFF:
                raise invalid_length()
            _need(buf, pos + n)
            parts.append(bytes(buf[pos:pos + n]))
            pos += n
        data = b"".join(parts)
        if known and total != len(data):
            raise invalid_length()
        return _decode_bytes(t, data), pos
    return read


def _textptr_reader(t):
    def read(buf, pos):
        _need(buf, pos + 1)
        n = buf[pos]
        pos += 1
        if n == 0:
            return None, pos
        pos += n + 8
        _need(buf, pos + 4)
        size = struct.unpack_from("<I", buf, pos)[0]
        pos += 4
        _need(buf, pos + size)
        return _decode_bytes(t, bytes(buf[pos:pos + size])), pos + size
    return read


# ---------------------------------------------------------------------------------------------
# Conversions as SQL Server does them on assignment (INSERT, bulk load, CAST)

def kind_of(v):
    if isinstance(v, bool):
        return "bit"
    if isinstance(v, int):
        return "int" if -2**31 <= v < 2**31 else "bigint"
    if isinstance(v, float):
        return "float"
    if isinstance(v, decimal.Decimal):
        return "decimal"
    if isinstance(v, str):
        return "nvarchar"
    if isinstance(v, (bytes, bytearray)):
        return "varbinary"
    if isinstance(v, uuid.UUID):
        return "uniqueidentifier"
    if isinstance(v, DateTimeOffset):
        return "datetimeoffset"
    if isinstance(v, DateTime2):
        return "datetime2"
    if isinstance(v, Time):
        return "time"
    if isinstance(v, datetime.datetime):
        return "datetime"
    if isinstance(v, datetime.date):
        return "date"
    return type(v).__name__


def _round_ticks(ticks, scale):
    unit = 10 ** (7 - scale)
    return (ticks + unit // 2) // unit * unit


def _conv_error(v, dst):
    src = kind_of(v)
    if isinstance(v, str):
        if dst.name in INT_SIZES or dst.name == "bit":
            return SqlError(245, f"Conversion failed when converting the {'nvarchar'} value '{v}' to data "
                                 f"type {dst.name}.")
        if dst.name in ("date", "time", "datetime", "datetime2", "datetimeoffset", "smalldatetime"):
            return SqlError(241, "Conversion failed when converting date and/or time from character string.")
        if dst.name == "uniqueidentifier":
            return SqlError(8169, "Conversion failed when converting from a character string to "
                                  "uniqueidentifier.")
        return SqlError(8114, f"Error converting data type nvarchar to {dst.name}.")
    return SqlError(529, f"Explicit conversion from data type {src} to {dst.name} is not allowed.")


_ISO_DT = re.compile(r"^\s*(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?)?"
                     r"\s*(?:(Z)|([+-])(\d{1,2}):(\d{2}))?\s*$", re.I)
_ISO_T = re.compile(r"^\s*(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?\s*$")


def _parse_datetime_text(s):
    """(date, ticks, offset minutes or None) of an ISO-like text, or None."""
    m = _ISO_DT.match(s)
    if not m:
        compact = re.match(r"^\s*(\d{4})(\d{2})(\d{2})\s*$", s)
        if compact:
            try:
                return datetime.date(int(compact[1]), int(compact[2]), int(compact[3])), 0, None
            except ValueError:
                return None
        return None
    y, mo, d, hh, mm, ss, frac, z, sign, oh, om = m.groups()
    try:
        date = datetime.date(int(y), int(mo), int(d))
    except ValueError:
        return None
    ticks = 0
    if hh is not None:
        h, mi, se = int(hh), int(mm), int(ss or 0)
        if h > 23 or mi > 59 or se > 59:
            return None
        ticks = ((h * 60 + mi) * 60 + se) * TICKS_PER_SECOND + int((frac or "0").ljust(7, "0"))
    offset = None
    if z:
        offset = 0
    elif sign:
        offset = (int(oh) * 60 + int(om)) * (1 if sign == "+" else -1)
    return date, ticks, offset


def coerce(v, dst, *, bulk_colid=None):
    """Convert v to the storage value of type dst, or raise SqlError as SQL Server would."""
    if v is None:
        return None
    n = dst.name
    try:
        if n == "bit":
            if isinstance(v, str):
                s = v.strip().lower()
                if s in ("true", "1"):
                    return True
                if s in ("false", "0"):
                    return False
                return bool(int(s))
            if isinstance(v, (int, float, decimal.Decimal)):
                return v != 0
            raise _conv_error(v, dst)
        if n in INT_SIZES:
            if isinstance(v, bool):
                iv = int(v)
            elif isinstance(v, int):
                iv = v
            elif isinstance(v, (float, decimal.Decimal)):
                iv = int(v)  # truncates toward zero as SQL Server does
            elif isinstance(v, str):
                iv = int(v.strip())
            else:
                raise _conv_error(v, dst)
            lo, hi = INT_RANGES[n]
            if not lo <= iv <= hi:
                raise SqlError(8115, f"Arithmetic overflow error converting expression to data type {n}.",
                               state=2)
            return iv
        if n in ("real", "float"):
            if isinstance(v, (int, float, decimal.Decimal)) and not isinstance(v, bool):
                f = float(v)
            elif isinstance(v, bool):
                f = float(v)
            elif isinstance(v, str):
                f = float(v.strip())
            else:
                raise _conv_error(v, dst)
            if n == "real":
                try:
                    f = struct.unpack("<f", struct.pack("<f", f))[0]
                except OverflowError:
                    raise SqlError(8115, "Arithmetic overflow error converting expression to data type real.",
                                   state=2)
            return f
        if n in ("decimal", "numeric", "money", "smallmoney"):
            if isinstance(v, bool):
                d = _D(int(v))
            elif isinstance(v, (int, decimal.Decimal)):
                d = _D(v)
            elif isinstance(v, float):
                d = _D(repr(v))
            elif isinstance(v, str):
                d = _D(v.strip().replace("$", "").replace(",", "") if n in ("money", "smallmoney") else v.strip())
            else:
                raise _conv_error(v, dst)
            if not d.is_finite():
                raise _conv_error(str(v), dst)
            scale = 4 if n in ("money", "smallmoney") else dst.scale
            q = d.quantize(_D(1).scaleb(-scale), context=_CTX)
            if n in MONEY_RANGES:
                lo, hi = MONEY_RANGES[n]
                if not lo <= q <= hi:
                    raise SqlError(8115, f"Arithmetic overflow error converting expression to data type {n}.",
                                   state=2)
                return q
            if q.copy_abs() >= _D(1).scaleb(dst.precision - dst.scale, _CTX):
                raise SqlError(8115, "Arithmetic overflow error converting numeric to data type numeric.",
                               state=2)
            return q
        if n in TEXT_TYPES:
            s = _to_text(v)
            if dst.is_unicode:
                units = len(s.encode("utf-16-le", "surrogatepass")) // 2
            else:
                s = s.encode(dst.codepage, "replace").decode(dst.codepage, "replace")
                units = len(s.encode(dst.codepage, "replace"))
            if dst.length != MAX and units > dst.length:
                if _units(s.rstrip(" "), dst) <= dst.length:
                    s = s.rstrip(" ")  # trailing blanks are cut silently
                    units = _units(s, dst)
                else:
                    raise StringTruncation()
            if n in ("char", "nchar") and units < dst.length:
                s = s + " " * (dst.length - units)
            return s
        if n in BINARY_TYPES:
            if isinstance(v, (bytes, bytearray, memoryview)):
                b = bytes(v)
            elif isinstance(v, uuid.UUID):
                b = v.bytes_le
            elif isinstance(v, str):
                b = v.encode("cp1252", "replace")
            elif isinstance(v, int) and not isinstance(v, bool):
                b = v.to_bytes(4 if -2**31 <= v < 2**31 else 8, "big", signed=True)
            else:
                raise _conv_error(v, dst)
            if dst.length != MAX and len(b) > dst.length:
                raise StringTruncation()
            if n == "binary" and len(b) < dst.length:
                b = b + b"\0" * (dst.length - len(b))
            return b
        if n == "uniqueidentifier":
            if isinstance(v, uuid.UUID):
                return v
            if isinstance(v, str):
                return uuid.UUID(v.strip().strip("{}"))
            if isinstance(v, (bytes, bytearray)) and len(v) == 16:
                return uuid.UUID(bytes_le=bytes(v))
            raise _conv_error(v, dst)
        if n == "date":
            if isinstance(v, datetime.datetime):
                return v.date()
            if isinstance(v, datetime.date):
                return v
            if isinstance(v, (DateTime2, DateTimeOffset)):
                return v.date
            if isinstance(v, str):
                p = _parse_datetime_text(v)
                if p is None:
                    raise _conv_error(v, dst)
                return p[0]
            raise _conv_error(v, dst)
        if n == "time":
            if isinstance(v, Time):
                ticks = v.ticks
            elif isinstance(v, datetime.time):
                ticks = Time.from_time(v).ticks
            elif isinstance(v, datetime.datetime):
                ticks = Time.from_time(v.time()).ticks
            elif isinstance(v, (DateTime2, DateTimeOffset)):
                ticks = v.time.ticks
            elif isinstance(v, str):
                m = _ISO_T.match(v)
                if m:
                    ticks = ((int(m[1]) * 60 + int(m[2])) * 60 + int(m[3] or 0)) * TICKS_PER_SECOND \
                        + int((m[4] or "0").ljust(7, "0"))
                else:
                    p = _parse_datetime_text(v)
                    if p is None:
                        raise _conv_error(v, dst)
                    ticks = p[1]
            else:
                raise _conv_error(v, dst)
            return Time(_round_ticks(ticks, dst.scale) % TICKS_PER_DAY)
        if n in ("datetime2", "datetime", "smalldatetime", "datetimeoffset"):
            offset = None
            if isinstance(v, DateTimeOffset):
                date, ticks, offset = v.date, v.time.ticks, v.offset
            elif isinstance(v, DateTime2):
                date, ticks = v.date, v.time.ticks
            elif isinstance(v, datetime.datetime):
                date, ticks = v.date(), Time.from_time(v.time()).ticks
                if v.tzinfo is not None:
                    offset = int(v.utcoffset().total_seconds() // 60)
            elif isinstance(v, datetime.date):
                date, ticks = v, 0
            elif isinstance(v, str):
                p = _parse_datetime_text(v)
                if p is None:
                    raise _conv_error(v, dst)
                date, ticks, offset = p
            else:
                raise _conv_error(v, dst)
            if n == "datetime2":
                return _dt2(date, ticks, dst.scale)
            if n == "datetimeoffset":
                if offset is None:
                    offset = 0
                if not -840 <= offset <= 840:
                    raise SqlError(241, "Conversion failed when converting date and/or time from character "
                                        "string.")
                d2 = _dt2(date, ticks, dst.scale)
                return DateTimeOffset(d2.date, d2.time, offset)
            if n == "datetime":
                total = date.toordinal() * TICKS_PER_DAY + ticks
                # 1/300-second ticks, rounded
                t300 = (total * 300 * 2 + TICKS_PER_SECOND) // (2 * TICKS_PER_SECOND)
                day, rem = divmod(t300, 86_400 * 300)
                us = (rem * 10_000_000 + 1_500) // 3_000
                out = datetime.datetime.combine(datetime.date.fromordinal(day), datetime.time()) \
                    + datetime.timedelta(microseconds=us)
                if not DATETIME_MIN <= out <= DATETIME_MAX:
                    raise SqlError(242, "The conversion of a datetime2 data type to a datetime data type "
                                        "resulted in an out-of-range value.", state=3)
                return out
            # as SQL Server does: to datetime's 1/300 s first, then half up to the minute
            total = date.toordinal() * TICKS_PER_DAY + ticks
            t300 = (total * 300 * 2 + TICKS_PER_SECOND) // (2 * TICKS_PER_SECOND)
            total_min = (t300 + 30 * 300) // (60 * 300)
            day, minute = divmod(total_min, 1440)
            out = datetime.datetime.combine(datetime.date.fromordinal(day), datetime.time(minute // 60,
                                                                                           minute % 60))
            if not SMALLDT_MIN <= out <= SMALLDT_MAX:
                raise SqlError(242, "The conversion of a datetime2 data type to a smalldatetime data type "
                                    "resulted in an out-of-range value.", state=3)
            return out
    except (ValueError, decimal.InvalidOperation, OverflowError, TypeError):
        raise _conv_error(v, dst)
    raise _conv_error(v, dst)


def _units(s, dst):
    if dst.is_unicode:
        return len(s.encode("utf-16-le", "surrogatepass")) // 2
    return len(s.encode(dst.codepage, "replace"))


def _dt2(date, ticks, scale):
    total = date.toordinal() * TICKS_PER_DAY + _round_ticks(ticks, scale)
    d, t = divmod(total, TICKS_PER_DAY)
    if d > datetime.date.max.toordinal():
        raise SqlError(242, "The conversion resulted in an out-of-range value.", state=3)
    return DateTime2(datetime.date.fromordinal(d), Time(t))


def _to_text(v):
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).decode("cp1252", "replace")
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y-%m-%d %H:%M:%S.") + f"{v.microsecond // 1000:03}"
    if isinstance(v, uuid.UUID):
        return str(v).upper()
    return str(v)
