"""quorvel is a guest in its host's process: a Session made, used for a real load and dropped leaves
the C allocator as the host had it. A host that set glibc's thresholds itself keeps them (an 8 MiB block
is still served from its heap), and a host that left glibc's defaults sees its 8 MiB blocks fault as
often as before any Session. Each host is a child process (host_allocator_child.py)."""
import json
import pathlib
import subprocess
import sys

import pyarrow.parquet as pq
import pytest

from qv_testing import DELTA_TABLES
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER
from tds_server.process import ServerProcess

HERE = pathlib.Path(__file__).parent
CHILD = HERE / "host_allocator_child.py"
TABLE = DELTA_TABLES / "delta-rs/COVID-19_NYT"
TIMEOUT = 180
BLOCK_PAGES = (8 << 20) // 4096


@pytest.fixture
def sink_server():
    srv = ServerProcess(logins={LOGIN_USER: LOGIN_PASSWORD}, sink=True)
    yield srv
    srv.stop()


def run_host(mode, server):
    done = subprocess.run([sys.executable, str(CHILD), mode, str(server.port), str(TABLE)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert "Traceback" not in done.stderr, done.stderr
    # The table has one commit of eight files: every row of them was loaded.
    rows = sum(pq.ParquetFile(p).metadata.num_rows for p in TABLE.glob("*.parquet"))
    assert server.sink_rows() == rows
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("mode", ["own_thresholds", "glibc_defaults"])
def test_a_session_leaves_the_hosts_allocator_as_it_was(sink_server, mode):
    seen = run_host(mode, sink_server)
    before, after = seen["before"], seen["after"]
    if mode == "own_thresholds":
        assert seen["set_by_host"] == [1, 1], seen
        # Below the host's mmap threshold, a block comes from the heap: before and after the Session.
        assert before["mapped"] == 0, seen
        assert after["mapped"] == 0, seen
    # Freed blocks stay in the heap, so the loop reuses their pages; a block mapped anew each round
    # would fault all of its pages 100 times over (204,800 faults).
    assert before["faults"] < 10 * BLOCK_PAGES, seen
    assert after["faults"] <= 3 * before["faults"] + 10 * BLOCK_PAGES, seen
