"""Paths every Python test shares. Import from here, never from conftest: a conftest.py in another
test directory takes the module name "conftest" too and would shadow the root one."""
import json
import os
import pathlib
import urllib.parse

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
SHARED_DIR = pathlib.Path(os.environ.get("QV_SHARED_DIR", SOURCE_DIR.parent / "shared"))
DELTA_TABLES = SHARED_DIR / "delta-tables"


def delta_rows(table):
    """A Delta table's live rows from its log (adds minus removes) and pyarrow, as column dicts."""
    import pyarrow.parquet as pq

    live = {}
    for commit in sorted((table / "_delta_log").glob("*.json")):
        for line in commit.read_text().splitlines():
            action = json.loads(line)
            if "add" in action:
                live[action["add"]["path"]] = action["add"]["partitionValues"]
            elif "remove" in action:
                live.pop(action["remove"]["path"], None)
    rows = []
    for path, partition in live.items():
        for row in pq.read_table(table / urllib.parse.unquote(path)).to_pylist():
            rows.append({**row, **partition})
    return rows
