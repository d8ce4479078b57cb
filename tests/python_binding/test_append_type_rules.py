"""The README's table of `append_existing` type rules holds against the TDS test server: every Delta
column type loads into each target column type the table lists for it and is refused (naming the
column, nothing loaded) by every other target type tried. The table is read from README.md itself,
so the text and the behaviour cannot drift apart. Also: temporal values are truncated to the
column's scale, not rounded."""
import datetime
import decimal
import json
import re

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quorvel
from qv_testing import SOURCE_DIR
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, start_server

# One one-column Delta table per Delta type: (Delta type, Arrow type, values).
SOURCES = {
    "boolean": (pa.bool_(), [True, None]),
    "byte": (pa.int8(), [5, None]),
    "short": (pa.int16(), [300, None]),
    "integer": (pa.int32(), [70000, None]),
    "long": (pa.int64(), [2**40, None]),
    "float": (pa.float32(), [1.5, None]),
    "double": (pa.float64(), [2.25, None]),
    "decimal(8,2)": (pa.decimal128(8, 2), [decimal.Decimal("123.45"), None]),
    "string": (pa.string(), ["ab", None]),
    "binary": (pa.binary(), [b"ab", None]),
    "date": (pa.date32(), [datetime.date(2024, 1, 2), None]),
    "timestamp_ntz": (pa.timestamp("us"), [datetime.datetime(2024, 1, 2, 3, 4, 5, 678901), None]),
    "timestamp": (pa.timestamp("us", tz="UTC"),
                  [datetime.datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=datetime.timezone.utc), None]),
}

# The target column types tried for every source: each SQL Server type family, some in two forms.
TARGETS = ["bit", "tinyint", "smallint", "int", "bigint", "real", "float", "decimal(8,2)", "numeric(8,2)",
           "decimal(10,2)", "decimal(8,3)", "money", "nvarchar(20)", "nvarchar(max)", "varchar(20)", "nchar(20)",
           "varbinary(20)", "varbinary(max)", "binary(4)", "date", "datetime2(3)", "datetime2(7)", "datetime",
           "smalldatetime", "time(3)", "datetimeoffset(3)", "uniqueidentifier"]

# How the README's general forms are tried here.
FORMS = {"nvarchar(n)": ["nvarchar(20)"], "varbinary(n)": ["varbinary(20)"], "datetime2(n)": ["datetime2(3)", "datetime2(7)"],
         "datetimeoffset(n)": ["datetimeoffset(3)"], "decimal(p,s)": ["decimal(8,2)"], "numeric(p,s)": ["numeric(8,2)"]}


def readme_rules():
    """{(Delta type, timezone policy or None): set of accepted targets} from the README's table."""
    text = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    start = text.index("| Delta column type |")
    rules = {}
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        source_cell, target_cell = [c.strip() for c in line.strip("|").split("|")[:2]]
        policy = re.search(r'"timezone_policy": "(\w+)"', source_cell)
        sources = [t for t in re.findall(r"`([^`]+)`", source_cell) if not t.startswith('"')]
        targets = set()
        for form in re.findall(r"`([^`]+)`", target_cell):
            targets.update(FORMS.get(form, [form]))
        for s in sources:
            rules[(s.replace("decimal(p,s)", "decimal(8,2)"), policy.group(1) if policy else None)] = targets
    return rules


RULES = readme_rules()
CASES = [(source, policy, target) for (source, policy) in RULES for target in TARGETS]


def test_readme_table_covers_every_delta_type():
    assert {s for s, _ in RULES} == set(SOURCES)
    assert all(RULES[k] <= set(TARGETS) for k in RULES), RULES


