"""The process test_signals.py interrupts: runs one blocking call and reports, one JSON line each, that
it is about to call ("calling"), then how the call ended ("ended": the exception, its __context__,
the whole chain below it, its notes and the monotonic time it reached Python; with "reraise" the
exception then ends the program), then whether the same session still works ("after"), and
that it is about to exit ("exiting"). The "two_plannings" scenario instead plans in two sessions one
after the other (each "calling", then "ended"), then drops both and exits; "write_on_a_thread" writes
on a worker thread (see there).

    python3 signal_child.py SCENARIO JSON_ARGUMENTS
"""
import asyncio
import concurrent.futures
import gc
import json
import signal
import sys
import time

import quorvel


def say(**fields):
    print(json.dumps(fields), flush=True)


def error_fields(error):
    if error is None:
        return None
    fields = {"type": type(error).__name__}
    if isinstance(error, SystemExit):
        fields["code"] = error.code
    if isinstance(error, quorvel.QuorvelError):
        fields.update(phase=error.phase, kind=error.kind, message=error.message, context=error.context)
    return fields


def big_table(session, rows):
    return session.table_from_sql(f"SELECT r AS id FROM range({rows}) t(r)")


def write(session, args):
    table = big_table(session, args["rows"])
    return lambda: table.write_to_mssql(schema="dbo", table="t", load_mode=args["load_mode"])


def write_all(session, args):
    session.table_from_sql(args["shared"]).alias("shared")
    even = session.table_from_sql("SELECT id FROM shared WHERE id % 2 = 0")
    odd = session.table_from_sql("SELECT id FROM shared WHERE id % 2 = 1")
    outputs = [even.to_mssql(schema="dbo", table="even", load_mode="create_and_load"),
               odd.to_mssql(schema="dbo", table="odd", load_mode="create_and_load")]
    return lambda: session.write_all(outputs, options={"cache_mode": "auto"})


def write_all_append(session, args):
    # the first output appends and commits; the second is stopped while it prepares its table
    first = session.table_from_sql(f"SELECT r AS id FROM range({args['rows']}) t(r)")
    second = session.table_from_sql("SELECT r AS id FROM range(10) t(r)")
    outputs = [first.to_mssql(schema="dbo", table="a", load_mode="append_existing"),
               second.to_mssql(schema="dbo", table="b", load_mode="create_and_load")]
    return lambda: session.write_all(outputs)


def delta_lake(session, args):
    options = {"endpoint": args["endpoint"], "allow_http": "true", "region": "us-east-1",
               "access_key_id": "test", "secret_access_key": "test"}
    return lambda: session.delta_lake("s3://bucket/table", name="remote", storage_options=options)


def table_from_sql(session, args):
    return lambda: session.table_from_sql(args["sql"])


def write_union(session, args):
    table = session.table_from_sql(args["sql"])
    return lambda: table.write_to_mssql(schema="dbo", table="t", load_mode=args["load_mode"])


SCENARIOS = {"write": write, "write_union": write_union, "write_all": write_all, "write_all_append": write_all_append,
             "delta_lake": delta_lake, "table_from_sql": table_from_sql}


class Stop(Exception):
    """What the user's SIGUSR1 handler raises when asked to ("handler": "raise")."""


EXIT_STATUS = 3  # what the SIGTERM handler exits with ("handler": "exit")


def install_handler(kind, handled):
    def handler(signum, frame):
        handled.append(time.monotonic())
        if kind == "raise":
            raise Stop("stopped by the user's handler")
        if kind == "exit":
            raise SystemExit(EXIT_STATUS)

    signal.signal(signal.SIGTERM if kind == "exit" else signal.SIGUSR1, handler)


def context_chain(error, limit=8):
    """`error` and the exceptions below it through __context__, outermost first."""
    chain = []
    while error is not None and len(chain) < limit:
        chain.append(error_fields(error))
        error = error.__context__
    return chain


