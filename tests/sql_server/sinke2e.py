"""Runs the C++ sink driver with a JSON script and returns its results; the expected rows of the
generated streams, computed here independently of the writer."""
import json
import os
import pathlib
import subprocess

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER

from qv_testing import SOURCE_DIR
DRIVER = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tests" / "sql_server" / "sql_server_sink_driver"


def conn_string(server, extra="command timeout=5;connect timeout=5"):
    text = f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    return text + (";" + extra if extra else "")


def run_loads(*loads, timeout=60, telemetry=False):
    script = {"loads": list(loads), "telemetry": telemetry}
    proc = subprocess.run([str(DRIVER)], input=json.dumps(script), capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def run_load(server, table, load_mode, validation="validate_if_possible", backend="token", schema="dbo",
             stream=None, output_name="out"):
    load = {"conn": conn_string(server), "output_name": output_name, "table": table, "schema": schema,
            "load_mode": load_mode, "validation": validation, "backend": backend,
            "stream": stream or {"batches": 3, "rows": 10}}
    return run_loads(load)[0]


def expected_rows(batches=3, rows=10, id_offset=0):
    out = []
    for i in range(id_offset, id_offset + batches * rows):
        out.append((i, None if i % 7 == 3 else f"n{i}", None if i % 11 == 5 else i / 4, i % 2 == 0))
    return out


CREATE_TARGET = "CREATE TABLE {t} ([id] bigint NOT NULL, [name] nvarchar(max) NULL, [score] float NULL, [flag] bit NULL)"
