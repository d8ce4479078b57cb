"""Runs the C++ client driver with a JSON script and returns its JSON report."""
import json
import os
import pathlib
import subprocess

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER

from qv_testing import SOURCE_DIR
DRIVER = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tests" / "tds_client" / "client" / "tds_client_driver"


def conn_string(server, user=LOGIN_USER, password=LOGIN_PASSWORD, extra=""):
    text = f"server=tcp:127.0.0.1,{server.port};user id={user};password={password};database=master"
    return text + (";" + extra if extra else "")


def drive(conn, steps=(), telemetry=False, timeout=60, **script):
    script.update({"conn": conn, "steps": list(steps), "telemetry": telemetry})
    proc = subprocess.run([str(DRIVER)], input=json.dumps(script), capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def events(report, level=None):
    """(event name, fields dict, level) for every protocol event, in order."""
    out = []
    for e in report["events"]:
        fields = dict(e["fields"])
        if "telemetry_event" in fields and (level is None or e["level"] == level):
            out.append((fields["telemetry_event"], fields, e["level"]))
    return out
