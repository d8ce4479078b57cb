"""Runs the C++ workflow driver with a JSON script and returns its results."""
import json
import os
import pathlib
import socket
import subprocess

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
DRIVER = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tests" / "orchestrator" / "orchestrator_workflow_driver"
DELTA = SOURCE_DIR.parent / "shared" / "delta-tables"


def conn_string(port):
    return (f"server=tcp:127.0.0.1,{port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master;"
            "command timeout=5;connect timeout=5")


def closed_port():
    """A port nothing listens on (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_script(script, timeout=120):
    proc = subprocess.run([str(DRIVER)], input=json.dumps(script), capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)
