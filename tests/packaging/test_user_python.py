"""The wheel in a user's crowded Python: installed with pip into a venv that sees the system's site
packages of a root holding Debian's numpy, pandas and pyarrow (another Arrow, and the system's C++
runtime), then used beside them in one process, in every import order and from threads, against the
test server, which runs here in the toolchain root. Nothing of the toolchain root is visible inside.

Each child loads Delta tables with decimals of many precisions, timestamps with and without time
zone, dates, times (through derived SQL), strings and binaries, uses pyarrow, pandas and numpy, and
loads again; every row is checked on the server against what this process's pyarrow reads from the
tables' own Parquet files.

`./dev test` builds the wheel (QV_WHEEL) and the user root (QV_USER_ROOT) before the Python tests; where
the root cannot be made for lack of the package index, it says so in QV_USER_ROOT_UNAVAILABLE and these
tests skip (in CI they fail).
"""
import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import time

import pytest

from bare_root import BareRoot
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401
from user_tables import OUTPUTS, UserTables

VENV_PYTHON = "/qv/venv/bin/python"
CHILD = pathlib.Path(__file__).with_name("user_python_child.py")
SYSTEM_SITE = "/usr/lib/python3/dist-packages/"
EXIT_BOUND = 10  # seconds from the child's last line to its exit: nothing of ours may hold it back
ORDERS_TIMEOUT = 150
FIRSTS = ["numpy", "pandas", "pyarrow", "libstdc++", "quorvel"]


def required_path(variable):
    value = os.environ.get(variable)
    if not value:
        unavailable = os.environ.get("QV_USER_ROOT_UNAVAILABLE") if variable == "QV_USER_ROOT" else None
        if unavailable and os.environ.get("CI"):
            pytest.fail(f"the user Python root could not be made: {unavailable}")
        pytest.skip(unavailable or f"{variable} is not set: ./dev test builds the wheel and the user root")
    path = pathlib.Path(value)
    assert path.exists(), f"{variable}={value} does not exist"
    return path


class Installed:
    def __init__(self, root, share, tables):
        self.root, self.share, self.tables = root, share, tables


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The share (/qv) holding the venv with the wheel, the child program and the tables: made once for
    all test processes of the run (under a lock), as it takes a while and is only read afterwards."""
    wheel = required_path("QV_WHEEL")
    root = required_path("QV_USER_ROOT")
    # Under xdist the run's workers share the base's parent; alone, the run's own base.
    shared = tmp_path_factory.getbasetemp()
    base = (shared.parent if os.environ.get("PYTEST_XDIST_WORKER") else shared) / "user-python"
    base.mkdir(exist_ok=True)
    share, done = base / "share", base / "ready"
    with open(base / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not done.exists():
            shutil.rmtree(share, ignore_errors=True)
            share.mkdir()
            shutil.copy(wheel, share / wheel.name)
            shutil.copy(CHILD, share / CHILD.name)
            UserTables.write(share / "data")
            setup = BareRoot(root, base / "setup-layer", share)
            setup.check(["python3", "-m", "venv", "--system-site-packages", "/qv/venv"])
            setup.check([VENV_PYTHON, "-m", "pip", "install", "--no-index", f"/qv/{wheel.name}"], timeout=300)
            done.write_text(wheel.name)
    assert done.read_text() == wheel.name
    # What to expect is worked out in each test process, from the tables as written.
    return Installed(root, share, UserTables(share / "data"))


@pytest.fixture
def user(installed, tmp_path):
    """The user root with the wheel installed, through an overlay of this test's own."""
    return BareRoot(installed.root, tmp_path / "layer", installed.share)


def connection(server):
    return f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"


def ended(done):
    if done.returncode < 0:
        return f"killed by {signal.Signals(-done.returncode).name}"
    return f"exited {done.returncode}"


def run_child(user, server, config, timeout):
    """Runs the child program; checks its exit status, stderr and how soon it exited after its last line."""
    done = user.run([VENV_PYTHON, f"/qv/{CHILD.name}", json.dumps(config)], env={"QV_CONNECTION": connection(server)},
                    timeout=timeout)
    returned = time.monotonic()
    assert done.returncode == 0, f"{ended(done)}\n{done.stdout[-2000:]}\n{done.stderr[-6000:]}"
    assert done.stderr == "", done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert returned - result["exiting"] < EXIT_BOUND, f"exited {returned - result['exiting']:.1f} s after its last line"
    return result


