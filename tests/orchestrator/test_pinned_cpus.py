"""A process that may run on one CPU (pinned, as in a cpuset-limited container) gets a runtime of
one worker, and every blocking call still finishes: write_all computing a shared table once, a
plain write and a derived write. The calls run in a subprocess pinned with sched_setaffinity; its
timeout turns a hang into a failure."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from qv_testing import DELTA_TABLES
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401

SCRIPT = textwrap.dedent("""
    import json, os, sys
    os.sched_setaffinity(0, set(json.loads(sys.argv[1])))
    import quorvel

    def runtime_threads():
        names = []
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        return names.count("quorvel-runtime")

    s = quorvel.Session(default_mssql_connection_string=sys.argv[2])
    workers = runtime_threads()  # nothing has run yet: only the workers exist
    dv = s.delta_lake(sys.argv[3], name="dv")
    shared = s.table_from_sql("SELECT value FROM dv WHERE value > 2").alias("shared")
    high = s.table_from_sql("SELECT value FROM shared WHERE value > 5")
    report = s.write_all([shared.to_mssql(schema="dbo", table="shared", load_mode="create_and_load"),
                          high.to_mssql(schema="dbo", table="high", load_mode="create_and_load")])
    plain = dv.write_to_mssql(schema="dbo", table="plain", load_mode="create_and_load")
    derived = high.write_to_mssql(schema="dbo", table="derived", load_mode="create_and_load")
    print(json.dumps({"workers": workers, "all_succeeded": report["all_succeeded"],
                      "cached": [a["status"] for a in report["cache"]["aliases"]],
                      "plain": plain["output_row_count"], "derived": derived["output_row_count"]}))
""")


@pytest.mark.parametrize("cpu_count", [1, 2])
def test_blocking_calls_finish_on_a_process_pinned_to_few_cpus(tds_server, cpu_count):  # noqa: F811
    cpus = sorted(os.sched_getaffinity(0))[:cpu_count]
    if len(cpus) < cpu_count:
        pytest.skip(f"this machine lets the tests use {len(cpus)} CPU(s)")
    cs = f"server=tcp:127.0.0.1,{tds_server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    proc = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps(cpus), cs,
                           str(DELTA_TABLES / "delta-rs/table-with-dv-small")],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert result["workers"] == cpu_count
    assert result["all_succeeded"] and result["cached"] == ["materialized_and_restored"]
    # table-with-dv-small holds 1..8 once its deletion vector is applied.
    assert result["plain"] == {"kind": "exact", "value": 8}
    assert result["derived"] == {"kind": "exact", "value": 3}
    assert sorted(r[0] for r in tds_server.rows("shared")) == [3, 4, 5, 6, 7, 8]
    assert sorted(r[0] for r in tds_server.rows("high")) == sorted(r[0] for r in tds_server.rows("derived")) == [6, 7, 8]
    assert sorted(r[0] for r in tds_server.rows("plain")) == list(range(1, 9))
