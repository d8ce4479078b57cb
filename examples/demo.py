"""Moves real Delta tables (one with deletion vectors, one partitioned) and a SQL view into SQL Server.

Usage: python3 examples/demo.py [--server HOST:PORT] [--report FILE]

Without --server it starts the project's TDS test server (tests/tds_server) on a free local port. It
prints what a dry run plans, then one line per output of the write (target, load mode, rows written,
validation, the time of its SQL Server write), and writes the whole report as JSON to FILE (by
default a new file in the temporary directory), whose path it prints.
"""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from typing import Any

import quorvel

HERE = pathlib.Path(__file__).resolve().parent
TABLES = pathlib.Path(os.environ.get("QV_SHARED_DIR", HERE.parent.parent / "shared")) / "delta-tables/delta-rs"
DV_TABLE = TABLES / "table-with-dv-small"            # rows hidden by a deletion vector
PARTITIONED_TABLE = TABLES / "delta-0.8.0-partitioned"  # year=/month=/day= partitions


def start_test_server(source_dir: pathlib.Path) -> tuple[subprocess.Popen[str], str, int]:
    process = subprocess.Popen(
        [sys.executable, str(source_dir / "tests" / "tds_server"), "--host", "127.0.0.1", "--port", "0",
         "--login", "sa:Passw0rd!"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert process.stdout is not None
    line = process.stdout.readline()
    match = re.search(r"listening on ([\d.]+):(\d+)", line)
    if not match:
        process.kill()
        raise SystemExit(f"test server did not start: {line!r}")
    return process, match.group(1), int(match.group(2))


def read_back(host: str, port: int, table: str, count: int = 5) -> list[tuple[Any, ...]]:
    # Column order of the source, rows ordered by the first column.
    import pytds  # type: ignore[import-untyped]  # the test peer ships no type information

    with pytds.connect(server=host, port=port, user="sa", password="Passw0rd!", database="master") as connection:
        with connection.cursor() as cursor:
            cursor.execute(f"SELECT TOP {count} * FROM dbo.{table} ORDER BY 1")
            return [tuple(row) for row in cursor.fetchall()]


def target(entry: dict[str, Any]) -> str:
    return f"{entry['target_table']['schema']}.{entry['target_table']['table']}"


LOAD_ACTIONS = {"create_and_load": "would create the table and load it",
                "replace": "would load a new table and swap it in",
                "append_existing": "would append to the table"}


def print_plan(plan: dict[str, Any]) -> None:
    """A dry run's report: what each output would do; nothing was sent."""
    print(f"dry run: {plan['output_count']} output(s) planned, SQL Server not contacted")
    for entry in plan["outputs"]:
        action = LOAD_ACTIONS.get(entry["load_mode"], entry["load_mode"])
        print(f"  {entry['output_name']:<12} -> {target(entry):<16} {action}, {len(entry['output_schema'])} "
              f"column(s) from {', '.join(entry['used_source_names'])}")


def write_time_ms(outcome: dict[str, Any]) -> float:
    """The output's SQL Server write, from connecting to the end of its load."""
    return sum((t["elapsed_micros"] or 0) for t in outcome["phase_timings"] if t["phase_name"] == "sql_write") / 1000


def print_summary(report: dict[str, Any]) -> None:
    """An executed write_all's report: one line per output; its failure, or why it was skipped."""
    workflow = report["workflow"]
    print(f"write_all: {workflow['succeeded_count']} succeeded, {workflow['failed_count']} failed, "
          f"{workflow['skipped_count']} skipped; cache: {report['cache']['kind']}")
    print(f"  {'output':<12} {'target':<16} {'load mode':<16} {'rows':>6}  {'validation':<10} {'time':>9}")
    for outcome in workflow["outputs"]:
        rows = outcome["output_row_count"]["value"]
        print(f"  {outcome['output_name']:<12} {target(outcome):<16} {outcome['load_mode']:<16} "
              f"{'-' if rows is None else rows:>6}  {outcome['validation_status']['kind']:<10} "
              f"{write_time_ms(outcome):>6.1f} ms")
        if outcome["kind"] == "failure":
            print(f"    failed: {outcome['failure']['error']}")
        elif outcome["kind"] == "skipped":
            print(f"    skipped: output `{outcome['skipped']['reason']['failed_output_name']}` failed before it")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", help="HOST:PORT of a SQL Server (login sa / Passw0rd!)")
    parser.add_argument("--dv-table", default=str(DV_TABLE), help="Delta table with deletion vectors")
    parser.add_argument("--partitioned-table", default=str(PARTITIONED_TABLE), help="partitioned Delta table")
    parser.add_argument("--source-dir", default=str(HERE.parent), help="checkout holding tests/tds_server")
    parser.add_argument("--report", help="file for the whole report as JSON (default: a new temporary file)")
    arguments = parser.parse_args()

    server: subprocess.Popen[str] | None = None
    if arguments.server:
        host, port_text = arguments.server.rsplit(":", 1)
        port = int(port_text)
    else:
        server, host, port = start_test_server(pathlib.Path(arguments.source_dir))
    try:
        connection = f"server=tcp:{host},{port};user id=sa;password=Passw0rd!;database=master"
        quorvel.init_logging()
        session = quorvel.Session(default_mssql_connection_string=connection)
        values = session.delta_lake(arguments.dv_table, name="dv_values")
        parts = session.delta_lake(arguments.partitioned_table, name="parts")
        even = session.table_from_sql("SELECT value FROM dv_values WHERE value % 2 = 0").alias("even_values")
        print(values, parts, even, sep="\n")
        outputs = [
            values.to_mssql(schema="dbo", table="dv_values", load_mode="create_and_load"),
            parts.to_mssql(schema="dbo", table="parts", load_mode="create_and_load"),
            even.to_mssql(schema="dbo", table="even_values", load_mode="replace"),
        ]
        print_plan(session.write_all(outputs, dry_run=True))
        report = session.write_all(outputs)
        print_summary(report)
        if arguments.report:
            path = pathlib.Path(arguments.report)
        else:
            descriptor, name = tempfile.mkstemp(prefix="quorvel-demo-report-", suffix=".json")
            os.close(descriptor)
            path = pathlib.Path(name)
        path.write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
        print(f"the whole report: {path}")
        for table in ("dv_values", "parts", "even_values"):
            print(f"first rows of dbo.{table}:", read_back(host, port, table))
        return 0 if report["all_succeeded"] else 1
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
