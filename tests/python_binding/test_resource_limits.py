"""The machine's limits are the call's limits: under an address-space limit (RLIMIT_AS) a Session
works or is refused with a QuorvelError naming the limit, never a crash; the engine's memory limit
follows the process's cgroup (v1 and v2) and its RLIMIT_AS; a process that never spilled leaves
nothing in the temporary directory however it ends; a full spill space or memory limit is a
QuorvelError in quorvel's words.

Every child runs resource_limit_child.py (or a pool script) and is checked for its exit status, its
exit time and its stderr."""
import concurrent.futures
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

from qv_testing import DELTA_TABLES
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server_process  # noqa: F401

HERE = pathlib.Path(__file__).parent
CHILD = HERE / "resource_limit_child.py"
TABLE = DELTA_TABLES / "delta-rs/simple_table"
CRASH_TEXTS = ("terminate called", "Segmentation fault", "free():", "Fatal Python error", "Aborted",
               "cannot allocate memory for thread-local data", "Traceback", "<jemalloc>")
TIMEOUT = 120
GiB = 1 << 30
ENGINE_WORDS_NEVER = ("SET threads", "max_temp_directory_size", "PRAGMA", "SET memory_limit")


def connection_string(srv):
    return f"server=tcp:127.0.0.1,{srv.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"


def table_rows():
    import pyarrow.parquet as pq
    live = set()
    for commit in sorted((TABLE / "_delta_log").glob("*.json")):
        for line in commit.read_text().splitlines():
            action = json.loads(line)
            if "add" in action:
                live.add(action["add"]["path"])
            if "remove" in action:
                live.discard(action["remove"]["path"])
    return sum(pq.read_metadata(TABLE / path).num_rows for path in live)


def run_child(args, env=None, prefix=(), timeout=TIMEOUT):
    """The child's steps by name; fails naming the case when it crashed, hung or failed."""
    started = time.monotonic()
    try:
        done = subprocess.run([*prefix, sys.executable, str(CHILD), json.dumps(args)],
                              env={**os.environ, **(env or {})}, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        raise AssertionError(f"{args}: no exit within {timeout} s: {hung.stdout!r}") from None
    took = time.monotonic() - started
    for text in CRASH_TEXTS:
        assert text not in done.stderr, (args, done.returncode, done.stderr[-3000:])
    assert done.returncode == 0, (args, done.returncode, done.stderr[-3000:])
    assert took < timeout
    return {line["step"]: line for line in map(json.loads, done.stdout.splitlines())}


def assert_refused_naming_the_limit(steps, limit):
    session = steps["session"]
    assert session["made"] is False and session["kind"] == "config", steps
    assert "RLIMIT_AS" in session["message"], session
    shown = f"{limit / GiB:.1f} GiB" if limit >= GiB else f"{limit >> 20} MiB"
    assert f"(RLIMIT_AS, {shown})" in session["message"], session


# Limits a user met (1 and 2 GiB crashed) and around what a Session needs on this machine.
SWEEP = [0.5, 0.75, 1, 1.5, 2, 2.5, 3, 3.5, 4, 5, 6, 8]
RUNS = 3


def test_under_any_address_space_limit_a_session_works_or_is_refused_naming_it(tds_server_process, tmp_path):
    rows = table_rows()
    assert rows > 0
    cases = [(limit, run) for limit in SWEEP for run in range(RUNS)]

    def one(case):
        limit, run = case
        target = f"as_{str(limit).replace('.', '_')}_{run}"
        steps = run_child({"address_space": int(limit * GiB), "connection": connection_string(tds_server_process),
                           "table": str(TABLE), "target": target}, env={"TMPDIR": str(tmp_path)})
        if steps["session"]["made"]:
            assert steps.get("loaded", {}).get("rows") == rows, (case, steps)
            assert len(tds_server_process.rows(target)) == rows
            limits = steps["engine"]["limits"]
            assert len(limits) == 1 and int(limits[0]["bytes"]) < limit * GiB / 2, (case, limits)
        else:
            assert_refused_naming_the_limit(steps, int(limit * GiB))
        return case, steps["session"]["made"]

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(one, case) for case in cases]
    failures = [str(f.exception()) for f in futures if f.exception() is not None]
    assert failures == [], f"{len(failures)} of {len(cases)} runs:\n" + "\n".join(failures)
    made = dict(f.result() for f in futures)
    # The sweep meets both sides: the smallest limit is refused, the largest works.
    assert made[SWEEP[0], 0] is False and made[SWEEP[-1], 0] is True, made
    # Each limit gives the same outcome run after run, and more room never turns a Session away.
    outcomes = [[made[limit, run] for run in range(RUNS)] for limit in SWEEP]
    worked = [any(o) for o in outcomes]
    assert worked == sorted(worked), dict(zip(SWEEP, outcomes))
    # Nothing was spilled: nothing is left in the temporary directory.
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("quorvel-engine-")] == []


