"""A process that cannot start a thread (at its thread or memory limit) gets a QuorvelError from the
call that needed it, never an abort or a hang, and exits normally afterwards; a session asked for a
million partitions runs them on no more threads than the CPUs allow. The children run with a
preloaded shim (thread_shim.c) that fails pthread_create with EAGAIN once armed.

Each step is first run with nothing refused, to count the threads it starts on this machine (the
runtime's workers and blocking pool, the scans' I/O and decode pools, the engine's scheduler, a
query's own thread); then once for every one of those creations refused alone, and once for every
creation from it on refused. A write connects by address, by host name (its lookup blocks, and runs
on a thread) and by `host\\instance` (a SQL Server Browser lookup first)."""
import concurrent.futures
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
NAMED_INSTANCE_HOST = HERE / "named_instance_host.py"
INSTANCE = "QVNAMED"
TABLE = DELTA_TABLES / "delta-rs/COVID-19_NYT"
CHECKPOINTED = DELTA_TABLES / "delta-rs/checkpoint_with_partitions"
CRASH_TEXTS = ("terminate called", "Segmentation fault", "free():", "Fatal Python error", "Aborted",
               "AddressSanitizer", "Traceback")
TIMEOUT = 60  # per child: a hang fails the test
REFUSED = "Resource temporarily unavailable"
# DuckDB goes on with the threads it could start; the engine then refuses to start short of them.
ENGINE_SHORT = "threads could be started"
NEVER = 10**9  # an allowance no step reaches: counts its creations, refuses none


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    built = tmp_path_factory.mktemp("shim") / "thread_shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(built), str(HERE / "thread_shim.c"), "-ldl"],
                   check=True)
    return built


# How a connection string names the server: by address, by host name, by host and instance name.
SERVER_FORMS = {"address": "tcp:127.0.0.1,{port}", "name": "tcp:localhost,{port}",
                "instance": "localhost\\" + INSTANCE}


def connection_string(srv, form="address"):
    server = SERVER_FORMS[form].format(port=srv.port)
    return f"server={server};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"


class NamedInstance:
    """The TDS test server behind a SQL Server Browser, in a network namespace of their own
    (named_instance_host.py); `port` is the server's, which only the Browser tells."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(NAMED_INSTANCE_HOST), INSTANCE], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.process.stdout.readline())
        self.netns, self.port = ready["netns"], ready["port"]

    def stop(self):
        self.process.stdin.close()
        assert self.process.wait(30) == 0


@pytest.fixture(scope="module")
def named_instance():
    host = NamedInstance()
    yield host
    host.stop()


def in_network_namespace(netns):
    """The command prefix that runs a child in the network namespace `netns`."""
    return ["nsenter", f"--net={netns}", "--"]


# argv: HOSTS COMMAND...; the toolchain root's mounts are private already: the bind mount is seen
# nowhere else.
BIND_HOSTS_AND_EXEC = """
import ctypes, os, sys
os.unshare(os.CLONE_NEWNS)
libc = ctypes.CDLL("libc.so.6", use_errno=True)
if libc.mount(sys.argv[1].encode(), b"/etc/hosts", None, 4096, None) != 0:  # MS_BIND
    raise OSError(ctypes.get_errno(), "bind mount of the hosts file")
