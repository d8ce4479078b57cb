"""A process that makes a Session, loads once, forks, lets the child do one thing with what it
inherited, waits for it (bounded), and loads again. One JSON line per event on stdout, each naming
who said it ("parent" or "child"); the child's stderr goes to the file its arguments name.

    python3 fork_child.py SCENARIO JSON_ARGUMENTS
"""
import gc
import json
import logging
import os
import resource
import sys
import time

# The parent spills before it forks, so that the child has a spill directory to leave alone: under
# an address-space limit the engine's memory limit is small enough to spill past quickly.
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, resource.RLIM_INFINITY))

import quorvel  # noqa: E402

CHILD_BOUND = 60  # seconds the parent waits for its child


def say(**fields):
    os.write(1, (json.dumps(fields) + "\n").encode())


def refusals(objects):
    """Every call on an inherited object: how each ended and how long it took."""
    session, table, derived, pending, spec = objects
    calls = {
        "delta_lake": lambda: session.delta_lake(ARGS["table"], name="again"),
        "delta_lake_pending": lambda: session.delta_lake(ARGS["table"]),
        "table_from_sql": lambda: session.table_from_sql("SELECT 1 AS one"),
        "write_all": lambda: session.write_all([spec]),
        "write_all_dry_run": lambda: session.write_all([spec], dry_run=True),
        "write_to_mssql": lambda: table.write_to_mssql(schema="dbo", table="from_child", load_mode="create_and_load"),
        "write_to_mssql_dry_run": lambda: derived.write_to_mssql(schema="dbo", table="from_child",
                                                                 load_mode="create_and_load", dry_run=True),
        "to_mssql": lambda: table.to_mssql(schema="dbo", table="from_child", load_mode="create_and_load"),
        "table_alias": lambda: derived.alias("derived_in_child"),
        "pending_alias": lambda: pending.alias("pending_in_child"),
        "session_repr": lambda: repr(session),
        "table_repr": lambda: repr(table),
        "pending_repr": lambda: repr(pending),
        "spec_repr": lambda: repr(spec),
    }
    out = {}
    for name, call in calls.items():
        started = time.monotonic()
        try:
            call()
            ended = {"raised": None}
        except quorvel.QuorvelError as e:
            ended = {"raised": "QuorvelError", "phase": e.phase, "kind": e.kind, "message": e.message}
        except BaseException as e:  # noqa: B036 - the test reports anything else
            ended = {"raised": type(e).__name__, "message": str(e)}
        out[name] = {**ended, "seconds": time.monotonic() - started}
    return out


def child(scenario, objects):
    if scenario == "exit":
        sys.exit(0)  # the interpreter's own shutdown drops what the child inherited
    if scenario == "drop":
        del objects[:]
        gc.collect()
        say(who="child", event="dropped")
        sys.exit(0)
    if scenario == "use":
        say(who="child", event="refusals", calls=refusals(objects))
        sys.exit(0)
    if scenario == "own":
        # The parent's session takes most of the limit: the child's own lifts it.
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        own = quorvel.Session(default_mssql_connection_string=ARGS["connection"])
        report = own.delta_lake(ARGS["table"], name="source").write_to_mssql(
            schema="dbo", table="child_load", load_mode="create_and_load")
        say(who="child", event="loaded", rows=report["output_row_count"]["value"])
        sys.exit(0)
    raise SystemExit(f"unknown scenario {scenario}")


def wait_bounded(pid):
    deadline = time.monotonic() + CHILD_BOUND
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return {"exit_code": os.waitstatus_to_exitcode(status)}
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return {"exit_code": None}  # it hung


def spill_directories():
    tmp = os.environ["TMPDIR"]
    return sorted(name for name in os.listdir(tmp) if name.startswith("quorvel-engine-"))


class EngineLimit(logging.Handler):
    bytes = None

    def emit(self, record):
        if record.getMessage() == "engine.memory_limit":
            EngineLimit.bytes = int(record.quorvel_bytes)


def spill(session):
    """A query holding more than the engine's memory limit (its distinct texts alone are 1.5 times
    it): its aggregate spills."""
    rows = 3 * EngineLimit.bytes // 2 // 70
    report = session.table_from_sql(
        f"SELECT count(DISTINCT v) AS n FROM (SELECT repeat('x', 60) || CAST(range AS VARCHAR) AS v FROM range({rows}))"
    ).write_to_mssql(schema="dbo", table="parent_spilled", load_mode="create_and_load")
    assert report["output_row_count"]["value"] == 1


def main(scenario):
    logging.getLogger("quorvel").addHandler(EngineLimit())
    logging.getLogger("quorvel").setLevel(logging.DEBUG)
    quorvel.init_logging("quorvel::query_engine=debug")
    session = quorvel.Session(default_mssql_connection_string=ARGS["connection"])
    spill(session)
    table = session.delta_lake(ARGS["table"], name="source")
    derived = session.table_from_sql("SELECT * FROM source")
    pending = session.delta_lake(ARGS["table"])
    spec = table.to_mssql(schema="dbo", table="spec_target", load_mode="create_and_load")
    before = table.write_to_mssql(schema="dbo", table="parent_before", load_mode="create_and_load")
    say(who="parent", event="before", rows=before["output_row_count"]["value"], spill=spill_directories(),
        pid=os.getpid())
    objects = [session, table, derived, pending, spec]
    pid = os.fork()
    if pid == 0:
        fd = os.open(ARGS["child_stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        try:
            child(scenario, objects)
        finally:
            sys.stderr.flush()
    ended = wait_bounded(pid)
    say(who="parent", event="child_ended", spill=spill_directories(), **ended)
    after = table.write_to_mssql(schema="dbo", table="parent_after", load_mode="create_and_load")
    say(who="parent", event="after", rows=after["output_row_count"]["value"])
    del objects, session, table, derived, pending, spec, before, after
    gc.collect()
    say(who="parent", event="dropped", spill=spill_directories())


if __name__ == "__main__":
    ARGS = json.loads(sys.argv[2])
    main(sys.argv[1])
