"""Independent readers used as the tests' reference: Z85, deletion-vector payloads (portable
RoaringBitmap), and a small log replay. Written from the format documents, separately from the
library under test."""
import json
import struct
import urllib.parse
import zlib
from pathlib import Path

Z85 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"
Z85_VALUE = {c: i for i, c in enumerate(Z85)}
DV_MAGIC = 1681511377


def z85_decode(text):
    assert len(text) % 5 == 0
    out = bytearray()
    for i in range(0, len(text), 5):
        v = 0
        for c in text[i:i + 5]:
            v = v * 85 + Z85_VALUE[c]
        # Writers compute a partial final group with 32-bit wrap-around.
        out += (v & 0xFFFFFFFF).to_bytes(4, "big")
    return bytes(out)


def z85_encode(data):
    assert len(data) % 4 == 0
    out = []
    for i in range(0, len(data), 4):
        v = int.from_bytes(data[i:i + 4], "big")
        chunk = []
        for _ in range(5):
            chunk.append(Z85[v % 85])
            v //= 85
        out.append("".join(reversed(chunk)))
    return "".join(out)


def roaring32_values(buf, pos):
    """Values of one 32-bit RoaringBitmap in its standard serialization starting at pos."""
    cookie = struct.unpack_from("<I", buf, pos)[0]
    start = pos
    pos += 4
    if cookie & 0xFFFF == 12347:
        n = (cookie >> 16) + 1
        run_flags = buf[pos:pos + (n + 7) // 8]
        pos += (n + 7) // 8
        has_offsets = n >= 4
    elif cookie == 12346:
        n = struct.unpack_from("<I", buf, pos)[0]
        pos += 4
        run_flags = bytes((n + 7) // 8)
        has_offsets = True
    else:
        raise ValueError(f"bad roaring cookie {cookie}")
    header = [struct.unpack_from("<HH", buf, pos + 4 * i) for i in range(n)]
    pos += 4 * n
    if has_offsets:
        pos += 4 * n
    values = []
    for i, (key, card_minus_1) in enumerate(header):
        high = key << 16
        if run_flags[i // 8] >> (i % 8) & 1:
            runs = struct.unpack_from("<H", buf, pos)[0]
            pos += 2
            for r in range(runs):
                s, length = struct.unpack_from("<HH", buf, pos + 4 * r)
                values.extend(high | v for v in range(s, s + length + 1))
            pos += 4 * runs
        elif card_minus_1 + 1 > 4096:
            words = struct.unpack_from("<1024Q", buf, pos)
            pos += 8192
            for w, word in enumerate(words):
                while word:
                    low = word & -word
                    values.append(high | (w * 64 + low.bit_length() - 1))
                    word ^= low
        else:
            card = card_minus_1 + 1
            values.extend(high | v for v in struct.unpack_from(f"<{card}H", buf, pos))
            pos += 2 * card
    return values, pos - start


def dv_positions_from_payload(data):
    """Magic number + portable 64-bit RoaringBitmap -> sorted row positions."""
    if struct.unpack_from(">I", data, 0)[0] == DV_MAGIC - 1:
        # Older native layout: big-endian count, then sized 32-bit bitmaps indexed by high word.
        count = struct.unpack_from(">I", data, 4)[0]
        pos, out = 8, []
        for i in range(count):
            size = struct.unpack_from(">I", data, pos)[0]
            values, _ = roaring32_values(data, pos + 4)
            out.extend((i << 32) | v for v in values)
            pos += 4 + size
        return sorted(out)
    magic = struct.unpack_from("<I", data, 0)[0]
    assert magic == DV_MAGIC, magic
    pos = 4
    buckets = struct.unpack_from("<Q", data, pos)[0]
    pos += 8
    out = []
    for _ in range(buckets):
        key = struct.unpack_from("<I", data, pos)[0]
        pos += 4
        values, used = roaring32_values(data, pos)
        pos += used
        out.extend((key << 32) | v for v in values)
    return sorted(out)


def uuid_text(raw):
    h = raw.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def dv_file_path(table, dv):
    if dv["storage_type"] == "u":
        s = dv["path_or_inline_dv"]
        prefix, uuid = s[:-20], uuid_text(z85_decode(s[-20:]))
        return Path(table) / prefix / f"deletion_vector_{uuid}.bin"
    assert dv["storage_type"] == "p"
    return Path(urllib.parse.unquote(urllib.parse.urlparse(dv["path_or_inline_dv"]).path))


def dv_positions(table, dv):
    if dv["storage_type"] == "i":
        return dv_positions_from_payload(z85_decode(dv["path_or_inline_dv"])[: dv["size_in_bytes"]])
    raw = dv_file_path(table, dv).read_bytes()
    offset = dv["offset"] if dv["offset"] is not None else 0
    size = struct.unpack_from(">I", raw, offset)[0]
    data = raw[offset + 4: offset + 4 + size]
    assert struct.unpack_from(">I", raw, offset + 4 + size)[0] == zlib.crc32(data)
    return dv_positions_from_payload(data)


def data_file_path(table, path):
    parsed = urllib.parse.urlparse(path)
    if parsed.scheme:
        return Path(urllib.parse.unquote(parsed.path))
    return Path(table) / urllib.parse.unquote(path)


def encode_dv_payload(positions):
    """A one-bucket, array-container portable bitmap for positions < 4096 (fixture writer)."""
    positions = sorted(set(positions))
    assert all(p < 4096 for p in positions) and positions
    bitmap = struct.pack("<I", 12346) + struct.pack("<I", 1)
    bitmap += struct.pack("<HH", 0, len(positions) - 1)
    bitmap += struct.pack("<I", 16)
    bitmap += struct.pack(f"<{len(positions)}H", *positions)
    return struct.pack("<I", DV_MAGIC) + struct.pack("<Q", 1) + struct.pack("<I", 0) + bitmap


def json_replay(table, version):
    """Active (path, dv id) keys at version from JSON commits only."""
    log = Path(table) / "_delta_log"
    active = {}
    for v in range(version + 1):
        for line in (log / f"{v:020d}.json").read_text().splitlines():
            if not line.strip():
                continue
            action = json.loads(line)
            for kind in ("add", "remove"):
                if action.get(kind):
                    a = action[kind]
                    dv = a.get("deletionVector")
                    key = (urllib.parse.unquote(a["path"]), None if not dv else dv["storageType"] + dv["pathOrInlineDv"] + (f"@{dv['offset']}" if dv.get("offset") is not None else ""))
                    if kind == "add":
                        active[key] = a
                    else:
                        active.pop(key, None)
    return _by_recorded_path(active)


def _by_recorded_path(active):
    """Files are reconciled by their decoded path (the data file's path); report them as recorded."""
    return {(a["path"], dv): a for (_, dv), a in active.items()}


def dv_id(dv):
    if not dv:
        return None
    offset = dv.get("offset")
    return dv["storageType"] + dv["pathOrInlineDv"] + (f"@{offset}" if offset is not None else "")


def _checkpoint_adds(log, files):
    """Add actions of one checkpoint (its parts, or a v2 checkpoint and its sidecars)."""
    import pyarrow.parquet as pq

    adds, sidecars = [], []

    def from_parquet(path):
        table = pq.read_table(path)
        names = table.column_names
        for row in table.select([n for n in ("add", "sidecar") if n in names]).to_pylist():
            if row.get("add") and row["add"].get("path"):
                adds.append(row["add"])
            if row.get("sidecar") and row["sidecar"].get("path"):
                sidecars.append(row["sidecar"]["path"])

    for f in files:
        if f.name.endswith(".json"):
            for line in f.read_text().splitlines():
                if line.strip():
                    action = json.loads(line)
                    if action.get("add"):
                        adds.append(action["add"])
                    if action.get("sidecar"):
                        sidecars.append(action["sidecar"]["path"])
        else:
            from_parquet(f)
    for s in sidecars:
        from_parquet(log / "_sidecars" / urllib.parse.unquote(s))
    return adds


def replay(table, version):
    """Active (path, dv id) keys at version: the newest complete checkpoint at or below it, then the
    commits after it."""
    import re

    log = Path(table) / "_delta_log"
    checkpoints = {}
    for f in log.iterdir():
        m = re.fullmatch(r"(\d{20})\.checkpoint\.(?:(\d{10})\.(\d{10})\.parquet|parquet|[^.]+\.(?:json|parquet))", f.name)
        if m and int(m.group(1)) <= version:
            v = int(m.group(1))
            checkpoints.setdefault(v, {}).setdefault(m.group(3) or "single", []).append(f)
    start, active = 0, {}
    for v in sorted(checkpoints, reverse=True):
        groups = checkpoints[v]
        chosen = groups.get("single", [])[:1]
        if not chosen:
            for parts, files in groups.items():
                if len(files) == int(parts):
                    chosen = sorted(files)
        if chosen:
            for a in _checkpoint_adds(log, chosen):
                active[(urllib.parse.unquote(a["path"]), dv_id(a.get("deletionVector")))] = a
            start = v + 1
            break
    for v in range(start, version + 1):
        for line in (log / f"{v:020d}.json").read_text().splitlines():
            if not line.strip():
                continue
            action = json.loads(line)
            for kind in ("add", "remove"):
                if action.get(kind):
                    a = action[kind]
                    key = (urllib.parse.unquote(a["path"]), dv_id(a.get("deletionVector")))
                    if kind == "add":
                        active[key] = a
                    else:
                        active.pop(key, None)
    return _by_recorded_path(active)
