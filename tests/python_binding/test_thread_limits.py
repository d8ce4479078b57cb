"""A process that cannot start a thread (at its thread or memory limit) gets a QuorvelError from the
call that needed it, never an abort or a hang, and exits normally; a session asked for a million
partitions runs them on no more threads than the CPUs allow. The children run with a preloaded shim
(thread_shim.c) that fails pthread_create with EAGAIN once armed."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from qv_testing import DELTA_TABLES
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server_process  # noqa: F401

HERE = pathlib.Path(__file__).parent
CHILD = HERE / "thread_limit_child.py"
TABLE = DELTA_TABLES / "delta-rs/COVID-19_NYT"
CRASH_TEXTS = ("terminate called", "Segmentation fault", "free():", "Fatal Python error", "Aborted",
               "AddressSanitizer")
TIMEOUT = 120


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    built = tmp_path_factory.mktemp("shim") / "thread_shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(built), str(HERE / "thread_shim.c"), "-ldl"],
                   check=True)
    return built


def connection_string(srv):
    return f"server=tcp:127.0.0.1,{srv.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"


def run_child(shim, tmp_path, scenario, **args):
    env = {**os.environ, "LD_PRELOAD": str(shim), "QV_THREAD_SHIM_FILE": str(tmp_path / "armed")}
    done = subprocess.run([sys.executable, str(CHILD), scenario, json.dumps(args)], env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)
    for text in CRASH_TEXTS:
        assert text not in done.stderr, done.stderr
    assert done.returncode == 0, (done.returncode, done.stderr)
    return {line["event"]: line for line in map(json.loads, done.stdout.splitlines())}


@pytest.mark.parametrize("allowed", [0, 1, 3])
def test_a_session_that_cannot_start_its_threads_is_an_error(tds_server_process, shim, tmp_path, allowed):
    events = run_child(shim, tmp_path, "session", allowed=allowed, connection=connection_string(tds_server_process))
    ended = events["ended"]
    assert ended["raised"] == "QuorvelError", ended
    assert "Resource temporarily unavailable" in ended["message"], ended
    assert events["after"]["rows"] == 1


# After how many more thread creations the scan's or the write's fail: at once, or once a few of
# their threads are running.
@pytest.mark.parametrize("scenario", ["scan", "write"])
@pytest.mark.parametrize("allowed", [0, 1, 2, 4])
def test_a_call_that_cannot_start_a_thread_is_an_error(tds_server_process, shim, tmp_path, scenario, allowed):
    events = run_child(shim, tmp_path, scenario, allowed=allowed, table=str(TABLE),
                       connection=connection_string(tds_server_process))
    ended = events["ended"]
    # A call whose threads were all running before the shim refused any succeeds; one that needed a
    # refused thread fails with the refusal, named.
    if ended["raised"] is not None:
        assert ended["raised"] == "QuorvelError", ended
        assert "Resource temporarily unavailable" in ended["message"], ended
    else:
        assert allowed > 0, ended
    assert events["after"]["rows"] == 1


def test_a_million_target_partitions_run_on_the_cpus_threads(tds_server_process, shim, tmp_path):
    events = run_child(shim, tmp_path, "wide", table=str(TABLE), connection=connection_string(tds_server_process))
    ended = events["ended"]
    cpus = len(os.sched_getaffinity(0))
    assert ended["rows"] > 0, ended
    # a default session's threads and at most one more engine thread per CPU; a few per CPU in all
    assert ended["threads_created"] <= ended["default_threads_created"] + cpus, ended
    assert ended["threads_after"] <= 8 * cpus + 64, ended
