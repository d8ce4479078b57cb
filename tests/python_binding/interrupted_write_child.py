"""The process test_interrupted_writes.py interrupts: one write (or write_all) against the test server,
reporting one JSON line each: "calling", then how the call ended ("ended": the exception, its notes, its
__context__, the whole chain below it and the monotonic time it reached Python), then whether the session still works ("after").

    python3 interrupted_write_child.py SCENARIO JSON_ARGUMENTS
"""
import json
import signal
import sys
import time

import quorvel
from signal_child import context_chain, error_fields, say, write_all_append as write_all


def write(session, args):
    table = session.table_from_sql(f"SELECT r AS id FROM range({args['rows']}) t(r)")
    return lambda: table.write_to_mssql(schema="dbo", table=args.get("table", "t"), load_mode=args["load_mode"])


SCENARIOS = {"write": write, "write_all": write_all}


def main():
    scenario, args = sys.argv[1], json.loads(sys.argv[2])
    signal.signal(signal.SIGINT, signal.default_int_handler)
    session = quorvel.Session(default_mssql_connection_string=args["connection"],
                              validation_options={"target_validation_mode": args.get("validation",
                                                                                     "validate_if_possible")})
    call = SCENARIOS[scenario](session, args)
    say(event="calling")
    try:
        call()
        say(event="ended", raised=None, at=time.monotonic())
    except BaseException as e:  # noqa: B036 - what the call raised is the subject
        say(event="ended", raised=error_fields(e), notes=getattr(e, "__notes__", []),
            context=error_fields(e.__context__), chain=context_chain(e), at=time.monotonic())
    if args.get("after", True):
        after = session.table_from_sql("SELECT 1 AS one").write_to_mssql(schema="dbo", table="after",
                                                                         load_mode="create_and_load")
        say(event="after", rows=after["output_row_count"])


if __name__ == "__main__":
    main()
