"""The process test_resource_limits.py starts under a limit: it sets RLIMIT_AS (bytes, 0 for none)
before quorvel is imported, makes a Session and, when one is made, loads a small Delta table into the
test server. One JSON line per step: "session" (made, or refused with the QuorvelError's message),
"engine" (the engine's memory limit and where it came from, from the DEBUG event), "loaded" (the
rows written) or "failed" (a call's QuorvelError). Anything else (a crash, another exception) is what
the test looks for in the exit status and stderr.

    python3 resource_limit_child.py JSON_ARGUMENTS
"""
import json
import logging
import os
import resource
import sys


def say(**fields):
    print(json.dumps(fields), flush=True)


class EngineEvents(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.limits = []

    def emit(self, record):
        if record.getMessage() == "engine.memory_limit":
            self.limits.append({"bytes": getattr(record, "quorvel_bytes", None),
                                "source": getattr(record, "quorvel_source", None),
                                "threads": getattr(record, "quorvel_threads", None)})


def main():
    args = json.loads(sys.argv[1])
    if args.get("address_space"):
        limit = int(args["address_space"])
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import quorvel  # after the limit, as a host that runs under one imports it

    events = EngineEvents()
    logger = logging.getLogger("quorvel")
    logger.addHandler(events)
    logger.setLevel(logging.DEBUG)
    quorvel.init_logging("quorvel=debug")
    options = {"default_mssql_connection_string": args["connection"]} if args.get("connection") else {}
    try:
        session = quorvel.Session(**options)
    except quorvel.QuorvelError as e:
        say(step="session", made=False, kind=e.kind, message=e.message)
        return
    say(step="session", made=True)
    say(step="engine", limits=events.limits)
    try:
        if args.get("table"):
            session.delta_lake(args["table"], name="source")
            table = session.table_from_sql(args.get("sql", "SELECT * FROM source"))
            report = table.write_to_mssql(schema="dbo", table=args["target"], load_mode="create_and_load")
            say(step="loaded", rows=report["output_row_count"]["value"])
        elif args.get("sql"):
            report = session.table_from_sql(args["sql"]).write_to_mssql(schema="dbo", table=args["target"],
                                                                        load_mode="create_and_load")
            say(step="loaded", rows=report["output_row_count"]["value"])
    except quorvel.QuorvelError as e:
        causes = []
        cause = e.__cause__
        while cause is not None:
            causes.append(str(cause))
            cause = cause.__cause__
        say(step="failed", kind=e.kind, message=e.message, causes=causes)


if __name__ == "__main__":
    main()
