"""A few raw TDS 7.4 client messages built by hand from MS-TDS, for cases no driver produces on demand."""
import socket
import struct

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER


def _utf16(s):
    return s.encode("utf-16-le")


class RawClient:
    def __init__(self, port, user=LOGIN_USER, password=LOGIN_PASSWORD):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.packet_id = 1
        # PRELOGIN: VERSION, ENCRYPTION = not supported
        table = struct.pack(">BHH", 0, 11, 6) + struct.pack(">BHH", 1, 17, 1) + b"\xff"
        self.send(0x12, table + bytes(6) + b"\x02")
        self.read_message()
        self.send(0x10, self._login7(user, password))
        self.login_reply = self.read_message()

    @staticmethod
    def _login7(user, password):
        scrambled = bytes(((b << 4) & 0xF0 | (b >> 4)) ^ 0xA5 for b in _utf16(password))
        fields = [("", 0), (user, 0), (password, 1), ("raw", 0), ("", 0)]  # host, user, password, app, server
        data = b""
        offsets = b""
        pos = 94
        for text, is_password in fields:
            raw = scrambled if is_password else _utf16(text)
            offsets += struct.pack("<HH", pos + len(data), len(raw) // 2)
            data += raw
        end = pos + len(data)
        offsets += struct.pack("<HH", end, 0) * 4  # extension, client interface, language, database
        offsets += bytes(6) + struct.pack("<HH", end, 0) * 3 + struct.pack("<I", 0)  # client id, sspi, attach, change
        fixed = struct.pack("<IIIIIIBBBBiI", 94 + len(data), 0x74000004, 4096, 0, 0, 0, 0xE0, 0x03, 0, 0, 0, 0x409)
        return fixed + offsets + data

    def send(self, ptype, payload, eom=True, size=4096, last_status=None):
        chunks = [payload[i:i + size - 8] for i in range(0, len(payload), size - 8)] or [b""]
        for n, chunk in enumerate(chunks):
            last = n == len(chunks) - 1
            status = 0x01 if last and eom else 0x00
            if last and last_status is not None:
                status = last_status
            self.sock.sendall(struct.pack(">BBHHBB", ptype, status, len(chunk) + 8, 0, self.packet_id % 256, 0)
                              + chunk)
        self.packet_id += 1

    def read_message(self):
        out = b""
        while True:
            header = self._exact(8)
            length = struct.unpack(">H", header[2:4])[0]
            out += self._exact(length - 8)
            if header[1] & 0x01:
                return out

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("server closed the connection")
            buf += chunk
        return buf

    def batch(self, text):
        headers = struct.pack("<IIHQI", 22, 18, 2, 0, 1)  # ALL_HEADERS with a transaction descriptor header
        self.send(0x01, headers + _utf16(text))
        return self.read_message()

    def close(self):
        self.sock.close()


def done_statuses(reply):
    """Status words of the DONE tokens at the end of a reply made only of DONE-family tokens."""
    out = []
    pos = 0
    while pos + 13 <= len(reply) and reply[pos] in (0xFD, 0xFE, 0xFF):
        out.append(struct.unpack_from("<H", reply, pos + 1)[0])
        pos += 13
    return out
