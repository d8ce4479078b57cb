"""A user's program in a crowded Python: quorvel beside numpy, pandas and pyarrow (the system's, with an
Arrow and a C++ runtime of their own). Runs in the user root's venv; only the standard library, those
three and quorvel are there.

`user_python_child.py CONFIG` (CONFIG is JSON; the connection string is in QV_CONNECTION):
- "mode": "orders": imports or loads `first` ("numpy", "pandas", "pyarrow", "libstdc++", "quorvel"),
  then quorvel, loads every output (round 1), then uses pyarrow, pandas and numpy, each result checked
  against plain Python, then loads every output again (round 2) in new sessions.
- "mode": "threads": pyarrow and quorvel first, then threads doing pyarrow compute and Parquet and
  threads doing loads, side by side for "seconds".
Prints a JSON line as each load starts, then one of the outcome: the loads made (target -> rows the
load reported), the checks that ran, the runtime libraries mapped (a second copy is what breaks), where
numpy, pandas and pyarrow came from, and the monotonic time it was about to return from main. A failed
check raises (exit 1, traceback on stderr).
"""
import ctypes
import datetime
import decimal
import faulthandler
import functools
import importlib
import json
import os
import random
import sys
import threading
import time
import traceback

faulthandler.enable()  # a crash names the Python line it happened under, on stderr
D = decimal.Decimal
EXACT = decimal.Context(prec=100)  # the default context rounds to 28 digits
UTC = datetime.timezone.utc


def first_step(first):
    if first == "libstdc++":
        ctypes.CDLL("libstdc++.so.6")
    else:
        importlib.import_module(first)


def sessions_for(outputs, connection):
    """One Session per timezone policy the outputs use, each with the sources its outputs read:
    {(policy, source): the registered source's Table}."""
    import quorvel

    sessions, sources = {}, {}
    for out in outputs:
        policy = out.get("policy")
        if policy not in sessions:
            options = {"timezone_policy": policy} if policy else None
            sessions[policy] = quorvel.Session(default_mssql_connection_string=connection, schema_options=options)
        if (policy, out["source"]) not in sources:
            sources[(policy, out["source"])] = sessions[policy].delta_lake(out["path"], name=out["source"])
    return sessions, sources


def write(out, sessions, sources, target):
    """One output: the registered source itself, or derived SQL over it."""
    policy = out.get("policy")
    table = sessions[policy].table_from_sql(out["sql"]) if out.get("sql") else sources[(policy, out["source"])]
    report = table.write_to_mssql(schema="dbo", table=target, load_mode="create_and_load")
    return report["output_row_count"]["value"]


def say(**fields):
    print(json.dumps(fields), flush=True)


def load(outputs, connection, suffix, loads):
    sessions, sources = sessions_for(outputs, connection)
    for out in outputs:
        target = f"{out['name']}_{suffix}"
        say(loading=target)  # a crash's report shows what it was loading
        loads[target] = write(out, sessions, sources, target)


