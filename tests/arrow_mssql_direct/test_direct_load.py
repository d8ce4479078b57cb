"""Direct-encoded bulk loads into the test server, read back through pytds: several batches of more
than 8 MiB each (so every batch goes out in more than one range), variable-width columns, both
packet modes."""
import datetime
import decimal
import json
import os
import pathlib
import subprocess

import pytds
import pytest

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
DRIVER = SOURCE_DIR / os.environ.get("QV_BUILD_DIR", "build") / "tests" / "arrow_mssql_direct" / "direct_load"
BATCHES, ROWS = 3, 16000
EPOCH = datetime.datetime(1970, 1, 1)


def expected_row(g):
    name = None if g % 11 == 3 else f"r{g}-" + "\u03b1\u03b2\U0001F600x" * (g % 40) + "y" * 200
    price = None if g % 7 == 0 else decimal.Decimal((g * 12345) % 10**12 - 5 * 10**11).scaleb(-4)
    ts = None if g % 13 == 0 else EPOCH + datetime.timedelta(microseconds=1_700_000_000_000_000 + g * 1_000_001)
    blob = None if g % 17 == 0 else bytes([g % 256]) * (g % 5)
    return (g, name, price, ts, blob)


@pytest.mark.parametrize("mode", ["framed", "raw"])
def test_multi_range_load_is_stored_exactly(tds_server, mode):
    tds_server.execute("CREATE TABLE t (id int NOT NULL, name nvarchar(max) NULL, price decimal(18,4) NULL, "
                       "ts datetime2(7) NULL, blob varbinary(max) NULL)")
    out = subprocess.run([str(DRIVER), str(tds_server.port), mode, str(BATCHES), str(ROWS), "[dbo].[t]"],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["row_counts"] == [BATCHES * ROWS]
    assert report["ranges"] >= 2 * BATCHES  # every batch is over 8 MiB
    assert report["in_place"] == report["ranges"]
    with pytds.connect(tds_server.host, port=tds_server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       database="master", autocommit=True, login_timeout=10, timeout=120) as conn, conn.cursor() as cur:
        cur.execute("SELECT id, name, price, ts, blob FROM t")
        rows = sorted(cur.fetchall(), key=lambda r: r[0])
    assert len(rows) == BATCHES * ROWS
    for g, row in enumerate(rows):
        assert tuple(row) == expected_row(g), g
