"""The process test_thread_limits.py starts with thread_shim.so preloaded: it arms the shim (after
`allowed` more thread creations, the next one fails, and with `only` false every one after it too),
runs one step and reports how it ended and how many creations it asked for, one JSON line each;
then disarms it and checks that a session still works. The process then exits as any other.

    python3 thread_limit_child.py SCENARIO JSON_ARGUMENTS
"""
import ctypes
import json
import os
import pathlib
import sys
import time

import quorvel


def say(**fields):
    print(json.dumps(fields), flush=True)


def thread_count():
    return len(os.listdir("/proc/self/task"))


class Shim:
    def __init__(self):
        self.path = pathlib.Path(os.environ["QV_THREAD_SHIM_FILE"])

    def arm(self, args):
        self.path.write_text(("only " if args.get("only") else "") + str(args["allowed"]))

    @staticmethod
    def created():
        """Thread creations asked for since the shim was armed."""
        return ctypes.CDLL(None).qv_shim_created()

    def disarm(self):
        self.path.unlink(missing_ok=True)


def outcome(step):
    try:
        step()
        return {"raised": None}
    except quorvel.QuorvelError as e:
        return {"raised": "QuorvelError", "kind": e.kind, "message": e.message}
    except BaseException as e:  # noqa: B036 - anything else is what the test reports
        return {"raised": type(e).__name__, "message": str(e)}


def session_step(args, shim):
    shim.arm(args)
    say(event="ended", **outcome(lambda: quorvel.Session()), created=shim.created())
    shim.disarm()
    return quorvel.Session(default_mssql_connection_string=args["connection"])


def written_with_threads_limited(table, name, args, shim):
    shim.arm(args)
    name += args.get("tag", "")
    say(event="ended", **outcome(lambda: table.write_to_mssql(schema="dbo", table=name, load_mode="create_and_load")),
        created=shim.created())
    shim.disarm()


def scan_step(args, shim):
    session = quorvel.Session(default_mssql_connection_string=args["connection"])
    session.delta_lake(args["table"], name="source")
    # every file read, one row written (the test server takes its time over a million rows)
    table = session.table_from_sql("SELECT count(*) AS n, sum(cases) AS cases FROM source")
    written_with_threads_limited(table, "scanned", args, shim)
    return session


def register_step(args, shim):
    # The log's checkpoint is a Parquet file, decoded as the source loads.
    session = quorvel.Session(default_mssql_connection_string=args["connection"])
    shim.arm(args)
    say(event="ended", **outcome(lambda: session.delta_lake(args["checkpointed"], name="source")),
        created=shim.created())
    shim.disarm()
    return session


def write_step(args, shim):
    session = quorvel.Session(default_mssql_connection_string=args["connection"])
    table = session.table_from_sql("SELECT r AS id FROM range(100000) t(r)")
    written_with_threads_limited(table, "written", args, shim)
    return session


def wide_step(args, shim):
    # Far more partitions than CPUs: the engine's threads stay within the CPUs.
    before = thread_count()
    default = quorvel.Session()
    default_created = thread_count() - before
    del default
    session = quorvel.Session(default_mssql_connection_string=args["connection"], target_partitions=10**6)
    created = thread_count() - before
    session.delta_lake(args["table"], name="source")
    report = session.table_from_sql("SELECT count(*) AS n FROM source").write_to_mssql(schema="dbo", table="wide",
                                                                          load_mode="create_and_load")
    say(event="ended", raised=None, rows=report["output_row_count"]["value"], threads_created=created,
        default_threads_created=default_created, threads_after=thread_count() - before)
    return session


def s3_step(args, shim):
    """Loads one table from S3 twice: once to give the session's blocking pool its threads, then with
    the shim armed; reports how long the second took."""
    session = quorvel.Session(default_mssql_connection_string=args["connection"])
    session.delta_lake(args["url"], name="first", storage_options=args["options"])
    shim.arm(args)
    started = time.monotonic()
    ended = outcome(lambda: session.delta_lake(args["url"], name="second", storage_options=args["options"]))
    say(event="ended", **ended, seconds=time.monotonic() - started, created=shim.created())
    shim.disarm()
    return session


STEPS = {"session": session_step, "register": register_step, "scan": scan_step, "write": write_step,
         "wide": wide_step, "s3": s3_step}


def main():
    scenario, args = sys.argv[1], json.loads(sys.argv[2])
    shim = Shim()
    session = STEPS[scenario](args, shim)
    after = session.table_from_sql("SELECT 1 AS one").write_to_mssql(schema="dbo", table="after" + args.get("tag", ""),
                                                                    load_mode="create_and_load")
    say(event="after", rows=after["output_row_count"]["value"])


if __name__ == "__main__":
    main()