def check_process(result):
    """numpy, pandas and pyarrow are the system's; quorvel is the venv's; one C++ runtime is mapped."""
    where = result["provenance"]
    for name in ("numpy", "pandas", "pyarrow"):
        assert where[name]["file"].startswith(SYSTEM_SITE), where[name]
    assert where["quorvel"]["file"].startswith("/qv/venv/"), where["quorvel"]
    for name, system in result["system_runtimes"].items():
        # A bundled copy is renamed (libstdc++-1a2b3c4d.so.6): both forms count.
        mapped = [m for m in result["runtimes"] if re.match(re.escape(name) + r"[-.]", m.rsplit("/", 1)[-1])]
        assert mapped == [system], (name, result["runtimes"])


PROBE = """
import json, os
import numpy, pandas, pyarrow
maps = {line.split()[-1] for line in open("/proc/self/maps")}
print(json.dumps({"modules": {m.__name__: m.__file__ for m in (numpy, pandas, pyarrow)},
                  "maps": sorted(m for m in maps if "libstdc++" in m or "libarrow" in m),
                  "toolchain": [p for p in ("/usr/bin/cmake", "/usr/bin/g++", "/usr/include/arrow")
                                if os.path.exists(p)],
                  "libstdc++": os.path.realpath("/usr/lib/x86_64-linux-gnu/libstdc++.so.6")}))
"""


def test_the_users_python_brings_its_own_arrow_and_cpp_runtime(user):
    done = user.check([VENV_PYTHON, "-c", PROBE])
    assert done.stderr == ""
    probe = json.loads(done.stdout)
    assert probe["toolchain"] == []
    for name, file in probe["modules"].items():
        assert file.startswith(SYSTEM_SITE), (name, file)
    assert probe["libstdc++"] in probe["maps"]
    assert any("/usr/lib/x86_64-linux-gnu/libarrow.so." in m for m in probe["maps"]), probe["maps"]


def targets(suffixes):
    return {f"{out}_{suffix}": out for suffix in suffixes for out, *_ in OUTPUTS}


@pytest.mark.parametrize("first", FIRSTS)
def test_loads_and_the_users_libraries_work_whatever_came_first(installed, user, tds_server, first):  # noqa: F811
    config = {"mode": "orders", "first": first, "outputs": installed.tables.outputs("/qv/data"), "tmp": "/tmp"}
    result = run_child(user, tds_server, config, ORDERS_TIMEOUT)
    assert result["checks"] == ["round 1", "pyarrow types", "pyarrow compute", "pyarrow parquet", "pandas round trip",
                                "numpy", "round 2"]
    check_process(result)
    expected = targets(["r1", "r2"])
    assert sorted(result["loads"]) == sorted(expected)
    for target, out in expected.items():
        want = installed.tables.expected[out]
        assert result["loads"][target] == len(want.rows), target
        want.check(tds_server, target)


THREADED = ["decimals", "instants_dto", "clock", "blobs", "real_decimals"]


def test_pyarrow_and_loads_from_threads_side_by_side(installed, user, tds_server):  # noqa: F811
    outputs = [o for o in installed.tables.outputs("/qv/data") if o["name"] in THREADED]
    config = {"mode": "threads", "outputs": outputs, "tmp": "/tmp", "seconds": 8, "least": 2, "most": 100,
              "arrow_threads": 3, "load_threads": 3}
    result = run_child(user, tds_server, config, ORDERS_TIMEOUT)
    assert result["checks"] == ["threads"]
    check_process(result)
    assert len(result["arrow_rounds"]) == len(result["load_rounds"]) == 3, result
    # Every worker ran while every other did: the pyarrow work and the loads overlapped.
    spans = result["spans"]["arrow"] + result["spans"]["load"]
    assert max(start for start, _ in spans) < min(end for _, end in spans), spans
    expected = {f"{out}_t{k}_{i}": out for k, rounds in enumerate(result["load_rounds"]) for i in range(rounds)
                for out in THREADED}
    assert sorted(result["loads"]) == sorted(expected)
    for target, out in expected.items():
        want = installed.tables.expected[out]
        assert result["loads"][target] == len(want.rows), target
        want.check(tds_server, target)
