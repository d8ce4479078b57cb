"""Bulk-load edge cases with hand-built packets: empty load, ATTENTION in the middle, data without INSERT BULK."""
import struct

import pytest

from rawclient import RawClient, done_statuses

COLMETADATA_INT = b"\x81\x01\x00" + struct.pack("<IH", 0, 0x09) + b"\x26\x04" + b"\x01" + "a".encode("utf-16-le")
DONE = b"\xfd" + bytes(12)


def row(v):
    return b"\xd1\x04" + struct.pack("<i", v)


def test_empty_bulk_load_in_one_packet(tds_server):
    tds_server.execute("CREATE TABLE b (a int NULL)")
    c = RawClient(tds_server.port)
    try:
        c.batch("INSERT BULK [dbo].[b] ([a] int)")
        c.send(0x07, COLMETADATA_INT + DONE)
        reply = c.read_message()
        assert done_statuses(reply) == [0x10]  # DONE_COUNT, 0 rows
        assert struct.unpack_from("<Q", reply, 5)[0] == 0
    finally:
        c.close()
    assert tds_server.rows("b") == [] and tds_server.bulk_loads[-1].done_token


def test_ignore_ends_an_unfinished_bulk_load(tds_server):
    """MS-TDS 2.2.1.7: a message not sent completely is ended by a packet with IGNORE|EOM; the server drops
    it and answers with a single DONE, no attention acknowledgement."""
    tds_server.execute("CREATE TABLE b (a int NULL)")
    c = RawClient(tds_server.port)
    try:
        c.batch("INSERT BULK [dbo].[b] ([a] int)")
        c.send(0x07, COLMETADATA_INT + b"".join(row(i) for i in range(100)), eom=False)
        c.send(0x07, b"", last_status=0x03)
        reply = c.read_message()
        assert len(reply) == 13 and done_statuses(reply) == [0x00], reply.hex()
        count = c.batch("SELECT COUNT_BIG(*) AS [row_count] FROM [dbo].[b]")
        assert count[-13] == 0xFD and count.count(b"\xd1") >= 1
    finally:
        c.close()
    assert tds_server.rows("b") == []
    assert tds_server.bulk_loads[-1].ignored
    assert (tds_server.connections[-1].attentions, tds_server.connections[-1].protocol_errors) == (0, [])


def test_attention_in_the_middle_of_a_bulk_load_is_a_protocol_violation(tds_server):
    """ATTENTION is only for a request sent completely: inside an unfinished message it is reported and the
    connection is closed, as SQL Server closes it; nothing of the load is stored."""
    tds_server.execute("CREATE TABLE b (a int NULL)")
    c = RawClient(tds_server.port)
    try:
        c.batch("INSERT BULK [dbo].[b] ([a] int)")
        c.send(0x07, COLMETADATA_INT + b"".join(row(i) for i in range(100)), eom=False)
        c.send(0x06, b"")
        with pytest.raises(ConnectionError):
            c.read_message()
    finally:
        c.close()
    assert tds_server.rows("b") == []
    conn = tds_server.connections[-1]
    assert conn.attentions == 0
    assert conn.protocol_errors and "ATTENTION inside an unfinished BulkLoad message" in conn.protocol_errors[0]
    assert tds_server.bulk_loads[-1].error.startswith("protocol violation")


def test_rows_split_across_packets_and_ending_without_done(tds_server):
    tds_server.execute("CREATE TABLE b (a int NULL)")
    c = RawClient(tds_server.port)
    try:
        c.batch("INSERT BULK [dbo].[b] ([a] int)")
        payload = COLMETADATA_INT + b"".join(row(i) for i in range(2000))
        c.send(0x07, payload, size=517)  # odd packet size: tokens straddle packet boundaries
        reply = c.read_message()
        assert done_statuses(reply) == [0x10] and struct.unpack_from("<Q", reply, 5)[0] == 2000
    finally:
        c.close()
    assert tds_server.rows("b") == [(i,) for i in range(2000)]


def test_bulk_data_without_insert_bulk_is_refused(tds_server):
    c = RawClient(tds_server.port)
    try:
        c.send(0x07, COLMETADATA_INT + row(1) + DONE)
        reply = c.read_message()
        assert reply[0] == 0xAA  # ERROR token
        assert done_statuses(reply[-13:]) == [0x02]
    finally:
        c.close()
