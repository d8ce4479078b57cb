"""Runs the C++ round-trip driver over an Arrow IPC file and reads the stored rows back with pytds."""
import json
import os
import pathlib
import subprocess

import pyarrow as pa
import pytds

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER

from qv_testing import SOURCE_DIR
DRIVER = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tests" / "arrow_mssql" / "arrow_mssql_roundtrip_driver"


def load(server, tmp_path, table, batches, policies=None, schema="dbo", name="input.arrow"):
    """Writes `batches` (pyarrow RecordBatches sharing one schema) to an IPC file and bulk-loads them."""
    path = tmp_path / name
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, batches[0].schema) as writer:
        for b in batches:
            writer.write_batch(b)
    script = {"conn": f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master",
              "ipc": str(path), "table": table, "schema": schema, "policies": policies or {}}
    proc = subprocess.run([str(DRIVER)], input=json.dumps(script), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert not report.get("errors"), report
    return report


def connect(server):
    return pytds.connect(server.host, port=server.port, user=LOGIN_USER, password=LOGIN_PASSWORD, database="master",
                         autocommit=True, login_timeout=10, timeout=30)


def query(server, sql):
    with connect(server) as conn, conn.cursor() as cur:
        cur.execute(sql)
        return cur.fetchall()


def batch(**columns):
    """A record batch from (pyarrow type, values) pairs, with an int32 row id first."""
    n = len(next(iter(columns.values()))[1])
    arrays = [pa.array(list(range(n)), pa.int32())]
    names = ["id"]
    for name, (typ, values) in columns.items():
        arrays.append(pa.array(values, typ))
        names.append(name)
    return pa.RecordBatch.from_arrays(arrays, names=names)