os.execv(sys.argv[2], sys.argv[2:])
"""


def with_hosts_file(hosts):
    """The command prefix that runs a child in a mount namespace of its own where /etc/hosts is `hosts`."""
    return [sys.executable, "-c", BIND_HOSTS_AND_EXEC, str(hosts)]


def run_child(shim, directory, scenario, wrap=(), **args):
    """The child's events by name; raises AssertionError naming the case when it crashed, hung or
    exited with a failure. `wrap` is a command prefix the child runs under."""
    directory.mkdir(parents=True, exist_ok=True)
    env = {**os.environ, "LD_PRELOAD": str(shim), "QV_THREAD_SHIM_FILE": str(directory / "armed")}
    case = f"{scenario} {args.get('allowed')} only={args.get('only', False)}"
    command = [*wrap, sys.executable, str(CHILD), scenario, json.dumps(args)]
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as hung:
        raise AssertionError(f"{case}: the child did not exit within {TIMEOUT} s: {hung.stdout!r}") from None
    for text in CRASH_TEXTS:
        assert text not in done.stderr, (case, done.stderr)
    assert done.returncode == 0, (case, done.returncode, done.stderr)
    return {line["event"]: line for line in map(json.loads, done.stdout.splitlines())}


def refusal_outcomes(shim, tmp_path, scenario, wrap=(), **args):
    """Counts the step's thread creations, then runs it with each of them refused alone and with
    each refused with all after it; every child must exit normally with the step refused or done."""
    counted = run_child(shim, tmp_path / "count", scenario, wrap, allowed=NEVER, tag="_count", **args)
    assert counted["ended"]["raised"] is None, counted
    assert counted["after"]["rows"] == 1
    created = counted["ended"]["created"]
    assert created > 0, counted
    cases = [(n, only) for n in range(created) for only in (True, False)]

    def one(case):
        n, only = case
        tag = f"_{n}_{'only' if only else 'on'}"
        events = run_child(shim, tmp_path / tag, scenario, wrap, allowed=n, only=only, tag=tag, **args)
        ended = events["ended"]
        if ended["raised"] is not None:
            assert ended["raised"] == "QuorvelError", (case, ended)
            assert REFUSED in ended["message"] or ENGINE_SHORT in ended["message"], (case, ended)
        assert events["after"]["rows"] == 1, (case, events)
        return case, ended

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(one, case) for case in cases]
    failures = [str(f.exception()) for f in futures if f.exception() is not None]
    assert failures == [], f"{len(failures)} of {len(cases)} cases ({created} creations):\n" + "\n".join(failures)
    return created, dict(f.result() for f in futures)


def test_a_session_that_cannot_start_any_one_of_its_threads_is_an_error(tds_server_process, shim, tmp_path):
    created, outcomes = refusal_outcomes(shim, tmp_path, "session", connection=connection_string(tds_server_process))
    # Everything a Session runs on is started when it is made: any refusal fails it.
    done = sorted(case for case, ended in outcomes.items() if ended["raised"] != "QuorvelError")
    assert done == [], f"{created} creations; made without a refused thread: {done}"
    assert created >= 3, created


@pytest.mark.parametrize("scenario, form", [("scan", "address"), ("write", "address"), ("write", "name"),
                                            ("write", "instance")])
def test_a_call_that_cannot_start_a_thread_is_an_error(tds_server_process, shim, tmp_path, request, scenario, form):
    server, wrap = tds_server_process, ()
    if form == "instance":
        server = request.getfixturevalue("named_instance")
        wrap = in_network_namespace(server.netns)
    created, outcomes = refusal_outcomes(shim, tmp_path, scenario, wrap, table=str(TABLE),
                                         connection=connection_string(server, form))
    # The first thread the call asks for is one it cannot do without.
    assert outcomes[0, False]["raised"] == "QuorvelError", outcomes
    assert outcomes[0, True]["raised"] == "QuorvelError", outcomes


def test_a_source_loads_on_the_threads_it_can_have(tds_server_process, shim, tmp_path):
    created, outcomes = refusal_outcomes(shim, tmp_path, "register", checkpointed=str(CHECKPOINTED),
                                         connection=connection_string(tds_server_process))
    # The loading needs one thread of the session's blocking pool; the log's files (its Parquet
    # checkpoint's columns among them) are read side by side on the threads that can be had, on
    # the loading thread when none can.
    assert outcomes[0, True]["raised"] == "QuorvelError", outcomes
    refused_later = sorted(case for case, ended in outcomes.items() if case[0] > 0 and ended["raised"] is not None)
    assert refused_later == [], (created, refused_later)


def test_a_million_target_partitions_run_on_the_cpus_threads(tds_server_process, shim, tmp_path):
    events = run_child(shim, tmp_path, "wide", table=str(TABLE), connection=connection_string(tds_server_process))
    ended = events["ended"]
    cpus = len(os.sched_getaffinity(0))
    assert ended["rows"] > 0, ended
    # a default session's threads and at most one more engine thread per CPU; a few per CPU in all
    assert ended["threads_created"] <= ended["default_threads_created"] + cpus, ended
    assert ended["threads_after"] <= 8 * cpus + 64, ended


# A host name of the S3 endpoint that only the child's own /etc/hosts knows (curl looks up names other
# than localhost itself, each on a thread of its own); without a dot, so that the S3 server takes the
# bucket from the path.
S3_HOST = "qvobjects"
SMALL_TABLE = DELTA_TABLES / "delta-rs/simple_table"


def test_a_table_on_s3_by_host_name_loads_with_every_thread_creation_refused(tds_server_process, moto_s3, shim,
                                                                            tmp_path):
    """The endpoint's name is looked up on the thread that makes the request, not on a thread curl
    starts: with every creation refused (once the session's blocking pool has its threads) the table
    still loads, or fails at once naming the refusal; a lookup thread curl could not start had the
    request retry until its connect timeout (about 20 s), and then fail with "Resolving timed out"."""
    url = moto_s3.upload(SMALL_TABLE, "thread-limits/simple_table")
    hosts = tmp_path / "hosts"
    hosts.write_text(pathlib.Path("/etc/hosts").read_text() + f"\n127.0.0.1 {S3_HOST}\n")
    options = moto_s3.options(endpoint=f"http://{S3_HOST}:{moto_s3.port}")
    events = run_child(shim, tmp_path / "s3", "s3", with_hosts_file(hosts), allowed=0, url=url, options=options,
                       connection=connection_string(tds_server_process))
    ended = events["ended"]
    # The pool starts its threads on demand: a busy machine may have the second load want one more than
    # the first did, and that refusal is the call's error; curl's own lookup never is.
    if ended["raised"] is not None:
        assert ended["raised"] == "QuorvelError" and REFUSED in ended["message"], ended
        assert "Resolving" not in ended["message"], ended
    assert ended["seconds"] < 15, ended
    assert events["after"]["rows"] == 1, events
