"""pytds: typed RPC parameters stored value for value, and the same values read back through the server's rows."""
import datetime
import decimal
import uuid

import pytds

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER
from tds_server.values import DateTime2, DateTimeOffset, Time

D = decimal.Decimal
PLUS14 = datetime.timezone(datetime.timedelta(hours=14))
MINUS0530 = datetime.timezone(-datetime.timedelta(hours=5, minutes=30))

# (column, SQL type, Python parameter, expected stored value, value read back by pytds)
CASES = [
    ("c_bit", "bit", True, True, True),
    ("c_bigint_min", "bigint", -2**63, -2**63, -2**63),
    ("c_bigint_max", "bigint", 2**63 - 1, 2**63 - 1, 2**63 - 1),
    ("c_int", "int", -2**31, -2**31, -2**31),
    ("c_float", "float", 1.7976931348623157e+308, 1.7976931348623157e+308, 1.7976931348623157e+308),
    ("c_dec38", "decimal(38,10)", D("-9999999999999999999999999999.9999999999"),
     D("-9999999999999999999999999999.9999999999"), D("-9999999999999999999999999999.9999999999")),
    ("c_dec_round", "decimal(10,2)", D("1.005"), D("1.01"), D("1.01")),
    ("c_date", "date", datetime.date(1, 1, 1), datetime.date(1, 1, 1), datetime.date(1, 1, 1)),
    ("c_time", "time(6)", datetime.time(23, 59, 59, 999999), Time.of(23, 59, 59, 9_999_990),
     datetime.time(23, 59, 59, 999999)),
    ("c_dt2", "datetime2(7)", datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
     DateTime2(datetime.date(9999, 12, 31), Time.of(23, 59, 59, 9_999_990)),
     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)),
    ("c_dt2_0", "datetime2(0)", datetime.datetime(2024, 1, 1, 0, 0, 0, 600000),
     DateTime2(datetime.date(2024, 1, 1), Time.of(0, 0, 1)), datetime.datetime(2024, 1, 1, 0, 0, 1)),
    ("c_dto_pos", "datetimeoffset(7)", datetime.datetime(2024, 2, 29, 23, 30, tzinfo=PLUS14),
     DateTimeOffset(datetime.date(2024, 2, 29), Time.of(23, 30), 14 * 60),
     datetime.datetime(2024, 2, 29, 23, 30, tzinfo=PLUS14)),
    ("c_dto_neg", "datetimeoffset(3)", datetime.datetime(1999, 12, 31, 0, 0, 0, 1000, tzinfo=MINUS0530),
     DateTimeOffset(datetime.date(1999, 12, 31), Time.of(0, 0, 0, 10_000), -330),
     datetime.datetime(1999, 12, 31, 0, 0, 0, 1000, tzinfo=MINUS0530)),
    ("c_nvarchar", "nvarchar(20)", "𝄞 and 😀", "𝄞 and 😀", "𝄞 and 😀"),
    ("c_empty", "nvarchar(5)", "", "", ""),
    ("c_nvarchar_max", "nvarchar(max)", "Ω" * 6000, "Ω" * 6000, "Ω" * 6000),
    ("c_varchar", "varchar(10)", "café", "café", "café"),
    ("c_varbinary_max", "varbinary(max)", pytds.Binary(bytes(range(256)) * 20), bytes(range(256)) * 20, bytes(range(256)) * 20),
    ("c_guid", "uniqueidentifier", uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
     uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff"), uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff")),
    ("c_null", "int", None, None, None),
]


def test_pytds_typed_parameters_and_results(tds_server):
    tds_server.execute("CREATE TABLE dbo.p (" + ", ".join(f"[{c}] {t} NULL" for c, t, *_ in CASES) + ")")
    with pytds.connect(tds_server.host, port=tds_server.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       autocommit=True, login_timeout=10) as conn, conn.cursor() as cur:
        cur.execute("INSERT INTO dbo.p VALUES (" + ", ".join("%s" for _ in CASES) + ")",
                    tuple(c[2] for c in CASES))
        cur.execute("SELECT * FROM dbo.p")
        back = cur.fetchall()
    stored = tds_server.rows("p")
    assert [(c[0], v) for c, v in zip(CASES, stored[0]) if v != c[3]] == []
    assert [(c[0], v) for c, v in zip(CASES, back[0]) if v != c[4]] == []