def check_pyarrow(checks, tmp):
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    # Type identity and equality: what a second C++ runtime's type_info broke.
    assert pa.decimal128(10, 2) == pa.decimal128(10, 2)
    assert pa.decimal128(10, 2) != pa.decimal128(10, 3)
    assert pa.decimal256(40, 5) == pa.decimal256(40, 5)
    assert pa.timestamp("us", tz="UTC") == pa.timestamp("us", tz="UTC") != pa.timestamp("us")
    assert pa.list_(pa.decimal128(38, 0)) == pa.list_(pa.decimal128(38, 0))
    checks.append("pyarrow types")

    wide = [D("12345678901234567890.12345678"), D("-0.00000001"), None, D("1"), D("-99999999999999999999.99999999")]
    arr = pa.array(wide, pa.decimal128(28, 8))
    present = [v for v in wide if v is not None]
    assert pc.sum(arr).as_py() == functools.reduce(EXACT.add, present)
    assert pc.min_max(arr).as_py() == {"min": min(present), "max": max(present)}
    assert pc.add(arr, arr).to_pylist() == [None if v is None else EXACT.add(v, v) for v in wide]
    assert arr.cast(pa.decimal128(38, 8)).to_pylist() == wide
    assert pc.array_sort_indices(arr, null_placement="at_end").to_pylist() == \
        sorted(range(len(wide)), key=lambda i: (wide[i] is None, wide[i] or 0))
    big = pa.array([D(10**75 - 1), D(-(10**40))], pa.decimal256(76, 0))
    assert big.to_pylist() == [D(10**75 - 1), D(-(10**40))]
    stamps = [datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), datetime.datetime(2024, 2, 29, 12, 0, 0, 1), None]
    ts = pa.array(stamps, pa.timestamp("us"))
    assert pc.year(ts).to_pylist() == [1969, 2024, None]
    epoch = datetime.datetime(1970, 1, 1)
    assert ts.cast(pa.int64()).to_pylist() == [s and (s - epoch) // datetime.timedelta(microseconds=1) for s in stamps]
    # Arrow's %S carries the fraction at the unit's digits.
    assert pc.strftime(ts, format="%Y-%m-%dT%H:%M:%S").to_pylist() == \
        [s and s.strftime("%Y-%m-%dT%H:%M:%S.%f") for s in stamps]
    aware = pa.array([s and s.replace(tzinfo=UTC) for s in stamps], pa.timestamp("us", tz="UTC"))
    assert pc.max(aware).as_py() == stamps[1].replace(tzinfo=UTC)
    words = ["ü€😀", "", None, "plain"]
    text = pa.array(words)
    assert pc.utf8_length(text).to_pylist() == [None if w is None else len(w) for w in words]
    assert pc.utf8_upper(text).to_pylist() == [None if w is None else w.upper() for w in words]
    checks.append("pyarrow compute")

    table = sample_table(pa)
    path = os.path.join(tmp, "sample.parquet")
    pq.write_table(table, path, row_group_size=2)
    back = pq.read_table(path)
    assert back.equals(table), (back.schema, table.schema)
    assert pq.ParquetFile(path).metadata.num_rows == table.num_rows
    pq.write_table(table, path, store_decimal_as_integer=True)
    assert pq.read_table(path).equals(table)
    checks.append("pyarrow parquet")
    return table


def sample_table(pa):
    rows = 6
    return pa.table({
        "id": pa.array(range(rows), pa.int64()),
        "d9_2": pa.array([D("1234567.89"), D("-0.01"), None, D("0"), D("9999999.99"), D("42")], pa.decimal128(9, 2)),
        "d38_10": pa.array([D("1234567890123456789012345678.0123456789"), None, D("-1E-10"), D("0"), D("1"), D("-7")],
                           pa.decimal128(38, 10)),
        "ts": pa.array([datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), None,
                        datetime.datetime(1970, 1, 1), datetime.datetime(2000, 1, 1, 0, 0, 0, 1),
                        datetime.datetime(2024, 6, 30, 12)], pa.timestamp("us")),
        "tz": pa.array([datetime.datetime(2024, 6, 30, 12, tzinfo=UTC), None] * 3, pa.timestamp("us", tz="UTC")),
        "day": pa.array([datetime.date(1, 1, 1), datetime.date(9999, 12, 31), None, datetime.date(1970, 1, 1),
                         datetime.date(1969, 12, 31), datetime.date(2024, 2, 29)], pa.date32()),
        "s": pa.array(["a", "😀", None, "", "x" * 5000, "]';--"]),
        "b": pa.array([b"", bytes(range(256)), None, b"\x00", b"ab" * 3000, b"z"], pa.binary()),
    })


def check_pandas(checks, table):
    import pandas as pd
    import pyarrow as pa

    frame = table.to_pandas()
    assert list(frame.columns) == table.column_names and len(frame) == table.num_rows
    assert isinstance(frame["d38_10"][0], D) and frame["d38_10"][0] == table["d38_10"][0].as_py()
    assert str(frame["ts"].dtype) in ("datetime64[us]", "datetime64[ns]") or frame["ts"].dtype == object
    back = pa.Table.from_pandas(frame, schema=table.schema, preserve_index=False)
    assert back.equals(table), (back.to_pylist(), table.to_pylist())
    present = [v for v in table["d9_2"].to_pylist() if v is not None]
    assert frame["d9_2"].dropna().sum() == functools.reduce(EXACT.add, present)
    grouped = pd.DataFrame({"k": [1, 2, 1, 2], "v": [1.5, 2.5, 3.5, 4.5]}).groupby("k")["v"].sum().to_dict()
    assert grouped == {1: 5.0, 2: 7.0}
    checks.append("pandas round trip")


def check_numpy(checks):
    import numpy as np
    import pyarrow as pa

    a = np.arange(1_000_000, dtype=np.int64)
    assert int(a.sum()) == 999_999 * 1_000_000 // 2
    m = np.random.default_rng(7).standard_normal((120, 120))
    assert np.allclose(m @ np.linalg.inv(m), np.eye(120))
    assert np.datetime64("2024-02-28") + np.timedelta64(1, "D") == np.datetime64("2024-02-29")
    assert pa.array(a).to_numpy().tolist() == a.tolist()
    checks.append("numpy")


def provenance():
    where = {}
    for name in ("numpy", "pandas", "pyarrow", "quorvel"):
        module = sys.modules.get(name)
        if module is not None:
            where[name] = {"file": module.__file__, "version": getattr(module, "__version__", None)}
    return where


