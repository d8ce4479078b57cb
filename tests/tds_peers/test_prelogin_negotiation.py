"""PRELOGIN encryption answers against the MS-TDS negotiation table, with hand-built PRELOGIN packets."""
import socket
import struct

import pytest

OFF, ON, NOT_SUP, REQ = 0, 1, 2, 3


def prelogin(encryption):
    version = bytes([0x0E, 0x00, 0x0C, 0x00, 0x00, 0x00])
    table = struct.pack(">BHH", 0, 11, 6) + struct.pack(">BHH", 1, 17, 1) + b"\xff"
    payload = table + version + bytes([encryption])
    return struct.pack(">BBHHBB", 0x12, 0x01, 8 + len(payload), 0, 1, 0) + payload


def answer(port, encryption):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(prelogin(encryption))
        header = s.recv(8, socket.MSG_WAITALL)
        assert header[0] == 0x04 and header[1] & 0x01
        payload = s.recv(struct.unpack(">H", header[2:4])[0] - 8, socket.MSG_WAITALL)
    pos = 0
    while payload[pos] != 0xFF:
        token, offset, length = struct.unpack_from(">BHH", payload, pos)
        if token == 1:
            return payload[offset]
        pos += 5
    return None


# (server setting, client level, server's answer)
CASES = [
    ("off", OFF, OFF), ("off", ON, ON), ("off", NOT_SUP, NOT_SUP), ("off", REQ, ON),
    ("on", OFF, ON), ("on", ON, ON), ("on", REQ, ON),
    ("required", OFF, REQ), ("required", ON, ON),
    ("not_supported", OFF, NOT_SUP), ("not_supported", NOT_SUP, NOT_SUP), ("not_supported", ON, NOT_SUP),
]


@pytest.mark.parametrize("server_level, client, expected", CASES)
def test_prelogin_encryption_answer(tds_server_factory, tds_pki, server_level, client, expected):
    server = tds_server_factory(encryption=server_level, tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    assert answer(server.port, client) == expected


def test_server_without_certificate_answers_not_supported(tds_server):
    assert answer(tds_server.port, OFF) == NOT_SUP
