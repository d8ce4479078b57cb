"""Builders of the server's token stream (MS-TDS 2.2.7)."""
import struct

COLMETADATA, ROW, NBCROW, DONE, DONEPROC, DONEINPROC = 0x81, 0xD1, 0xD2, 0xFD, 0xFE, 0xFF
ERROR, INFO, LOGINACK, ENVCHANGE, RETURNSTATUS, SSPI, FEATUREEXTACK, ORDER = (
    0xAA, 0xAB, 0xAD, 0xE3, 0x79, 0xED, 0xAE, 0xA9)

DONE_FINAL, DONE_MORE, DONE_ERROR, DONE_INXACT, DONE_COUNT, DONE_ATTN, DONE_SRVERROR = (
    0x00, 0x01, 0x02, 0x04, 0x10, 0x20, 0x100)

ENV_DATABASE, ENV_LANGUAGE, ENV_PACKETSIZE, ENV_COLLATION = 1, 2, 4, 7
ENV_BEGIN_TRAN, ENV_COMMIT_TRAN, ENV_ROLLBACK_TRAN = 8, 9, 10

# column flags of COLMETADATA
F_NULLABLE, F_UPDATEABLE_UNKNOWN, F_IDENTITY, F_COMPUTED = 0x0001, 0x0008, 0x0010, 0x0020

CMD_SELECT, CMD_INSERT, CMD_DELETE, CMD_UPDATE = 0xC1, 0xC3, 0xC4, 0xC5


def utf16(s):
    return s.encode("utf-16-le", "surrogatepass")


def b_varchar(s):
    b = utf16(s)
    return bytes([len(b) // 2]) + b


def us_varchar(s):
    b = utf16(s)
    return struct.pack("<H", len(b) // 2) + b


def envchange(kind, new, old=b""):
    body = bytes([kind]) + new + old
    return bytes([ENVCHANGE]) + struct.pack("<H", len(body)) + body


def env_text(kind, new, old=""):
    return envchange(kind, b_varchar(new), b_varchar(old))


def env_collation(coll_bytes):
    return envchange(ENV_COLLATION, bytes([len(coll_bytes)]) + coll_bytes, b"\0")


def env_transaction(kind, descriptor):
    d = bytes([8]) + descriptor if kind == ENV_BEGIN_TRAN else b"\0"
    old = b"\0" if kind == ENV_BEGIN_TRAN else bytes([8]) + descriptor
    return envchange(kind, d, old)


def message(token, number, text, state=1, severity=16, server="quorvel-test", proc="", line=1):
    body = (struct.pack("<iBB", number, state, severity) + us_varchar(text) + b_varchar(server)
            + b_varchar(proc) + struct.pack("<i", line))
    return bytes([token]) + struct.pack("<H", len(body)) + body


def error(number, text, state=1, severity=16, proc="", line=1):
    return message(ERROR, number, text, state, severity, proc=proc, line=line)


def info(number, text, state=1, severity=0, proc="", line=1):
    return message(INFO, number, text, state, severity, proc=proc, line=line)


def loginack(tds_version=0x74000004, prog="Microsoft SQL Server", version=(16, 0, 1000)):
    body = (bytes([1]) + tds_version.to_bytes(4, "big") + b_varchar(prog)
            + bytes([version[0], version[1], version[2] >> 8, version[2] & 0xFF]))
    return bytes([LOGINACK]) + struct.pack("<H", len(body)) + body


def done(status=DONE_FINAL, curcmd=0, count=0, token=DONE):
    return struct.pack("<BHHQ", token, status, curcmd, count)


def returnstatus(v):
    return struct.pack("<Bi", RETURNSTATUS, v)


def sspi(blob):
    return bytes([SSPI]) + struct.pack("<H", len(blob)) + blob


def featureextack(features):
    out = bytearray([FEATUREEXTACK])
    for fid, data in features:
        out += bytes([fid]) + struct.pack("<I", len(data)) + data
    out.append(0xFF)
    return bytes(out)


def colmetadata(columns):
    """columns: list of (name, SqlType, flags)."""
    if not columns:
        return bytes([COLMETADATA]) + b"\xff\xff"
    out = bytearray([COLMETADATA]) + struct.pack("<H", len(columns))
    for name, t, flags in columns:
        out += struct.pack("<IH", 0, flags) + t.type_info(bool(flags & F_NULLABLE)) + b_varchar(name)
    return bytes(out)


def row(columns, values):
    out = bytearray([ROW])
    for (_name, t, flags), v in zip(columns, values):
        out += t.encode(v, bool(flags & F_NULLABLE))
    return bytes(out)


def nbcrow(columns, values):
    """NBCROW: a bitmap of NULL columns, then only the non-NULL values."""
    bitmap = bytearray((len(columns) + 7) // 8)
    body = bytearray()
    for i, ((_name, t, flags), v) in enumerate(zip(columns, values)):
        if v is None:
            bitmap[i // 8] |= 1 << (i % 8)
        else:
            body += t.encode(v, bool(flags & F_NULLABLE))
    return bytes([NBCROW]) + bytes(bitmap) + bytes(body)
