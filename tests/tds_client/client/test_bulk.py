"""Bulk load through the client: value types, the four append forms, packet sizes, faults."""
import datetime
import decimal
import pathlib
import uuid

import pytest

from tds_server.values import DateTime2, DateTimeOffset, Time
from tdsclient_e2e import conn_string, drive

MODES = ["token", "raw", "direct", "inplace"]
DAY0 = datetime.date(1, 1, 1)
DAY1900 = datetime.date(1900, 1, 1)


def scale_of(sql_type):
    return int(sql_type.split("(")[1].rstrip(")")) if "(" in sql_type else 7


def wire(value, sql_type):
    """A stored value as the driver's JSON for a column of `sql_type` (TDS units computed here)."""
    if value is None:
        return None
    if isinstance(value, bool | int | float | str):
        return value
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, Time):
        return {"inc": value.ticks // 10 ** (7 - scale_of(sql_type))}
    if isinstance(value, DateTime2):
        return {"days": (value.date - DAY0).days, "inc": value.time.ticks // 10 ** (7 - scale_of(sql_type))}
    if isinstance(value, DateTimeOffset):
        utc = value.date.toordinal() * 864_000_000_000 + value.time.ticks - value.offset * 600_000_000
        days, ticks = divmod(utc, 864_000_000_000)
        return {"days": days - DAY0.toordinal(), "inc": ticks // 10 ** (7 - scale_of(sql_type)),
                "offset": value.offset}
    if isinstance(value, datetime.datetime):
        days = (value.date() - DAY1900).days
        seconds = value.hour * 3600 + value.minute * 60 + value.second
        if sql_type == "smalldatetime":
            return {"days": days, "min": seconds // 60}
        return {"days": days, "frac": round((seconds * 1_000_000 + value.microsecond) * 300 / 1_000_000)}
    if isinstance(value, datetime.date):
        return {"days": (value - DAY0).days}
    raise TypeError(type(value))


# An own table of cases (column, type, value): boundaries and encodings worth a row each.
CASES = [
    ("c_tinyint", "tinyint", 255),
    ("c_smallint", "smallint", -32768),
    ("c_int", "int", 2147483647),
    ("c_bigint", "bigint", -9223372036854775808),
    ("c_bit", "bit", True),
    ("c_real", "real", 1.5),
    ("c_float", "float", -2.2250738585072014e-308),
    ("c_dec", "decimal(18,4)", decimal.Decimal("-12345678901234.5678")),
    ("c_num", "numeric(38,10)", decimal.Decimal("-999999999999999999.9999999999")),
    ("c_dec0", "decimal(5,0)", decimal.Decimal("-99999")),
    ("c_nvarchar", "nvarchar(10)", "Zoë😀"),
    ("c_nvarchar_max", "nvarchar(max)", "€😀" * 3000),
    ("c_varchar", "varchar(10)", "ÿabc"),
    ("c_varchar_max", "varchar(max)", "é" * 9000),
    ("c_nchar", "nchar(3)", "ab "),
    ("c_char", "char(4)", "z   "),
    ("c_binary", "binary(4)", b"\x00\x01\x02\x03"),
    ("c_varbinary", "varbinary(8)", b"\xff" * 8),
    ("c_varbinary_max", "varbinary(max)", bytes(range(256)) * 40),
    ("c_guid", "uniqueidentifier", uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff")),
    ("c_date", "date", datetime.date(1, 1, 1)),
    ("c_time0", "time(0)", Time.of(23, 59, 59)),
    ("c_time3", "time(3)", Time.of(12, 0, 0, 1_230_000)),
    ("c_time7", "time(7)", Time.of(23, 59, 59, 9_999_999)),
    ("c_dt2_0", "datetime2(0)", DateTime2(datetime.date(9999, 12, 31), Time.of(23, 59, 59))),
    ("c_dt2_7", "datetime2(7)", DateTime2(datetime.date(2024, 2, 29), Time.of(1, 2, 3, 4_567_891))),
    ("c_dto", "datetimeoffset(7)", DateTimeOffset(datetime.date(2024, 2, 29), Time.of(23, 30, 0, 1_234_567), 14 * 60)),
    ("c_dto_neg", "datetimeoffset(3)", DateTimeOffset(datetime.date(2000, 1, 1), Time.of(0, 0, 0, 10_000), -(5 * 60 + 30))),
    ("c_datetime", "datetime", datetime.datetime(2024, 1, 1, 12, 30, 15)),
    ("c_smalldt", "smalldatetime", datetime.datetime(2079, 6, 6, 23, 59)),
]


def create(server, name, cases):
    cols = ", ".join(f"[{c}] {t} NULL" for c, t, _v in cases)
    server.execute(f"CREATE TABLE [dbo].[{name}] ({cols})")


@pytest.mark.parametrize("mode", MODES)
def test_every_value_type(tds_server, mode):
    create(tds_server, "types", CASES)
    row = [wire(v, t) for _c, t, v in CASES]
    rows = [row, [None] * len(CASES), row]
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": "[dbo].[types]", "mode": mode, "rows": rows,
                                              "batch": 2}])
    step = report["steps"][0]
    assert "error" not in step, step
    assert sum(step["row_counts"]) == 3
    assert step["stats"]["row_count"] == 3
    expected = tuple(v for _c, _t, v in CASES)
    assert tds_server.rows("types") == [expected, tuple(None for _ in CASES), expected]
    record = tds_server.bulk_loads[-1]
    assert record.done_token and record.error is None


def typecases():
    return pytest.importorskip("tds_peers.typecases")


@pytest.mark.parametrize("mode", ["token", "direct"])
def test_stores_what_freebcp_stores(tds_server, tmp_path, mode):
    """The peers' table of extremes: our stored rows equal the rows freebcp stores from the same data."""
    tc = typecases()
    peers = pytest.importorskip("tds_peers.peers")
    cases = [c for c in tc.CASES if c[1] not in ("money", "smallmoney")]  # no money values in the codec
    tds_server.execute(tc.create_table_sql("ours", cases))
    tds_server.execute(tc.create_table_sql("theirs"))
    rows = [[wire(v, t) for v, (_c, t, *_r) in zip(values, cases)] for values in tc.expected_rows(cases=cases)]
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": "[dbo].[ours]", "mode": mode, "rows": rows}])
    assert "error" not in report["steps"][0], report["steps"][0]
    data = tmp_path / "rows.txt"
    tc.char_mode_file(data)
    env = peers.freetds_env(tmp_path, tds_server)
    peers.freebcp(env, "dbo.theirs", "in", data, "-c")
    keep = [i for i, c in enumerate(tc.CASES) if c[1] not in ("money", "smallmoney")]
    theirs = [tuple(r[i] for i in keep) for r in tds_server.rows("theirs")]
    ours = tds_server.rows("ours")
    assert ours == tc.expected_rows(cases=cases)
    assert len(theirs) == 3
    # freebcp's character mode cannot carry dates before 1753: compare the maximum and NULL rows whole,
    # and the minimum row outside those columns.
    assert ours[1:] == theirs[1:]
    early = {i for i, c in enumerate(cases) if c[0] in tc.EARLY}
    assert [v for i, v in enumerate(ours[0]) if i not in early] == [v for i, v in enumerate(theirs[0]) if i not in early]


def payload_rows(packet_size, k):
    """(row count, value length) so that COLMETADATA (15 bytes) + rows (3 + L each) + DONE (13) fill
    exactly k packets of packet_size - 8 payload bytes."""
    target = k * (packet_size - 8) - 28
    for n in range(1, 200):
        if target % n == 0 and 0 <= target // n - 3 <= 8000:
            return n, target // n - 3
    raise AssertionError("no row shape fits")


@pytest.mark.parametrize("packet_size", [512, 4096, 8000, 32767])
@pytest.mark.parametrize("k", [1, 3])
@pytest.mark.parametrize("mode", ["token", "direct"])
def test_payloads_of_whole_packets(tds_server, packet_size, k, mode):
    tds_server.execute("CREATE TABLE dbo.p (b varbinary(8000) NULL)")
    n, length = payload_rows(packet_size, k)
    rows = [[bytes([i % 251]) .hex() * length] for i in range(n)]
    report = drive(conn_string(tds_server, extra=f"packet size={packet_size}"),
                   [{"op": "bulk", "table": "dbo.p", "mode": mode, "rows": rows, "batch": 7}])
    assert report["connect"]["packet_size"] == packet_size
    step = report["steps"][0]
    assert "error" not in step, step
    stats = step["stats"]
    assert stats["packet_payload_bytes"] == k * (packet_size - 8)
    assert stats["packet_count"] == k
    assert stats["final_packet_payload_bytes"] == packet_size - 8
    assert tds_server.bulk_loads[-1].packets == k
    assert tds_server.rows("p") == [(bytes([i % 251]) * length,) for i in range(n)]


@pytest.mark.parametrize("packet_size, k", [(4096, 40), (32767, 3)])
def test_direct_packets_of_one_batch_over_tls(tds_server_factory, tds_pki, packet_size, k):
    # Many full packets leave in one write; encrypted, they go in runs of several packets each.
    server = tds_server_factory(encryption="required", tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    server.execute("CREATE TABLE dbo.p (b varbinary(8000) NULL)")
    n, length = payload_rows(packet_size, k)
    rows = [[bytes([i % 251]).hex() * length] for i in range(n)]
    report = drive(conn_string(server, extra=f"packet size={packet_size};encrypt=true;trustservercertificate=true"),
                   [{"op": "bulk", "table": "dbo.p", "mode": "direct", "rows": rows, "batch": n}])
    step = report["steps"][0]
    assert "error" not in step, step
    assert step["stats"]["packet_count"] == k
    assert server.bulk_loads[-1].packets == k
    assert server.rows("p") == [(bytes([i % 251]) * length,) for i in range(n)]


@pytest.mark.parametrize("fault, value, category", [
    ("close_bulk_after_packets", 2, "io"),
    ("stall_bulk_reply", 5.0, "io"),
])
def test_bulk_faults(tds_server, fault, value, category):
    tds_server.execute("CREATE TABLE dbo.f (a int NULL, b nvarchar(100) NULL)")
    setattr(tds_server.faults, fault, value)
    rows = [[i, "x" * 90] for i in range(2000)]
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": "dbo.f", "mode": "direct", "rows": rows}],
                   io_timeout_ms=1000, timeout=30)
    err = report["steps"][0].get("error")
    assert err is not None and err["category"] == category, report["steps"][0]


@pytest.mark.parametrize("table, category, text", [
    ("dbo.nothere", "server", None),
    ("dbo.r", "bulk_input", "Expecting 2 columns but 3 were given"),
])
def test_bulk_refusals(tds_server, table, category, text):
    tds_server.execute("CREATE TABLE dbo.r (a int NULL, b int NULL)")
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": table, "mode": "token", "rows": [[1, 2, 3]]}])
    err = report["steps"][0].get("error")
    assert err is not None and err["category"] == category, report["steps"][0]
    if text:
        assert text in err["display"]


@pytest.mark.parametrize("mode", ["token", "inplace"])
def test_stores_what_tedious_stores(tds_server, mode):
    """The tedious peer's table of every type: our stored rows equal the rows tedious stores."""
    import sys
    peers_dir = str(pathlib.Path(__file__).resolve().parents[2] / "tds_peers")
    if peers_dir not in sys.path:
        sys.path.insert(0, peers_dir)
    tt = pytest.importorskip("test_tedious_types")
    keep = [i for i, c in enumerate(tt.COLUMNS) if c[1] not in ("money", "smallmoney")]  # no money in the codec
    tds_server.execute(tt.create_sql("theirs"))
    cols = [{"name": c, "type": t, "options": {**o, "nullable": True}} for c, _s, t, o, _v in tt.COLUMNS]
    res = tt.tedious(tds_server, [{"bulk": {"table": "dbo.theirs", "options": {"keepNulls": True},
                                            "columns": cols, "rows": tt.json_rows()}}])
    assert res["connected"] and res["steps"][0]["error"] is None, res
    ours_cols = [tt.COLUMNS[i] for i in keep]
    tds_server.execute("CREATE TABLE dbo.ours (" + ", ".join(f"[{c}] {t} NULL" for c, t, *_ in ours_cols) + ")")
    rows = [[wire(row[i], tt.COLUMNS[i][1]) for i in keep] for row in tds_server.rows("theirs")]
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": "dbo.ours", "mode": mode, "rows": rows}])
    assert "error" not in report["steps"][0], report["steps"][0]
    theirs = [tuple(r[i] for i in keep) for r in tds_server.rows("theirs")]
    assert tds_server.rows("ours") == theirs
    assert theirs == [tuple(r[i] for i in keep) for r in tt.expected()]


def test_insert_bulk_quotes_column_names_and_leaves_out_server_generated_columns(tds_server):
    """Column names are bracket-quoted with ']' doubled; identity and computed columns are not sent."""
    names = ["a]b", "it's", "x;y", "--c", "sp ace", "co,mma", "😀"]
    cols = ", ".join(f"[{n.replace(']', ']]')}] int NULL" for n in names)
    tds_server.execute(f"CREATE TABLE dbo.q (id int IDENTITY(1,1) NOT NULL, {cols}, calc AS ([sp ace] + 1))")
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": "dbo.q", "mode": "token",
                                              "rows": [list(range(1, 8)), list(range(11, 18))]}])
    assert "error" not in report["steps"][0], report["steps"][0]
    quoted = ", ".join("[" + n.replace("]", "]]") + "] int" for n in names)
    assert tds_server.bulk_loads[-1].statement == f"INSERT BULK dbo.q ({quoted})"
    assert tds_server.rows("q") == [(1, *range(1, 8), 6), (2, *range(11, 18), 16)]
