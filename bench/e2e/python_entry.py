"""The Python twin of bench_e2e.cpp: the same table, options and output, through `import quorvel` as a user
writes it. Usage: python_entry.py PORT DELTA_PATH PACKET   Prints {"seconds": s, "load_mode": m, "peak_rss_kb": k}.
"""
import json
import sys
import time

import quorvel


def peak_resident_kib():
    # VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def main(port, path, packet):
    session = quorvel.Session(
        default_mssql_connection_string=(f"server=tcp:127.0.0.1,{port};user id=sa;password=Passw0rd!;"
                                         f"database=master;packet size={packet}"),
        output_batch_size=65536,
        schema_options={"string_policy": {"nvarchar": 20}, "timezone_policy": "normalize_utc_datetime2"},
        # A sink-mode server counts rows but stores none.
        validation_options={"target_validation_mode": "disabled"})
    start = time.perf_counter()
    table = session.delta_lake(path, name="bench_source")
    report = table.write_to_mssql(schema="dbo", table="bench_e2e", load_mode="create_and_load", name="bench")
    seconds = time.perf_counter() - start
    # A failed load raises QuorvelError; the sink's row count is checked by the caller.
    print(json.dumps({"seconds": seconds, "load_mode": report["load_mode"],
                      "peak_rss_kb": peak_resident_kib()}))


if __name__ == "__main__":
    main(*sys.argv[1:4])
