"""Moves a real Delta table (partitioned, with deletion vectors) and a SQL view of it into SQL Server.

Usage: python3 examples/demo.py [--server HOST:PORT] [--table DELTA_DIR]

Without --server it starts the project's TDS test server (tests/tds_server) on a free local port.
"""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys

import quorvel

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_TABLE = pathlib.Path(
    os.environ.get("QV_SHARED_DIR", HERE.parent.parent / "shared")) / "delta-tables/spark/partitioned-table-with-dv-large"


def start_test_server(source_dir):
    process = subprocess.Popen(
        [sys.executable, str(source_dir / "tests" / "tds_server"), "--host", "127.0.0.1", "--port", "0",
         "--login", "sa:Passw0rd!"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    match = re.search(r"listening on ([\d.]+):(\d+)", line)
    if not match:
        process.kill()
        raise SystemExit(f"test server did not start: {line!r}")
    return process, match.group(1), int(match.group(2))


def read_back(host, port, table, count=5):
    import pytds

    with pytds.connect(server=host, port=port, user="sa", password="Passw0rd!", database="master") as connection:
        with connection.cursor() as cursor:
            cursor.execute(f"SELECT TOP {count} * FROM dbo.{table} ORDER BY id")
            return [tuple(row) for row in cursor.fetchall()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", help="HOST:PORT of a SQL Server (login sa / Passw0rd!)")
    parser.add_argument("--table", default=str(DEFAULT_TABLE), help="Delta table directory")
    parser.add_argument("--source-dir", default=str(HERE.parent), help="checkout holding tests/tds_server")
    arguments = parser.parse_args()

    server = None
    if arguments.server:
        host, port = arguments.server.rsplit(":", 1)
        port = int(port)
    else:
        server, host, port = start_test_server(pathlib.Path(arguments.source_dir))
    try:
        connection = (f"Server={host},{port};Database=master;User Id=sa;Password=Passw0rd!;"
                      "Encrypt=false;TrustServerCertificate=true")
        quorvel.init_logging()
        session = quorvel.Session(default_mssql_connection_string=connection)
        events = session.delta_lake(arguments.table, name="events")
        even = session.table_from_sql("SELECT id, partCol FROM events WHERE id % 2 = 0").alias("even_events")
        print(events)
        print(even)
        outputs = [
            events.to_mssql(schema="dbo", table="events", load_mode="create_and_load"),
            even.to_mssql(schema="dbo", table="even_events", load_mode="replace"),
        ]
        plan = session.write_all(outputs, dry_run=True)
        print("dry run:", json.dumps(plan["workflow"], sort_keys=False) if "workflow" in plan else sorted(plan))
        report = session.write_all(outputs)
        print(json.dumps(report, indent=2))
        for table in ("events", "even_events"):
            print(f"first rows of dbo.{table}:", read_back(host, port, table))
        return 0 if report.get("all_succeeded") else 1
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
