"""Writes small synthetic Delta tables for the bad-input tests."""
import json
import struct
import uuid
import zlib
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

from table_formats.delta_kernel import delta_reference as ref

SCHEMA = json.dumps({"type": "struct", "fields": [{"name": "id", "type": "long", "nullable": True, "metadata": {}}]})


def protocol(reader=1, writer=2, reader_features=None):
    p = {"minReaderVersion": reader, "minWriterVersion": writer}
    if reader_features is not None:
        p["readerFeatures"] = reader_features
        p["writerFeatures"] = reader_features
    return {"protocol": p}


def metadata():
    return {"metaData": {"id": "t", "format": {"provider": "parquet", "options": {}}, "schemaString": SCHEMA,
                         "partitionColumns": [], "configuration": {}, "createdTime": 0}}


def add(path, rows, dv=None):
    a = {"path": path, "partitionValues": {}, "size": 100, "modificationTime": 0, "dataChange": True,
         "stats": json.dumps({"numRecords": rows})}
    if dv:
        a["deletionVector"] = dv
    return {"add": a}


class Table:
    def __init__(self, root):
        self.root = Path(root)
        self.log = self.root / "_delta_log"
        self.log.mkdir(parents=True, exist_ok=True)

    def commit(self, version, *actions):
        text = "".join(json.dumps(a) + "\n" for a in actions)
        (self.log / f"{version:020d}.json").write_text(text)

    def raw_commit(self, version, text):
        (self.log / f"{version:020d}.json").write_text(text)

    def checkpoint_parts(self, version, parts, present, adds):
        """A multi-part checkpoint: protocol and metadata in the first file, the adds spread over all."""
        for part in present:
            rows = []
            if part == 1:
                rows.append({"protocol": {"minReaderVersion": 1, "minWriterVersion": 2}})
                rows.append({"metaData": metadata()["metaData"] | {"configuration": []}})
            rows += [{"add": {"path": p, "size": 100, "modificationTime": 0, "dataChange": True,
                              "stats": json.dumps({"numRecords": n})}}
                     for i, (p, n) in enumerate(adds) if i % parts == part - 1]
            table = pa.Table.from_pylist(rows, schema=checkpoint_schema())
            pq.write_table(table, self.log / f"{version:020d}.checkpoint.{part:010d}.{parts:010d}.parquet")

    def checkpoint(self, version, adds):
        """A classic single-file checkpoint."""
        self.checkpoint_parts(version, 1, [1], adds)
        single = self.log / f"{version:020d}.checkpoint.{1:010d}.{1:010d}.parquet"
        single.rename(self.log / f"{version:020d}.checkpoint.parquet")

    def last_checkpoint(self, text):
        (self.log / "_last_checkpoint").write_text(text)

    def dv_file(self, positions, corrupt_crc=False):
        """Writes a deletion-vector file and returns its descriptor."""
        u = uuid.uuid4()
        payload = ref.encode_dv_payload(positions)
        crc = zlib.crc32(payload) ^ (1 if corrupt_crc else 0)
        data = b"\x01" + struct.pack(">I", len(payload)) + payload + struct.pack(">I", crc)
        (self.root / f"deletion_vector_{u}.bin").write_bytes(data)
        return {"storageType": "u", "pathOrInlineDv": ref.z85_encode(u.bytes), "offset": 1,
                "sizeInBytes": len(payload), "cardinality": len(set(positions))}


def checkpoint_schema():
    kv = pa.map_(pa.string(), pa.string())
    return pa.schema([
        ("protocol", pa.struct([("minReaderVersion", pa.int32()), ("minWriterVersion", pa.int32())])),
        ("metaData", pa.struct([("id", pa.string()),
                                ("format", pa.struct([("provider", pa.string()), ("options", kv)])),
                                ("schemaString", pa.string()), ("partitionColumns", pa.list_(pa.string())),
                                ("configuration", kv), ("createdTime", pa.int64())])),
        ("add", pa.struct([("path", pa.string()), ("partitionValues", kv), ("size", pa.int64()),
                           ("modificationTime", pa.int64()), ("dataChange", pa.bool_()), ("stats", pa.string())])),
    ])
