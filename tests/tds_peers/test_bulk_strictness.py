"""The test server is as strict on bulk loads as SQL Server: a ROW cell whose form does not fit the
load's COLMETADATA fails the load with error 4815 naming the column, a column description that does
not fit the table (nullable for a NOT NULL column, another type) with 4816, and a failed load stores
no row. Packets are built by hand from MS-TDS (2.2.7.4 COLMETADATA, 2.2.7.20 ROW)."""
import struct

import pytest

from rawclient import RawClient, done_statuses

COLLATION = bytes.fromhex("0904d00034")
TABLE = "CREATE TABLE t (a int NOT NULL, b nvarchar(4) NULL, c datetime2(3) NULL); INSERT INTO t VALUES (7, N'x', NULL)"
INSERT_BULK = "INSERT BULK [dbo].[t] ([a] int, [b] nvarchar(4), [c] datetime2(3))"
DONE = b"\xfd" + bytes(12)


def column(name, flags, type_info):
    return struct.pack("<IH", 0, flags) + type_info + bytes([len(name)]) + name.encode("utf-16-le")


def colmetadata(*columns):
    return b"\x81" + struct.pack("<H", len(columns)) + b"".join(columns)


A = column("a", 0x08, b"\x38")                               # int NOT NULL: INT4
B = column("b", 0x09, b"\xe7\x08\x00" + COLLATION)           # nvarchar(4) NULL: 8 bytes
C = column("c", 0x09, b"\x2a\x03")                           # datetime2(3) NULL


def text(s):
    data = s.encode("utf-16-le")
    return struct.pack("<H", len(data)) + data


def plp(s):
    data = s.encode("utf-16-le")
    return b"\xfe" + b"\xff" * 7 + struct.pack("<I", len(data)) + data + bytes(4)


def dt2_3(millis_of_day, day):
    return b"\x07" + millis_of_day.to_bytes(4, "little") + day.to_bytes(3, "little")


GOOD = b"\xd1" + struct.pack("<i", 1) + text("abcd") + dt2_3(1234, 738000)


def error_of(reply):
    """(number, message) of the first ERROR token of a reply."""
    pos = reply.index(b"\xaa")
    number = struct.unpack_from("<i", reply, pos + 3)[0]
    n = struct.unpack_from("<H", reply, pos + 9)[0]
    return number, reply[pos + 11:pos + 11 + 2 * n].decode("utf-16-le")


def load(server, payload, insert_bulk=INSERT_BULK):
    c = RawClient(server.port)
    try:
        c.batch(insert_bulk)
        c.send(0x07, payload)
        return c.read_message()
    finally:
        c.close()


def test_cells_that_fit_their_columns_load(tds_server):
    tds_server.execute(TABLE)
    reply = load(tds_server, colmetadata(A, B, C) + GOOD + b"\xd1" + struct.pack("<i", 2) + b"\xff\xff\x00" + DONE)
    assert done_statuses(reply) == [0x10] and struct.unpack_from("<Q", reply, 5)[0] == 2
    assert [r[:2] for r in tds_server.rows("t")] == [(7, "x"), (1, "abcd"), (2, None)]


@pytest.mark.parametrize("what, bad_row, colid", [
    ("a (max) chunk in a bounded column", b"\xd1" + struct.pack("<i", 2) + plp("ab") + b"\x00", 2),
    ("a value over the column's length", b"\xd1" + struct.pack("<i", 2) + text("abcde") + b"\x00", 2),
    ("half a UTF-16 code unit", b"\xd1" + struct.pack("<i", 2) + b"\x03\x00abc" + b"\x00", 2),
    ("a datetime2 body of scale 7 in a datetime2(3) column",
     b"\xd1" + struct.pack("<i", 2) + text("ab") + b"\x08" + bytes(5) + (738000).to_bytes(3, "little"), 3),
])
def test_a_cell_that_does_not_fit_fails_the_load_and_stores_nothing(tds_server, what, bad_row, colid):
    tds_server.execute(TABLE)
    reply = load(tds_server, colmetadata(A, B, C) + GOOD + bad_row + GOOD + DONE)
    assert error_of(reply) == (4815, f"Received an invalid column length from the bcp client for colid {colid}."), what
    assert done_statuses(reply[-13:]) == [0x02]
    assert [r[:2] for r in tds_server.rows("t")] == [(7, "x")]


@pytest.mark.parametrize("what, columns, colid", [
    ("nullable for a NOT NULL column", (column("a", 0x09, b"\x26\x04"), B, C), 1),
    ("int for a datetime2 column", (A, B, column("c", 0x09, b"\x26\x04")), 3),
    ("varbinary for an int column", (column("a", 0x08, b"\xa5\x04\x00"), B, C), 1),
])
def test_a_column_description_that_does_not_fit_the_table_is_refused(tds_server, what, columns, colid):
    tds_server.execute(TABLE)
    reply = load(tds_server, colmetadata(*columns) + DONE)
    assert error_of(reply) == (4816, f"Invalid column type from bcp client for colid {colid}."), what
    assert [r[:2] for r in tds_server.rows("t")] == [(7, "x")]


def test_an_insert_bulk_column_list_of_other_types_is_refused(tds_server):
    tds_server.execute(TABLE)
    reply = load(tds_server, colmetadata(A, B, C) + GOOD + DONE,
                 "INSERT BULK [dbo].[t] ([a] int, [b] nvarchar(4), [c] datetimeoffset(3))")
    assert error_of(reply) == (4816, "Invalid column type from bcp client for colid 3.")
    assert [r[:2] for r in tds_server.rows("t")] == [(7, "x")]


def test_character_data_is_converted_into_any_column(tds_server):
    # The server converts character data (pytds sends every column as nvarchar).
    tds_server.execute(TABLE)
    a_text = column("a", 0x08, b"\xe7\xa0\x0f" + COLLATION)
    reply = load(tds_server, colmetadata(a_text, B, C) + b"\xd1" + text("42") + text("z") + b"\x00" + DONE,
                 "INSERT BULK [dbo].[t] ([a] nvarchar(4000), [b] nvarchar(4), [c] datetime2(3))")
    assert done_statuses(reply) == [0x10]
    assert [r[:2] for r in tds_server.rows("t")] == [(7, "x"), (42, "z")]