def engine_limit(steps):
    limits = steps["engine"]["limits"]
    assert len(limits) == 1, steps
    return int(limits[0]["bytes"]), limits[0]["source"]


def status_kib(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


def test_the_engine_memory_limit_follows_the_address_space_limit(tds_server_process, tmp_path):
    limit = 6 * GiB
    # Under the limit the engine keeps within what is left, not half the machine.
    steps = run_child({"address_space": limit}, env={"TMPDIR": str(tmp_path)})
    assert steps["session"]["made"], steps
    bytes_, source = engine_limit(steps)
    assert source == "RLIMIT_AS", steps
    machine = int(pathlib.Path("/proc/meminfo").read_text().split()[1]) * 1024
    assert 256 << 20 <= bytes_ < limit / 2 < machine / 2, steps
    # And a query holding more than that spills and finishes within the limit: ~2 GiB of text sorted.
    rows = 30_000_000
    steps = run_child({"address_space": limit, "connection": connection_string(tds_server_process),
                       "sql": "SELECT count(*) AS n, min(v) AS first FROM (SELECT v FROM (SELECT repeat('x', 60) || "
                              f"CAST(range AS VARCHAR) AS v FROM range({rows})) ORDER BY v DESC LIMIT {rows})",
                       "target": "spilled_under_as"}, env={"TMPDIR": str(tmp_path)}, timeout=300)
    assert steps.get("loaded", {}).get("rows") == 1, steps
    (n, first), = tds_server_process.rows("spilled_under_as")
    assert n == rows and first == "x" * 60 + "0", (n, first)


def own_memory_cgroup():
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            return path
    return None


V1_MOUNT = pathlib.Path("/sys/fs/cgroup/memory")


@pytest.fixture
def v1_cgroups():
    """Makes memory cgroups below the process's own v1 memory cgroup; removes them afterwards."""
    own = own_memory_cgroup()
    base = V1_MOUNT / own.lstrip("/") if own else None
    if base is None or not (base / "memory.limit_in_bytes").exists() or not os.access(base, os.W_OK):
        pytest.skip("no writable cgroup v1 memory hierarchy (the machine runs cgroup v2 only, or not as root)")
    made = []

    def make(relative, limit):
        path = base / relative
        path.mkdir(parents=True, exist_ok=True)
        made.append(path)
        (path / "memory.limit_in_bytes").write_text(str(limit))
        return path

    yield make
    for path in reversed(made):
        for _ in range(50):  # the child's exit may take a moment to leave its cgroup
            try:
                path.rmdir()
                break
            except OSError:
                time.sleep(0.1)


def in_cgroup(path):
    """A prefix that runs the child in the cgroup at `path` (its cgroup.procs)."""
    return ["sh", "-c", f'echo $$ > "{path}/cgroup.procs" && exec "$@"', "sh"]


def test_the_engine_memory_limit_follows_the_own_v1_cgroup_and_its_ancestors(v1_cgroups, tds_server_process, tmp_path):
    tag = f"qv-test-{os.getpid()}"
    outer = v1_cgroups(tag, 3 * GiB)
    inner = v1_cgroups(f"{tag}/inner", 2 * GiB)
    steps = run_child({}, prefix=in_cgroup(inner), env={"TMPDIR": str(tmp_path)})
    assert engine_limit(steps) == (GiB, f"cgroup v1 {inner}/memory.limit_in_bytes"), steps
    # The ancestor's smaller limit binds the descendant.
    (outer / "memory.limit_in_bytes").write_text(str(GiB))
    steps = run_child({}, prefix=in_cgroup(inner), env={"TMPDIR": str(tmp_path)})
    assert engine_limit(steps) == (GiB // 2, f"cgroup v1 {outer}/memory.limit_in_bytes"), steps

    # A sort of about twice the cgroup's memory spills instead of being killed by the kernel.
    big = v1_cgroups(f"{tag}/sort", GiB + GiB // 2)
    (outer / "memory.limit_in_bytes").write_text(str(4 * GiB))
    rows = 20_000_000
    steps = run_child({"connection": connection_string(tds_server_process),
                       "sql": "SELECT count(*) AS n, max(v) AS last FROM (SELECT v FROM (SELECT repeat('x', 60) || "
                              f"CAST(range AS VARCHAR) AS v FROM range({rows})) ORDER BY v LIMIT {rows})",
                       "target": "sorted_in_cgroup"}, prefix=in_cgroup(big), env={"TMPDIR": str(tmp_path)}, timeout=300)
    assert engine_limit(steps) == (3 * GiB // 4, f"cgroup v1 {big}/memory.limit_in_bytes"), steps
    assert steps.get("loaded", {}).get("rows") == 1, steps
    (n, last), = tds_server_process.rows("sorted_in_cgroup")
    assert n == rows and last == "x" * 60 + str(max(range(rows), key=str)), (n, last)


def v2_memory_mount():
    for mount in (pathlib.Path("/sys/fs/cgroup"), pathlib.Path("/sys/fs/cgroup/unified")):
        controllers = mount / "cgroup.controllers"
        if controllers.exists() and "memory" in controllers.read_text().split():
            return mount
    return None


def test_the_engine_memory_limit_follows_the_own_v2_cgroup(tmp_path):
    mount = v2_memory_mount()
    if mount is None:
        pytest.skip("no cgroup v2 hierarchy with the memory controller on this machine")
    own = next(line.split("::", 1)[1] for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines()
               if line.startswith("0::"))
    parent = mount / own.lstrip("/")
    if "memory" not in (parent / "cgroup.subtree_control").read_text().split():
        pytest.skip(f"the memory controller is not enabled below {parent}")
    child = parent / f"qv-test-{os.getpid()}"
    child.mkdir()
    try:
        (child / "memory.max").write_text(str(GiB))
        steps = run_child({}, prefix=["sh", "-c", f'echo $$ > "{child}/cgroup.procs" && exec "$@"', "sh"],
                          env={"TMPDIR": str(tmp_path)})
        assert engine_limit(steps) == (GiB // 2, f"cgroup v2 {child}/memory.max"), steps
    finally:
        for _ in range(50):
            try:
                child.rmdir()
                break
            except OSError:
                time.sleep(0.1)


POOL = textwrap.dedent("""
    import multiprocessing, os, sys
    import quorvel

    session = None

    def start():
        global session
        session = quorvel.Session()

    def work(i):
        # a query that fits in memory: the worker never spills
        session.table_from_sql("SELECT count(*) AS n FROM range(1000)")
        return os.getpid()

    if __name__ == "__main__":
        ctx = multiprocessing.get_context(sys.argv[1])
        pool = ctx.Pool(4, initializer=start)
        pids = set(pool.map(work, range(16)))
        pool.close()
        pool.join()  # the workers leave with os._exit: no Session is ended
        print(len(pids))
""")


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_pool_workers_ended_without_cleanup_leave_nothing_in_the_temporary_directory(tmp_path, method):
    script = tmp_path / "pool.py"
    script.write_text(POOL)
    spill_root = tmp_path / "tmp"
    spill_root.mkdir()
    env = {**os.environ, "TMPDIR": str(spill_root)}
    started = time.monotonic()
    done = subprocess.run([sys.executable, str(script), method], env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert time.monotonic() - started < TIMEOUT
    for text in CRASH_TEXTS:
        assert text not in done.stderr, done.stderr
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.strip()) >= 1
    assert sorted(p.name for p in spill_root.iterdir()) == []
    # A later Session in a new process, which does spill, leaves nothing either once it ends.
    later = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import quorvel
        s = quorvel.Session()
        s.table_from_sql("SELECT 1 AS one")
        del s
    """)], env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert later.returncode == 0, later.stderr
    assert sorted(p.name for p in spill_root.iterdir()) == []


TMPFS = textwrap.dedent("""
    import ctypes, json, os, sys
    # A private mount namespace: the tmpfs is this process's alone and goes with it.
    os.unshare(os.CLONE_NEWNS)
    libc = ctypes.CDLL(None, use_errno=True)
    MS_REC, MS_PRIVATE = 0x4000, 1 << 18
    libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None)  # fails in a chroot; its mounts are private there
    target = sys.argv[1]
    if libc.mount(b"tmpfs", target.encode(), b"tmpfs", 0, b"size=16m,mode=1777") != 0:
        print(json.dumps({"step": "tmpfs", "error": os.strerror(ctypes.get_errno())}), flush=True)
        sys.exit(0)
    shared = [line for line in open("/proc/self/mountinfo") if line.split()[4] == target and "shared:" in line]
    if shared:
        print(json.dumps({"step": "tmpfs", "error": "the mount would propagate"}), flush=True)
        os._exit(0)  # nothing made yet; the namespace goes with the process
    os.execv(sys.argv[2], sys.argv[2:])
""")


def tmpfs_prefix(tmp_path):
    runner = tmp_path / "tmpfs_run.py"
    runner.write_text(TMPFS)
    spill_root = tmp_path / "tiny"
    spill_root.mkdir()
    return [sys.executable, str(runner), str(spill_root)], spill_root


def test_a_full_spill_space_is_an_error_in_quorvels_words(tds_server_process, tmp_path):
    prefix, spill_root = tmpfs_prefix(tmp_path)
    # ~1.8 GiB of text sorted under an engine limit of about 1 GiB (RLIMIT_AS), into 16 MiB of spill space.
    rows = 25_000_000
    steps = run_child({"address_space": 5 * GiB, "connection": connection_string(tds_server_process),
                       "sql": f"SELECT v FROM (SELECT repeat('x', 60) || CAST(range AS VARCHAR) AS v FROM range({rows})) "
                              "ORDER BY v", "target": "never_sorted"},
                      prefix=prefix, env={"TMPDIR": str(spill_root)}, timeout=300)
    if "tmpfs" in steps:
        pytest.skip(f"no private tmpfs could be mounted: {steps['tmpfs']['error']}")
    failed = steps["failed"]
    text = "\n".join([failed["message"], *failed["causes"]])
    assert "ran out of spill space" in text and f"spill directory {spill_root}/quorvel-engine-" in text, failed
    assert "TMPDIR" in text and "free of 16 MiB" in text, failed
    for words in ENGINE_WORDS_NEVER:
        assert words not in text, failed
    # The engine's own words are the cause, without its advice.
    assert any(cause.startswith("Out of Memory Error") for cause in failed["causes"]), failed


def test_memory_exhausted_with_no_spill_space_is_an_error_in_quorvels_words(tds_server_process, tmp_path):
    rows = 25_000_000
    missing = tmp_path / "no-such-directory"
    steps = run_child({"address_space": 5 * GiB, "connection": connection_string(tds_server_process),
                       "sql": f"SELECT v FROM (SELECT repeat('x', 60) || CAST(range AS VARCHAR) AS v FROM range({rows})) "
                              "ORDER BY v", "target": "never_sorted"},
                      env={"TMPDIR": str(missing)}, timeout=300)
    failed = steps["failed"]
    text = "\n".join([failed["message"], *failed["causes"]])
    assert "reached its memory limit" in text and "no spill directory" in text, failed
    assert "half of RLIMIT_AS" in text and "TMPDIR" in text and "target_partitions" in text, failed
    for words in ENGINE_WORDS_NEVER:
        assert words not in text, failed
    assert any(cause.startswith("Out of Memory Error") for cause in failed["causes"]), failed
    assert not missing.exists()