def write_delta(root, delta_type, arrow_type, values):
    (root / "_delta_log").mkdir(parents=True)
    pq.write_table(pa.table({"v": pa.array(values, arrow_type)}), root / "part-0.parquet")
    schema = {"type": "struct", "fields": [{"name": "v", "type": delta_type, "nullable": True, "metadata": {}}]}
    protocol = {"minReaderVersion": 1, "minWriterVersion": 2}
    if delta_type == "timestamp_ntz":
        protocol = {"minReaderVersion": 3, "minWriterVersion": 7, "readerFeatures": ["timestampNtz"],
                    "writerFeatures": ["timestampNtz"]}
    actions = [{"protocol": protocol},
               {"metaData": {"id": "t", "format": {"provider": "parquet", "options": {}},
                             "schemaString": json.dumps(schema), "partitionColumns": [], "configuration": {},
                             "createdTime": 0}},
               {"add": {"path": "part-0.parquet", "partitionValues": {}, "size": (root / "part-0.parquet").stat().st_size,
                        "modificationTime": 0, "dataChange": True, "stats": json.dumps({"numRecords": len(values)})}}]
    (root / "_delta_log" / f"{0:020d}.json").write_text("".join(json.dumps(a) + "\n" for a in actions))
    return root


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    base = tmp_path_factory.mktemp("types")
    return {name: write_delta(base / str(i), name, *spec) for i, (name, spec) in enumerate(SOURCES.items())}


@pytest.fixture(scope="module")
def server():
    srv = start_server(logins={LOGIN_USER: LOGIN_PASSWORD})
    yield srv
    srv.stop()


def session_for(server, policy=None):
    conn = f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    return quorvel.Session(default_mssql_connection_string=conn,
                           schema_options={"timezone_policy": policy} if policy else None)


@pytest.fixture(scope="module")
def registered(server, tables):
    """One registered source per (Delta type, policy), made when first asked for."""
    made = {}

    def get(source, policy):
        if (source, policy) not in made:
            made[(source, policy)] = session_for(server, policy).delta_lake(str(tables[source]), name="src")
        return made[(source, policy)]
    return get


@pytest.mark.parametrize("source, policy, target", CASES, ids=[f"{s}-{p}-{t}" for s, p, t in CASES])
def test_append_existing_accepts_exactly_the_listed_targets(server, registered, source, policy, target):
    name = re.sub(r"\W", "_", f"t_{source}_{policy}_{target}")
    server.execute(f"CREATE TABLE dbo.{name} (v {target} NULL)")
    table = registered(source, policy)
    if target in RULES[(source, policy)]:
        report = table.write_to_mssql(schema="dbo", table=name, load_mode="append_existing")
        assert report["output_row_count"] == {"kind": "exact", "value": 2}
        assert len(server.rows(name)) == 2
    else:
        with pytest.raises(quorvel.QuorvelError) as info:
            table.write_to_mssql(schema="dbo", table=name, load_mode="append_existing")
        assert info.value.phase == "initialize_writer", info.value.message
        assert "schema_mismatch in column `v`" in str(info.value.__cause__), info.value.__cause__
        assert server.rows(name) == []


SECONDS = (3 * 60 + 4) * 60 + 5  # 03:04:05 after midnight


# The stored time of day in the server's 100 ns ticks: .999600 cut to the column's digits.
@pytest.mark.parametrize("target, ticks", [
    ("datetime2(3)", (SECONDS * 10**3 + 999) * 10**4),
    ("datetime2(0)", SECONDS * 10**7),
    ("datetime2(7)", SECONDS * 10**7 + 9996000),
])
def test_fractional_seconds_are_truncated_to_the_scale(server, tmp_path, target, ticks):
    # SQL Server's own conversion would round .999600 up to the next second at scales 0 and 3.
    root = write_delta(tmp_path / "t", "timestamp_ntz", pa.timestamp("us"),
                       [datetime.datetime(2024, 1, 2, 3, 4, 5, 999600)])
    name = re.sub(r"\W", "_", f"trunc_{target}")
    server.execute(f"CREATE TABLE dbo.{name} (v {target} NULL)")
    session_for(server).delta_lake(str(root), name="src").write_to_mssql(schema="dbo", table=name,
                                                                         load_mode="append_existing")
    [(stored,)] = server.rows(name)
    assert (stored.date, stored.time.ticks) == (datetime.date(2024, 1, 2), ticks)
