"""One long-lived process running LOADS loads of a Delta table, as a scheduler's worker does. Prints a JSON
line per load: the resident memory once the load's objects are gone (`idle_kb`, VmRSS after `del` and
gc) and the most resident during the load (`peak_kb`, VmHWM reset before it).

Usage: loads.py MODE PORT DELTA_PATH LOADS
  MODE new:     a new Session per load (deleted after it)
  MODE reuse:   one Session for every load
  MODE new_sql, reuse_sql: the same, each load a write_all of three derived tables over the source: a
                filtered and sorted one (cached: two outputs read it), one filtered from it, a GROUP BY
  MODE new_busy: as new, in a host that already runs 24 threads of its own (a service's pool) when
                its first Session starts
  MODE pyarrow: the peer: pyarrow's dataset reader reads the whole table per load, no quorvel
"""
import gc
import json
import sys


def status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def reset_peak():
    # Writing 5 to clear_refs sets VmHWM back to the current VmRSS (Linux 4.0 and later).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def make_session(port):
    import quorvel
    return quorvel.Session(
        default_mssql_connection_string=(f"server=tcp:127.0.0.1,{port};user id=sa;password=Passw0rd!;"
                                         "database=master;packet size=32767"),
        output_batch_size=65536,
        schema_options={"string_policy": {"nvarchar": 20}, "timezone_policy": "normalize_utc_datetime2"},
        validation_options={"target_validation_mode": "disabled"})


def quorvel_load(session, path, target):
    table = session.delta_lake(path, name=f"source_{target}")
    table.write_to_mssql(schema="dbo", table=target, load_mode="create_and_load", name=target)


def quorvel_sql_load(session, path, target):
    source = f"source_{target}"
    session.delta_lake(path, name=source)
    shared = session.table_from_sql(f"SELECT id, big, name, price FROM {source} WHERE id % 3 = 0 ORDER BY big DESC")
    shared = shared.alias(f"shared_{target}")
    report = session.write_all([
        shared.to_mssql(schema="dbo", table=f"{target}_a", load_mode="create_and_load"),
        session.table_from_sql(f"SELECT * FROM shared_{target} WHERE price > 10").to_mssql(
            schema="dbo", table=f"{target}_b", load_mode="create_and_load"),
        session.table_from_sql(f"SELECT code, count(*) AS n, sum(big) AS total FROM {source} GROUP BY code").to_mssql(
            schema="dbo", table=f"{target}_c", load_mode="create_and_load"),
    ])
    if not report["all_succeeded"]:
        raise SystemExit(f"write_all failed: {report}")


def pyarrow_load(path):
    import pyarrow.dataset as ds
    dataset = ds.dataset(path, format="parquet", partitioning="hive")
    rows = 0
    for batch in dataset.to_batches(use_threads=True, batch_size=65536):
        rows += batch.num_rows
    return rows


def start_host_threads(count):
    """Threads of the host's own, each holding C-allocated memory (not Python's small-object pool)."""
    import threading
    started = threading.Barrier(count + 1)

    def run():
        held = bytearray(200_000)  # noqa: F841
        started.wait()
        threading.Event().wait()

    for _ in range(count):
        threading.Thread(target=run, daemon=True).start()
    started.wait()


def main(mode, port, path, loads):
    if mode == "new_busy":
        start_host_threads(24)
    load = quorvel_sql_load if mode.endswith("_sql") else quorvel_load
    session = make_session(port) if mode.startswith("reuse") else None
    for i in range(int(loads)):
        reset_peak()
        if mode.startswith("new"):
            session = make_session(port)
            load(session, path, f"{mode}_{i}")
            session = None
        elif mode.startswith("reuse"):
            load(session, path, f"{mode}_{i}")
        else:
            pyarrow_load(path)
        gc.collect()
        print(json.dumps({"load": i + 1, "idle_kb": status_kib("VmRSS"), "peak_kb": status_kib("VmHWM")}), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:5])
