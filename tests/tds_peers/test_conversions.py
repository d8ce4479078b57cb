"""Conversions on assignment, against SQL Server's documented rounding and ranges."""
import datetime
import decimal

import pytest

from tds_server import SqlError
from tds_server.values import DateTime2, Time

D = decimal.Decimal


@pytest.mark.parametrize("sql_type, literal, expected", [
    # datetime rounds to .000, .003 or .007 seconds
    ("datetime", "'1998-01-01 23:59:59.999'", datetime.datetime(1998, 1, 2)),
    ("datetime", "'1998-01-01 23:59:59.995'", datetime.datetime(1998, 1, 1, 23, 59, 59, 996667)),
    ("datetime", "'1998-01-01 23:59:59.992'", datetime.datetime(1998, 1, 1, 23, 59, 59, 993333)),
    ("datetime", "'1998-01-01 23:59:59.991'", datetime.datetime(1998, 1, 1, 23, 59, 59, 990000)),
    # smalldatetime: 29.998 seconds or less round down, 29.999 or more round up
    ("smalldatetime", "'2000-05-08 12:35:29.998'", datetime.datetime(2000, 5, 8, 12, 35)),
    ("smalldatetime", "'2000-05-08 12:35:29.999'", datetime.datetime(2000, 5, 8, 12, 36)),
    # decimal rounds half away from zero
    ("decimal(10,2)", "1.005", D("1.01")),
    ("decimal(10,2)", "-1.005", D("-1.01")),
    ("numeric(38,0)", "-99999999999999999999999999999999999999", D("-99999999999999999999999999999999999999")),
    # fractional seconds round to the column's scale
    ("time(3)", "'12:00:00.1235'", Time.of(12, 0, 0, 1_240_000)),
    ("datetime2(0)", "'2024-12-31 23:59:59.6'", DateTime2(datetime.date(2025, 1, 1), Time(0))),
    # fixed-length types pad
    ("char(5)", "'ab'", "ab   "),
    ("nchar(3)", "N'😀'", "😀 "),
    ("binary(4)", "0x01", b"\x01\x00\x00\x00"),
    # text to numbers and back
    ("bigint", "'-9223372036854775808'", -2**63),
    ("bit", "'true'", True),
    ("money", "'$1,234.5'", D("1234.5000")),
])
def test_assignment_conversions(tds_server, sql_type, literal, expected):
    tds_server.execute(f"CREATE TABLE c (v {sql_type}); INSERT INTO c VALUES ({literal})")
    assert tds_server.rows("c") == [(expected,)]


@pytest.mark.parametrize("sql_type, literal, number", [
    ("int", "2147483648", 8115),
    ("tinyint", "-1", 8115),
    ("decimal(5,2)", "1000", 8115),
    ("smallmoney", "214748.3648", 8115),
    ("varchar(3)", "'abcd'", 2628),
    ("datetime", "'1752-12-31'", 242),
    ("date", "'not a date'", 241),
    ("int", "'x1'", 245),
    ("uniqueidentifier", "'nope'", 8169),
])
def test_assignment_errors(tds_server, sql_type, literal, number):
    tds_server.execute(f"CREATE TABLE e (v {sql_type} NULL)")
    with pytest.raises(SqlError) as info:
        tds_server.execute(f"INSERT INTO e VALUES ({literal})")
    assert info.value.number == number
    assert tds_server.rows("e") == []
