"""Soak of `replace` with target validation: many replaces of one large Delta table into the TDS test
server, each checked against the row count the table's log gives and against the server's own count
afterwards. Not part of ./dev test (it runs for many minutes); run it under `./dev run`, e.g.

    taskset -c 6-15 ./dev run python3 tools/soak_replace.py --runs 50 --workers 3 --servers shared

--servers shared: every worker against one server (targets of their own unless --same-target);
--servers each: a server per worker. Prints one line per run and a summary; exits 1 if any run failed.
"""
import argparse
import json
import pathlib
import sys
import threading
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests"))

import pytds  # noqa: E402

import quorvel  # noqa: E402
from tds_server.process import ServerProcess  # noqa: E402

DEFAULT_TABLE = SOURCE_DIR.parent / "shared/delta-tables/delta-rs/COVID-19_NYT"


def log_row_count(table):
    """The live rows by the log's own statistics (adds minus removes), independent of the reader."""
    live = {}
    for commit in sorted((table / "_delta_log").glob("*.json")):
        for line in commit.read_text().splitlines():
            action = json.loads(line)
            if "add" in action:
                live[action["add"]["path"]] = json.loads(action["add"]["stats"])["numRecords"]
            elif "remove" in action:
                live.pop(action["remove"]["path"], None)
    return sum(live.values())


def connection_string(server, timeout):
    # The test server answers one request at a time: a login waits while it stores another load.
    return (f"server=tcp:127.0.0.1,{server.port};user id=sa;password=Passw0rd!;database=master;"
            f"connect timeout={timeout};command timeout={timeout}")


def server_count(server, table):
    """The server's count of the target as a peer client (pytds) reads it."""
    with pytds.connect("127.0.0.1", port=server.port, user="sa", password="Passw0rd!", database="master",
                       autocommit=True) as connection:
        cursor = connection.cursor()
        cursor.execute(f"SELECT COUNT_BIG(*) FROM dbo.[{table}]", None)
        return cursor.fetchone()[0]


class Soak:
    def __init__(self, args):
        self.args = args
        self.expected = log_row_count(args.table)
        self.lock = threading.Lock()
        self.results = []  # (worker, run, seconds, ok, detail)
        self.next_run = 0

    def take_run(self):
        with self.lock:
            if self.next_run >= self.args.runs:
                return None
            self.next_run += 1
            return self.next_run

    def record(self, worker, run, seconds, ok, detail):
        with self.lock:
            self.results.append((worker, run, seconds, ok, detail))
            print(f"run {run:3d} worker {worker} {seconds:6.1f} s {'ok' if ok else 'FAILED'} {detail}", flush=True)

    def worker(self, index, server):
        target = "covid" if self.args.same_target else f"covid_{index}"
        session = quorvel.Session(default_mssql_connection_string=connection_string(server, self.args.timeout),
                                  validation_options={"target_validation_mode": self.args.validation})
        source = session.delta_lake(str(self.args.table), name="covid")
        while (run := self.take_run()) is not None:
            start = time.monotonic()
            try:
                report = source.write_to_mssql(schema="dbo", table=target, load_mode="replace")
            except quorvel.QuorvelError as error:
                context = error.context or {}
                partial = context.get("report", {})
                detail = {"phase": error.phase, "message": error.message,
                          "cause": str(error.__cause__) if error.__cause__ else None,
                          "output_row_count": partial.get("output_row_count"),
                          "target_row_count_after_write": partial.get("target_row_count_after_write"),
                          "rows_written": partial.get("write_stats", {}).get("rows_written")}
                if not self.args.same_target:
                    detail["server_count_now"] = server_count(server, target)
                self.record(index, run, time.monotonic() - start, False, json.dumps(detail))
                continue
            seconds = time.monotonic() - start
            got = (report["output_row_count"], report["target_row_count_after_write"],
                   report["write_stats"]["rows_written"], report["validation_status"]["kind"])
            want = ({"kind": "exact", "value": self.expected}, {"kind": "exact", "value": self.expected},
                    self.expected, "passed")
            ok = got == want
            if ok and not self.args.same_target:
                now = server_count(server, target)
                ok = now == self.expected
                got = got + (now,)
            self.record(index, run, seconds, ok, "" if ok else f"got {got}, want {want}")

    def run(self):
        servers = [ServerProcess() for _ in range(1 if self.args.servers == "shared" else self.args.workers)]
        try:
            threads = [threading.Thread(target=self.worker, args=(i, servers[i % len(servers)]))
                       for i in range(self.args.workers)]
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            wall = time.monotonic() - start
        finally:
            for s in servers:
                s.stop()
        failed = [r for r in self.results if not r[3]]
        seconds = sorted(r[2] for r in self.results)
        print(f"summary: {len(self.results)} replaces of {self.expected} rows ({self.args.table.name}), "
              f"{self.args.workers} worker(s), {len(servers)} server(s), same target: {self.args.same_target}, "
              f"validation {self.args.validation}: {len(failed)} failed; per replace "
              f"min {seconds[0]:.1f} s, median {seconds[len(seconds) // 2]:.1f} s, max {seconds[-1]:.1f} s; "
              f"wall {wall:.0f} s", flush=True)
        return 1 if failed or len(self.results) != self.args.runs else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--table", type=pathlib.Path, default=DEFAULT_TABLE)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--servers", choices=["shared", "each"], default="each")
    parser.add_argument("--same-target", action="store_true")
    parser.add_argument("--validation", choices=["validate_if_possible", "require"], default="require")
    parser.add_argument("--timeout", type=int, default=600, help="connect and command timeout, seconds")
    args = parser.parse_args()
    if args.same_target and args.servers != "shared":
        parser.error("--same-target needs --servers shared")
    sys.exit(Soak(args).run())


if __name__ == "__main__":
    main()