def call_and_report(call, handled, reraise=False, **fields):
    """Reports how `call` ended; with `reraise` what it raised goes on, to end the program."""
    try:
        call()
        say(event="ended", raised=None, at=time.monotonic(), handled=handled, **fields)
    except BaseException as e:  # noqa: B036 - what the call raised is the subject
        say(event="ended", raised=error_fields(e), context=error_fields(e.__context__), chain=context_chain(e),
            notes=getattr(e, "__notes__", []), at=time.monotonic(), handled=handled, **fields)
        if reraise:
            raise


def two_plannings(args):
    sessions = []
    for n in range(2):
        session = quorvel.Session(default_mssql_connection_string=args["connection"])
        say(event="calling", session=n)
        call_and_report(lambda: session.table_from_sql(args["sql"]), [], session=n)
        sessions.append(session)
    del session
    sessions.clear()
    gc.collect()
    say(event="exiting", at=time.monotonic())


def write_on_a_thread(args):
    """A write on a worker thread: a ThreadPoolExecutor's ("executor") or asyncio's default executor
    through run_in_executor ("asyncio"). The interrupt reaches the main thread; the write's end is
    reported apart ("finished"). With the executor, the main thread then asks for an exclusive borrow
    of the session while the write still holds its shared one ("borrow")."""
    session = quorvel.Session(default_mssql_connection_string=args["connection"],
                              validation_options={"target_validation_mode": "require"})
    table = big_table(session, args["rows"])
    finished = {}

    def call():
        try:
            finished["rows"] = table.write_to_mssql(schema="dbo", table="t",
                                                    load_mode="create_and_load")["output_row_count"]
        except BaseException as e:  # noqa: B036 - what the write raised is the subject
            finished["raised"] = error_fields(e)
        finished["at"] = time.monotonic()

    say(event="calling")
    if args["how"] == "executor":
        pool = concurrent.futures.ThreadPoolExecutor(1)
        future = pool.submit(call)
        try:
            future.result()
            say(event="ended", raised=None, at=time.monotonic())
        except BaseException as e:  # noqa: B036
            say(event="ended", raised=error_fields(e), at=time.monotonic())
            try:
                session.table_from_sql("SELECT 1 AS one")
                say(event="borrow", raised=None)
            except BaseException as b:  # noqa: B036 - the panic exception is no Exception
                say(event="borrow", raised={"type": type(b).__name__, "exception": isinstance(b, Exception),
                                            "text": str(b)}, writing="at" not in finished)
        pool.shutdown(wait=True)
    else:
        async def run():
            try:
                await asyncio.get_running_loop().run_in_executor(None, call)
            except asyncio.CancelledError:
                say(event="cancelled", at=time.monotonic())
                raise

        try:
            asyncio.run(run())
            say(event="ended", raised=None, at=time.monotonic())
        except BaseException as e:  # noqa: B036
            say(event="ended", raised=error_fields(e), at=time.monotonic())
    say(event="finished", **finished)
    say(event="exiting", at=time.monotonic())


def main():
    scenario, args = sys.argv[1], json.loads(sys.argv[2])
    # Ctrl-C as a terminal's Python has it, even when this process was started with SIGINT ignored
    # (a job started in the background by a non-interactive shell, as CI runners may).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if scenario == "two_plannings":
        return two_plannings(args)
    if scenario == "write_on_a_thread":
        return write_on_a_thread(args)
    handled = []
    if "handler" in args:
        install_handler(args["handler"], handled)
    session = quorvel.Session(default_mssql_connection_string=args["connection"])
    call = SCENARIOS[scenario](session, args)
    say(event="calling")
    call_and_report(call, handled, reraise=args.get("reraise", False))
    table = session.table_from_sql("SELECT 1 AS one")
    after = table.write_to_mssql(schema="dbo", table="after", load_mode="create_and_load")
    say(event="after", rows=after["output_row_count"], table=repr(table))
    say(event="exiting", at=time.monotonic())


if __name__ == "__main__":
    main()
