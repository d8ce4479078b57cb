"""quorvel as a guest in its host's process.

A Session belongs to the process that made it. A forked child that inherits one (a scheduler's
worker, gunicorn --preload) exits normally whether it leaves, drops it or calls it; every call on
it raises QuorvelError at once; its end leaves the parent's spill directory alone; a Session the
child makes for itself works. The parent loads before and after each child.

A process with no writable temporary directory (a read-only container) still makes Sessions and
loads: only a query that spills needs one. Importing quorvel and loading leave every signal's
disposition as the host set it."""
import json
import os
import subprocess
import sys

import pytest

from qv_testing import DELTA_TABLES
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server_process  # noqa: F401

HERE = os.path.dirname(__file__)
TABLE = DELTA_TABLES / "delta-rs/table-with-dv-small"
CRASH_TEXTS = ("terminate called", "Segmentation fault", "free():", "Fatal Python error", "Aborted",
               "Traceback")


def connection(server):
    return f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"


def run(scenario, server, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    child_stderr = tmp_path / "child.stderr"
    args = {"table": str(TABLE), "child_stderr": str(child_stderr), "connection": connection(server)}
    done = subprocess.run([sys.executable, os.path.join(HERE, "fork_child.py"), scenario, json.dumps(args)],
                          env={**os.environ, "TMPDIR": str(tmp)}, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    events = {(line["who"], line["event"]): line for line in map(json.loads, done.stdout.splitlines())}
    stderr = child_stderr.read_text() if child_stderr.exists() else ""
    for text in CRASH_TEXTS:
        assert text not in stderr, stderr
    before, ended, after = (events["parent", e] for e in ("before", "child_ended", "after"))
    assert ended["exit_code"] == 0, (ended, stderr)  # None: it hung and was killed
    assert before["rows"] > 0 and after["rows"] == before["rows"]
    # The parent's spill directory outlives the child and goes with the parent's session.
    assert len(before["spill"]) == 1 and ended["spill"] == before["spill"], events
    assert events["parent", "dropped"]["spill"] == []
    assert server.rows("parent_after") == server.rows("parent_before")
    return events


@pytest.mark.parametrize("scenario", ["exit", "drop"])
def test_a_child_that_leaves_or_drops_the_inherited_session_exits(tds_server_process, tmp_path, scenario):
    events = run(scenario, tds_server_process, tmp_path)
    if scenario == "drop":
        assert ("child", "dropped") in events


def test_every_call_on_an_inherited_session_refuses_at_once(tds_server_process, tmp_path):
    events = run("use", tds_server_process, tmp_path)
    calls = events["child", "refusals"]["calls"]
    # The refusal names the parent: the process that made the Session.
    parent = f"belongs to process {events['parent', 'before']['pid']}, "
    for name, ended in calls.items():
        assert ended["raised"] == "QuorvelError", (name, ended)
        assert (ended["phase"], ended["kind"]) == ("config", "config"), (name, ended)
        assert parent in ended["message"] and "forked child" in ended["message"], (name, ended)
        assert "make a new Session" in ended["message"], (name, ended)
        assert ended["seconds"] < 1.0, (name, ended)
    for table in ("from_child", "spec_target"):
        with pytest.raises(Exception):
            tds_server_process.rows(table)


def test_a_child_makes_and_uses_its_own_session(tds_server_process, tmp_path):
    events = run("own", tds_server_process, tmp_path)
    stored = tds_server_process.rows("child_load")
    assert events["child", "loaded"]["rows"] == len(stored)
    assert sorted(stored) == sorted(tds_server_process.rows("parent_before"))


# TMPDIR names no directory, or one where not even root may create one.
@pytest.mark.parametrize("tmpdir", ["missing", "/proc"])
def test_a_session_loads_without_a_writable_temp_directory(tds_server_process, tmp_path, tmpdir):
    tmp = str(tmp_path / "missing") if tmpdir == "missing" else tmpdir
    script = f"""
import quorvel
session = quorvel.Session(default_mssql_connection_string={connection(tds_server_process)!r})
report = session.delta_lake({str(TABLE)!r}, name="source").write_to_mssql(
    schema="dbo", table="no_temp", load_mode="create_and_load")
print(report["output_row_count"]["value"])
"""
    done = subprocess.run([sys.executable, "-c", script], env={**os.environ, "TMPDIR": tmp},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == len(tds_server_process.rows("no_temp")) > 0


SIGNALS_CHILD = """
import ctypes, json, signal, sys

class Sigaction(ctypes.Structure):  # glibc's struct sigaction on x86-64
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                ("restorer", ctypes.c_void_p)]

libc = ctypes.CDLL(None, use_errno=True)

def dispositions():
    out = {}
    for number in range(1, signal.SIGRTMAX + 1):
        action = Sigaction()
        if libc.sigaction(number, None, ctypes.byref(action)) == 0:
            out[number] = [action.handler or 0, action.flags, action.mask[0]]  # the kernel's mask is 64 bits
    return out

before = dispositions()
import quorvel
session = quorvel.Session(default_mssql_connection_string=sys.argv[1])
session.delta_lake(sys.argv[2], name="source").write_to_mssql(schema="dbo", table="signals", load_mode="create_and_load")
del session
print(json.dumps({"before": before, "after": dispositions()}))
"""


def test_loading_leaves_every_signal_disposition_as_the_host_set_it(tds_server_process):
    done = subprocess.run([sys.executable, "-c", SIGNALS_CHILD, connection(tds_server_process), str(TABLE)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    changed = {n: (seen["before"][n], seen["after"][n]) for n in seen["before"] if seen["before"][n] != seen["after"][n]}
    assert changed == {}
    assert len(seen["before"]) >= 31
