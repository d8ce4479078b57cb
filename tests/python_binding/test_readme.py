"""Every Python example of README.md runs as written, in a fresh interpreter, against the TDS test
server (MSSQL_CONNECTION_STRING) with real Delta tables under data/ (and, for an example that reads
s3://, the same tables in a local S3 server: S3_ENDPOINT, S3_ACCESS_KEY_ID, S3_SECRET_ACCESS_KEY); a
```text block right after an example is its exact output. The rows that reach the server are checked
against pyarrow's reading of the same tables; an example that only plans reaches no server."""
import json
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


def measures():
    return [(r["letter"], r["number"], r["a_float"]) for r in delta_rows(TABLES["measures"])]


# What each table an example writes holds afterwards, from the Delta tables themselves.
EXPECTED = {
    "measures": lambda: measures(),
    "large": lambda: [(letter, number) for letter, number, _ in measures() if number > 2],
    "measures_copy": lambda: measures() + [row for row in measures() if row[1] > 2],
    "readings": lambda: [(r["id"],) for r in delta_rows(TABLES["readings"])],
}


def only_plans(code):
    return code.count("dry_run=True") >= len(re.findall(r"\.write_(?:all|to_mssql)\(", code))


@pytest.mark.parametrize("index", range(len(EXAMPLES)))
def test_readme_example_runs_as_written(request, tmp_path, tds_server, index):  # noqa: F811
    code, expected = EXAMPLES[index]
    (tmp_path / "data").mkdir()
    for name, table in TABLES.items():
        (tmp_path / "data" / name).symlink_to(table)
    env = {**os.environ, "MSSQL_CONNECTION_STRING":
           f"server=tcp:127.0.0.1,{tds_server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"}
    if "s3://" in code:
        s3 = request.getfixturevalue("moto_s3")
        for name, table in TABLES.items():
            s3.upload(table, name)
        env.update(S3_ENDPOINT=s3.endpoint, S3_ACCESS_KEY_ID=s3.access_key_id,
                   S3_SECRET_ACCESS_KEY=s3.secret_access_key)
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    if expected:
        assert result.stdout == expected
    if only_plans(code):  # nothing may reach the server
        assert tds_server.connections == []
        return
    for table in sorted(set(re.findall(r'table="(\w+)"', code)) & set(EXPECTED)):
        stored = [row if table != "readings" else row[:1] for row in tds_server.rows(table)]
        assert sorted(stored, key=repr) == sorted(EXPECTED[table](), key=repr), table
