"""examples/demo.py (what `./dev demo` runs) reads in one screen: the outputs its dry run plans, one
line per output of the write whose rows are the rows the server holds, and the path of the file that
holds the whole report."""
import json
import pathlib
import re
import subprocess
import sys

from qv_testing import SOURCE_DIR
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401

TARGETS = {"dv_values": "create_and_load", "parts": "create_and_load", "even_values": "replace"}


def test_the_demo_fits_a_screen_and_writes_the_whole_report_to_a_file(tds_server):
    result = subprocess.run([sys.executable, str(SOURCE_DIR / "examples/demo.py"), "--server",
                             f"127.0.0.1:{tds_server.port}"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert len(lines) <= 60, result.stdout

    [path] = [m.group(1) for line in lines if (m := re.fullmatch(r"the whole report: (.+)", line))]
    report_file = pathlib.Path(path)
    try:
        report = json.loads(report_file.read_text(encoding="utf-8"))
    finally:
        report_file.unlink()
    outcomes = {o["output_name"]: o for o in report["workflow"]["outputs"]}
    assert report["all_succeeded"] is True and sorted(outcomes) == sorted(TARGETS)

    for table, mode in TARGETS.items():
        stored = len(tds_server.rows(table))
        # the dry run names the output, its target and what its load mode would do
        planned = [line for line in lines if line.split()[:3] == [table, "->", f"dbo.{table}"]]
        assert len(planned) == 1 and "would " in planned[0], lines
        # the summary: target, load mode, rows written (those the server holds), validation, time
        [summary] = [line.split() for line in lines if line.split()[:2] == [table, f"dbo.{table}"]]
        assert summary[2:5] == [mode, str(stored), "passed"] and summary[6] == "ms", summary
        assert outcomes[table]["output_row_count"] == {"kind": "exact", "value": stored}
        assert outcomes[table]["report"]["write_stats"]["rows_written"] == stored
    assert not any(line.startswith("dry run: [") for line in lines)  # never a list of key names
