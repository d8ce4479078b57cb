"""Reads and rewrites a Parquet file's footer (Thrift compact protocol), so tests can damage one
field of the metadata and keep the rest of the file intact.

A struct is a list of [field id, type, value]; a list is [element type, [values]]; a map is
[key type, value type, [(key, value)]]. Field ids follow the Parquet format's thrift definition
(FileMetaData 4 = row_groups; RowGroup 1 = columns; ColumnChunk 3 = meta_data; ColumnMetaData
12 = statistics; Statistics 5/6 = max_value/min_value)."""
import struct as _struct

STOP, TRUE, FALSE, BYTE, I16, I32, I64, DOUBLE, BINARY, LIST, SET, MAP, STRUCT = range(13)


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        b = self.data[self.at]
        self.at += 1
        return b

    def varint(self):
        out, shift = 0, 0
        while True:
            b = self.byte()
            out |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return out

    def zigzag(self):
        v = self.varint()
        return (v >> 1) ^ -(v & 1)

    def value(self, t):
        if t in (TRUE, FALSE):
            return t == TRUE
        if t == BYTE:
            return self.byte()
        if t in (I16, I32, I64):
            return self.zigzag()
        if t == DOUBLE:
            v = _struct.unpack_from("<d", self.data, self.at)[0]
            self.at += 8
            return v
        if t == BINARY:
            n = self.varint()
            v = bytes(self.data[self.at:self.at + n])
            self.at += n
            return v
        if t in (LIST, SET):
            h = self.byte()
            n, et = h >> 4, h & 0x0F
            if n == 15:
                n = self.varint()
            return [et, [self.byte() == 1 if et in (TRUE, FALSE) else self.value(et) for _ in range(n)]]
        if t == MAP:
            n = self.varint()
            if n == 0:
                return [0, 0, []]
            h = self.byte()
            kt, vt = h >> 4, h & 0x0F
            return [kt, vt, [(self.value(kt), self.value(vt)) for _ in range(n)]]
        if t == STRUCT:
            fields, last = [], 0
            while True:
                h = self.byte()
                if h == STOP:
                    return fields
                delta, ft = h >> 4, h & 0x0F
                fid = last + delta if delta else self.zigzag()
                fields.append([fid, ft, self.value(ft)])
                last = fid
        raise ValueError(f"thrift type {t}")


def _varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _zigzag(v):
    return _varint((v << 1) ^ (v >> 63))


def _encode(t, v):
    if t == BYTE:
        return bytes([v & 0xFF])
    if t in (I16, I32, I64):
        return _zigzag(v)
    if t == DOUBLE:
        return _struct.pack("<d", v)
    if t == BINARY:
        return _varint(len(v)) + v
    if t in (LIST, SET):
        et, items = v
        head = bytes([(len(items) << 4) | et]) if len(items) < 15 else bytes([0xF0 | et]) + _varint(len(items))
        body = b"".join(bytes([1 if x else 2]) if et in (TRUE, FALSE) else _encode(et, x) for x in items)
        return head + body
    if t == MAP:
        kt, vt, items = v
        if not items:
            return b"\x00"
        return _varint(len(items)) + bytes([(kt << 4) | vt]) + b"".join(_encode(kt, k) + _encode(vt, x) for k, x in items)
    if t == STRUCT:
        out, last = bytearray(), 0
        for fid, ft, value in v:
            if ft in (TRUE, FALSE):
                ft = TRUE if value else FALSE
            delta = fid - last
            out += bytes([(delta << 4) | ft]) if 0 < delta <= 15 else bytes([ft]) + _zigzag(fid)
            if ft not in (TRUE, FALSE):
                out += _encode(ft, value)
            last = fid
        return bytes(out) + b"\x00"
    raise ValueError(f"thrift type {t}")


def read_footer(path):
    """(the file's bytes before the footer, the footer as a struct)."""
    data = open(path, "rb").read()
    assert data[-4:] == b"PAR1"
    n = int.from_bytes(data[-8:-4], "little")
    return data[:-8 - n], _Reader(data[-8 - n:-8]).value(STRUCT)


def write_footer(path, body, footer):
    encoded = _encode(STRUCT, footer)
    open(path, "wb").write(body + encoded + len(encoded).to_bytes(4, "little") + b"PAR1")


def field(s, fid):
    """The value of field `fid` of struct `s` (a list or struct value stays shared, so it can be edited)."""
    for f in s:
        if f[0] == fid:
            return f[2]
    raise KeyError(fid)


def set_field(s, fid, t, value):
    for f in s:
        if f[0] == fid:
            f[1], f[2] = t, value
            return
    s.append([fid, t, value])
    s.sort(key=lambda f: f[0])