def runtimes():
    """The C++ runtime, unwinder and Arrow libraries mapped now (one copy of each runtime is what works)."""
    names = ("libstdc++", "libgcc_s", "libarrow")
    return sorted({line.split()[-1] for line in open("/proc/self/maps")
                   if any(n in line.rsplit("/", 1)[-1] for n in names)})


def system_runtimes():
    return {name: os.path.realpath(f"/usr/lib/x86_64-linux-gnu/{name}.so.{major}")
            for name, major in (("libstdc++", 6), ("libgcc_s", 1))}


def orders(config, connection, out):
    loads, checks = out["loads"], out["checks"]
    first_step(config["first"])
    import quorvel  # noqa: F401

    load(config["outputs"], connection, "r1", loads)
    checks.append("round 1")
    say(using="pyarrow")
    table = check_pyarrow(checks, config["tmp"])
    say(using="pandas")
    check_pandas(checks, table)
    say(using="numpy")
    check_numpy(checks)
    load(config["outputs"], connection, "r2", loads)
    checks.append("round 2")
    import pyarrow as pa
    assert pa.decimal128(38, 38) == pa.decimal128(38, 38)


def threads(config, connection, out):
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    import quorvel

    deadline = time.monotonic() + config["seconds"]
    least, most = config["least"], config["most"]
    errors, lock = [], threading.Lock()
    arrow_rounds, load_rounds = {}, {}

    def running(done):
        return done < least or (done < most and time.monotonic() < deadline)

    def arrow_worker(k):
        rng = random.Random(k)
        done = 0
        while running(done):
            units = [rng.randrange(-10**30, 10**30) for _ in range(2000)]
            values = [D(u).scaleb(-8, EXACT) for u in units]
            arr = pa.array(values, pa.decimal128(38, 8))
            assert pc.sum(arr).as_py() == D(sum(units)).scaleb(-8, EXACT)
            order = pc.sort_indices(arr).to_pylist()
            assert [values[i] for i in order] == sorted(values)
            micros = [rng.randrange(-62135596800 * 10**6, 253402300799 * 10**6) for _ in range(2000)]
            ts = pa.array(micros, pa.int64()).cast(pa.timestamp("us", tz="UTC"))
            assert pc.min_max(ts).as_py()["max"] == datetime.datetime(1970, 1, 1, tzinfo=UTC) + \
                datetime.timedelta(microseconds=max(micros))
            table = pa.table({"d": arr, "ts": ts, "s": pa.array([str(u) for u in units])})
            path = os.path.join(config["tmp"], f"arrow-{k}-{done}.parquet")
            pq.write_table(table, path, row_group_size=500)
            assert pq.read_table(path).equals(table)
            os.remove(path)
            done += 1
        arrow_rounds[k] = done

    def load_worker(k):
        outputs = config["outputs"]
        sessions, sources = sessions_for(outputs, connection)
        done = 0
        while running(done):
            for o in outputs:
                target = f"{o['name']}_t{k}_{done}"
                rows = write(o, sessions, sources, target)
                with lock:
                    out["loads"][target] = rows
            done += 1
        load_rounds[k] = done

    spans = {"arrow": [], "load": []}

    def guarded(work, k):
        started = time.monotonic()
        try:
            work(k)
        except BaseException:
            with lock:
                errors.append(traceback.format_exc())
        with lock:
            spans["arrow" if work is arrow_worker else "load"].append((started, time.monotonic()))

    workers = [threading.Thread(target=guarded, args=(arrow_worker, k)) for k in range(config["arrow_threads"])]
    workers += [threading.Thread(target=guarded, args=(load_worker, k)) for k in range(config["load_threads"])]
    for w in workers:
        w.start()
    for w in workers:
        w.join(config["seconds"] + 60)
    assert not any(w.is_alive() for w in workers), "a worker did not end"
    assert errors == [], "\n".join(errors)
    assert quorvel.__file__
    out["checks"] += ["threads"]
    out["arrow_rounds"] = [arrow_rounds[k] for k in sorted(arrow_rounds)]
    out["load_rounds"] = [load_rounds[k] for k in sorted(load_rounds)]
    out["spans"] = spans


def main():
    config = json.loads(sys.argv[1])
    out = {"loads": {}, "checks": []}
    {"orders": orders, "threads": threads}[config["mode"]](config, os.environ["QV_CONNECTION"], out)
    out.update(runtimes=runtimes(), system_runtimes=system_runtimes(), provenance=provenance())
    out["exiting"] = time.monotonic()
    say(**out)


if __name__ == "__main__":
    main()
