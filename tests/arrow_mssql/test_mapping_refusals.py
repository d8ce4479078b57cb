"""Values a policy refuses: the batch that holds one is refused whole with one finding naming the
column and the row, and none of its rows reaches the server; the batches before it are stored."""
import pyarrow as pa
import pytest

import mapping_roundtrip as rt
from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401


def invalid_utf8_array(values):
    data = b"".join(values)
    offsets = [0]
    for v in values:
        offsets.append(offsets[-1] + len(v))
    return pa.Array.from_buffers(pa.string(), len(values),
                                 [None, pa.py_buffer(pa.array(offsets, pa.int32()).buffers()[1]), pa.py_buffer(data)])


CASES = [
    # (name, type, good values, bad values (row 1 refused), policies, code, message)
    ("nan", pa.float64(), [1.0, 2.0], [3.0, float("nan"), 4.0], {}, "NonFiniteFloat",
     "non-finite floating point value NaN is not supported"),
    ("inf", pa.float32(), [1.0, 2.0], [3.0, float("-inf"), 4.0], {}, "NonFiniteFloat",
     "non-finite floating point value -inf is not supported"),
    ("u64", pa.uint64(), [0, 1], [5, 2**63, 6], {"uint64": "CheckedBigInt"}, "IntegerOutOfRange",
     "Arrow UInt64 value 9223372036854775808 does not fit planned SQL Server bigint"),
    ("lossy_ts", pa.timestamp("ns"), [100, 200], [300, 150, 400], {"nanosecond": "RejectNon100ns"},
     "LossyConversionRequiresPolicy", "Arrow timestamp nanosecond value 150 is not divisible by 100ns"),
    ("lossy_time", pa.time64("ns"), [100, 200], [300, 99, 400], {"nanosecond": "RejectNon100ns"},
     "LossyConversionRequiresPolicy", "Arrow Time64 nanosecond value 99 is not divisible by 100ns"),
    ("early_date", pa.date32(), [0, 1], [2, -719163, 3], {}, "TimestampOutOfRange",
     "Arrow Date32 day offset -719163 is outside SQL Server date range"),
    ("too_long", pa.string(), ["ab", "abcd"], ["a", "abc\U0001F600", "b"], {"string_length": 4}, "ValueTooLong",
     "string value has 5 UTF-16 code unit(s), exceeding planned nvarchar(4)"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_refused_value_refuses_its_batch(tds_server, tmp_path, case):
    name, typ, good, bad, policies, code, message = case
    first = pa.RecordBatch.from_arrays([pa.array(range(len(good)), pa.int32()), pa.array(good, typ)], names=["id", "v"])
    second = pa.RecordBatch.from_arrays([pa.array(range(10, 10 + len(bad)), pa.int32()), pa.array(bad, typ)],
                                        names=["id", "v"])
    report = rt.load(tds_server, tmp_path, name, [first, second], policies=policies)
    assert report["batches"][0]["accepted_rows"] == len(good)
    refused = report["batches"][1]
    assert refused["phase"] == "value_conversion"
    assert refused["error"]["display"] == "write phase value_conversion failed"
    assert refused["error"]["diagnostics"] == [
        {"code": code, "message": message, "field": {"index": 1, "name": "v"}, "row": 1}]
    assert report["row_count"] == len(good)
    assert rt.query(tds_server, f"SELECT id FROM dbo.{name} ORDER BY id") == [(i,) for i in range(len(good))]


def test_invalid_utf8_is_refused(tds_server, tmp_path):
    first = pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array(["ok"])], names=["id", "v"])
    second = pa.RecordBatch.from_arrays([pa.array([1, 2], pa.int32()), invalid_utf8_array([b"fine", b"bad\xff"])],
                                        names=["id", "v"])
    report = rt.load(tds_server, tmp_path, "utf8", [first, second])
    assert report["batches"][1]["error"]["diagnostics"] == [
        {"code": "ValueTypeMismatch", "message": "string value is not valid UTF-8", "field": {"index": 1, "name": "v"},
         "row": 1}]
    assert rt.query(tds_server, "SELECT id, v FROM dbo.utf8") == [(0, "ok")]


@pytest.mark.parametrize("typ, policies, code, message", [
    (pa.date64(), {"date64": "RejectNonMidnight"}, "ObservedDataRequired",
     "Date64 requires observed values to verify every value is midnight"),
    (pa.timestamp("us", "UTC"), {"timezone": "Reject"}, "ProfileDependentConversion",
     "timezone-aware timestamps require TimezonePolicy::DateTimeOffset or TimezonePolicy::NormalizeUtcDateTime2"),
    (pa.uint64(), {"uint64": "Reject"}, "ProfileDependentConversion",
     "UInt64 requires UInt64Policy::Decimal20_0 or UInt64Policy::CheckedBigInt"),
])
def test_policy_refusals_at_planning(tds_server, tmp_path, typ, policies, code, message):
    b = pa.RecordBatch.from_arrays([pa.array([0], pa.int32()), pa.array([None], typ)], names=["id", "v"])
    report = rt.load(tds_server, tmp_path, "refused", [b], policies=policies)
    assert report["plan"]["error"]["diagnostics"] == [{"code": code, "message": message,
                                                       "field": {"index": 1, "name": "v"}}]
    assert rt.query(tds_server, "SELECT COUNT(*) FROM sys.tables WHERE name = 'refused'") == [(0,)]
