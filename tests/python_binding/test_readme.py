"""Every Python example of README.md runs as written, in a fresh interpreter, against the TDS test
server (MSSQL_CONNECTION_STRING) with real Delta tables under data/; a ```text block right after an
example is its exact output. The rows that reach the server are checked against pyarrow's reading of
the same tables."""
import os
import re
import subprocess
import sys

import pytest

from qv_testing import DELTA_TABLES, SOURCE_DIR, delta_rows
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401

TABLES = {"measures": DELTA_TABLES / "kernel/basic_partitioned",
          "readings": DELTA_TABLES / "kernel/timestamp-partitioned-table"}
BLOCK = re.compile(r"```python\n(.*?)```\n(?:\s*prints\s*\n\s*```text\n(.*?)```)?", re.DOTALL)
EXAMPLES = BLOCK.findall((SOURCE_DIR / "README.md").read_text(encoding="utf-8"))


def test_readme_has_examples():
    assert len(EXAMPLES) >= 3 and all(expected for _, expected in EXAMPLES[:3])


@pytest.mark.parametrize("index", range(len(EXAMPLES)))
def test_readme_example_runs_as_written(tmp_path, tds_server, index):  # noqa: F811
    code, expected = EXAMPLES[index]
    (tmp_path / "data").mkdir()
    for name, table in TABLES.items():
        (tmp_path / "data" / name).symlink_to(table)
    env = {**os.environ, "MSSQL_CONNECTION_STRING":
           f"server=tcp:127.0.0.1,{tds_server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"}
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    if expected:
        assert result.stdout == expected
    if "dry_run=True" in code:  # nothing may reach the server
        assert tds_server.table("measures") is None and tds_server.table("readings") is None
    elif "data/measures" in code:
        measures = delta_rows(TABLES["measures"])
        assert sorted(tds_server.rows("measures"), key=repr) == \
            sorted(((r["letter"], r["number"], r["a_float"]) for r in measures), key=repr)
        assert sorted(tds_server.rows("large"), key=repr) == \
            sorted(((r["letter"], r["number"]) for r in measures if r["number"] > 2), key=repr)
    if "data/readings" in code:
        readings = delta_rows(TABLES["readings"])
        assert sorted(row[0] for row in tds_server.rows("readings")) == sorted(r["id"] for r in readings)
