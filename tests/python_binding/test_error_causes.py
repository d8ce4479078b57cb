"""A QuorvelError keeps its message, phase, kind and context, and its __cause__ names what failed and
where: the server's error number, state, line and message, the TDS error, every diagnostic with its
code, column and row. One case per error family, against the TDS test server and real Delta tables."""
import os

import pytest

import quorvel
from qv_testing import DELTA_TABLES
from tds_server.faults import ErrorRule
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401

# A Delta table with a UTC `timestamp` column (`ts_col`, field 4): the most common Delta type.
TIMESTAMP_TABLE = str(DELTA_TABLES / "kernel" / "parsed-stats")


def conn(server, extra=""):
    text = f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    return text + (";" + extra if extra else "")


def cause_of(excinfo):
    error = excinfo.value
    assert isinstance(error, quorvel.QuorvelError)
    assert str(error) == error.message == error.args[0]
    cause = error.__cause__
    assert isinstance(cause, Exception) and not isinstance(cause, quorvel.QuorvelError), cause
    return str(cause)


def test_schema_planning_cause_names_the_policy_and_the_column(tds_server):
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    table = session.delta_lake(TIMESTAMP_TABLE, name="events")
    with pytest.raises(quorvel.QuorvelError) as info:
        table.write_to_mssql(schema="dbo", table="events", load_mode="create_and_load")
    assert info.value.message == "MSSQL schema planning error for output `events`: arrow-varnix returned 1 diagnostic(s)"
    assert (info.value.phase, info.value.kind, info.value.context) == ("mssql_schema_planning", "mssql_schema_planning",
                                                                       None)
    assert cause_of(info) == ("profile_dependent_conversion in column `ts_col` (field 4): timezone-aware timestamps "
                              "require TimezonePolicy::DateTimeOffset or TimezonePolicy::NormalizeUtcDateTime2")
    # the policy the diagnostic names loads the same table
    fixed = quorvel.Session(default_mssql_connection_string=conn(tds_server),
                            schema_options={"timezone_policy": "datetimeoffset"})
    fixed.delta_lake(TIMESTAMP_TABLE, name="events").write_to_mssql(schema="dbo", table="events",
                                                                    load_mode="create_and_load")


def test_target_check_cause_names_each_mismatched_column(tds_server):
    tds_server.execute("CREATE TABLE dbo.t (other bigint NOT NULL, b nvarchar(max) NULL)")
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    source = session.table_from_sql("SELECT 1::BIGINT AS a, 'x' AS b")
    with pytest.raises(quorvel.QuorvelError) as info:
        source.write_to_mssql(schema="dbo", table="t", load_mode="append_existing")
    assert info.value.phase == "initialize_writer"
    lines = cause_of(info).split("\n")
    assert lines[0] == "write phase target_metadata_validation failed"
    assert lines[1].startswith("value conversion failed with ")
    assert "schema_mismatch in column `a` (field 0): bulk target column name other does not match planned MSSQL " \
           "column name a" in lines


def test_value_conversion_cause_names_column_and_row(tds_server):
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server),
                              schema_options={"uint64_policy": "checked_bigint"})
    source = session.table_from_sql("SELECT * FROM (VALUES (1::UBIGINT), (18446744073709551615::UBIGINT)) v(u)")
    with pytest.raises(quorvel.QuorvelError) as info:
        source.write_to_mssql(schema="dbo", table="u", load_mode="create_and_load")
    assert (info.value.phase, info.value.kind) == ("write_batch", "mssql_write_phase")
    lines = cause_of(info).split("\n")
    assert lines[0] == "write phase value_conversion failed", lines
    assert lines[-1].startswith("integer_out_of_range in column `u` (field 0), row 1 of the output (row 1 of batch 0): "), \
        lines


# An existing target's own column forms: a value over its bounded length or a NULL for a NOT NULL
# column is refused naming the target column and the row, and nothing of the load stays.
TARGET_REFUSALS = [
    ("nvarchar(3) NULL", "SELECT * FROM (VALUES ('ab'), ('abcd')) v(s)",
     "in column `s` (field 0), row 1 of the output (row 1 of batch 0): string value has 4 UTF-16 code unit(s), "
     "exceeding planned nvarchar(3)"),
    ("nvarchar(3) NULL", "SELECT * FROM (VALUES ('ab'), ('\U0001F600\U0001F600')) v(s)",
     "in column `s` (field 0), row 1 of the output (row 1 of batch 0): string value has 4 UTF-16 code unit(s), "
     "exceeding planned nvarchar(3)"),
    ("nvarchar(10) NOT NULL", "SELECT * FROM (VALUES ('a'), ('b'), (NULL)) v(s)",
     "in column `s` (field 0), row 2 of the output (row 2 of batch 0): "),
]


@pytest.mark.parametrize("column,sql,where", TARGET_REFUSALS)
def test_target_form_refusal_cause_names_column_and_row(tds_server, column, sql, where):
    tds_server.execute(f"CREATE TABLE dbo.t (s {column})")
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    source = session.table_from_sql(sql)
    with pytest.raises(quorvel.QuorvelError) as info:
        source.write_to_mssql(schema="dbo", table="t", load_mode="append_existing")
    assert (info.value.phase, info.value.kind) == ("write_batch", "mssql_write_phase")
    assert any(where in line for line in cause_of(info).split("\n")), cause_of(info)
    assert tds_server.rows("t") == []


SERVER_ERRORS = [
    # (phase, faults, load mode, expected server line)
    ("connect", {"refuse_login": True}, "create_and_load", "SQL Server error 18456, state 1, class 14, line 1: "
                                                          "Login failed for user \\'sa\\'."),
    ("prepare_target_lifecycle", {"errors": [ErrorRule("sys\\.tables", 50001, "no metadata")]}, "create_and_load",
     "SQL Server error 50001, state 1, class 16, line 1: no metadata"),
    ("initialize_writer", {"errors": [ErrorRule("INSERT BULK", 50002, "no bulk", state=3)]}, "create_and_load",
     "SQL Server error 50002, state 3, class 16, line 1: no bulk"),
    ("finalize", {"bulk_reply_error": ErrorRule("", 4815, "Received an invalid column length from the bcp client "
                                                          "for colid 1.")}, "create_and_load",
     "SQL Server error 4815, state 1, class 16, line 1: Received an invalid column length from the bcp client for "
     "colid 1."),
    ("validation", {"errors": [ErrorRule("COUNT_BIG", 50003, "no count")]}, "create_and_load",
     "SQL Server error 50003, state 1, class 16, line 1: no count"),
    ("swap_target", {"errors": [ErrorRule("sp_getapplock", 51000, "Quorvel replace lock was not acquired")]}, "replace",
     "SQL Server error 51000, state 1, class 16, line 1: Quorvel replace lock was not acquired"),
]


@pytest.mark.parametrize("phase, faults, mode, server_line", SERVER_ERRORS, ids=[c[0] for c in SERVER_ERRORS])
def test_server_error_of_every_phase_reaches_the_cause(tds_server, phase, faults, mode, server_line):
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server),
                              validation_options={"target_validation_mode": "require"})
    source = session.table_from_sql("SELECT * FROM range(5) r(a)")
    for key, value in faults.items():
        setattr(tds_server.faults, key, value)
    with pytest.raises(quorvel.QuorvelError) as info:
        source.write_to_mssql(schema="dbo", table="t", load_mode=mode)
    assert (info.value.phase, info.value.kind) == (phase, "mssql_write_phase")
    assert info.value.context["phase"] == phase
    lines = cause_of(info).split("\n")
    assert lines[-1] == server_line, lines


def test_a_dropped_connection_mid_bulk_names_the_io_error(tds_server):
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    source = session.table_from_sql("SELECT r AS a, repeat('x', 200) AS b FROM range(200000) t(r)")
    tds_server.faults.close_bulk_after_packets = 3
    with pytest.raises(quorvel.QuorvelError) as info:
        source.write_to_mssql(schema="dbo", table="t", load_mode="create_and_load")
    assert info.value.phase == "write_batch"
    lines = cause_of(info).split("\n")
    assert lines[:2] == ["write phase packet_write failed", "varnix operation failed"], lines
    assert lines[2].startswith("An error occured during the attempt of performing I/O: "), lines


def test_cause_text_is_escaped_and_redacted(tds_server):
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
    source = session.table_from_sql("SELECT 1 AS a")
    tds_server.faults.errors = [ErrorRule("sys\\.tables", 50005, "bad\nthing \u00e9 password=hunter2")]
    with pytest.raises(quorvel.QuorvelError) as info:
        source.write_to_mssql(schema="dbo", table="t", load_mode="create_and_load")
    text = cause_of(info)
    assert "hunter2" not in text
    assert text.split("\n")[-1] == ("SQL Server error 50005, state 1, class 16, line 1: bad\\nthing \\u{e9} "
                                    "password=<redacted>")


# Storage options the S3 store refuses, each with a value that must never show: (location, options, the
# environment's AWS_* variables, the refused key as the cause names it, why).
SECRET = "Sekrit-V4lue-9d1f"
REFUSED_STORE_OPTIONS = [
    ("s3://bkt/t", {"allow_http": SECRET}, {}, "allow_http", "is not a flag"),
    ("s3://bkt/t", {"timeout": SECRET + "s"}, {}, "timeout", "is not a duration"),
    ("s3://bkt/t", {"Endpoint": f"ftp://{SECRET}.example"}, {}, "Endpoint", "is not an http:// or https:// URL"),
    ("s3://bkt/t", {"endpoint": f"https://ak:{SECRET}@minio.example", "allow_http": "true"}, {}, "endpoint",
     "carries user information"),
    ("s3://bkt/t", {"endpoint": f"http://{SECRET}.example:9000"}, {}, "endpoint",
     "is a plain http:// URL, and allow_http is not set"),
    ("s3://bkt/t", {"aws_access_key_id": SECRET}, {}, "aws_access_key_id", "is given without `secret_access_key`"),
    # the environment's half of a pair is named by its variable
    ("s3://bkt/t", {}, {"AWS_SECRET_ACCESS_KEY": SECRET}, "AWS_SECRET_ACCESS_KEY", "is given without `access_key_id`"),
    ("s3://bkt/t", {}, {"AWS_CONNECT_TIMEOUT": SECRET}, "AWS_CONNECT_TIMEOUT", "is not a duration"),
    ("s3://bkt/t", {"web_identity_token_file": f"/run/{SECRET}", "role_arn": "arn:aws:iam::1:role/r"}, {},
     "web_identity_token_file", "is refused: credentials from a web identity or container provider are not fetched"),
    ("s3a://bkt/t", {"container_credentials_full_uri": f"http://169.254.170.2/{SECRET}"}, {},
     "container_credentials_full_uri", "is refused"),
]


@pytest.mark.parametrize("location, options, environment, key, why", REFUSED_STORE_OPTIONS,
                         ids=[f"{c[3]} {c[4].split(':')[0]}" for c in REFUSED_STORE_OPTIONS])
def test_a_refused_storage_option_is_named_by_its_key_never_its_value(monkeypatch, location, options, environment,
                                                                      key, why):
    for name in [n for n in os.environ if n.startswith("AWS_")]:
        monkeypatch.delenv(name)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(quorvel.QuorvelError) as info:
        quorvel.Session().delta_lake(location, storage_options=options, name="src")
    assert (info.value.phase, info.value.kind, info.value.message, info.value.context) == (
        "delta_source", "delta_source_engine", "Delta source engine error: object store engine could not be constructed",
        None)
    cause = cause_of(info)
    assert cause.startswith(f"S3 storage option `{key}` {why}"), cause
    assert SECRET not in cause and SECRET not in repr(info.value), cause


@pytest.mark.parametrize("location", ["gs://bkt/dir/t", f"az://{SECRET}@container/t",
                                      "abfss://c@acct.dfs.core.windows.net/t"])
def test_another_object_store_is_named_by_its_scheme(location):
    with pytest.raises(quorvel.QuorvelError) as info:
        quorvel.Session().delta_lake(location, name="src")
    assert (info.value.kind, info.value.message) == (
        "delta_source_engine", "Delta source engine error: object store engine could not be constructed")
    scheme = location.split(":")[0]
    assert cause_of(info) == (f"no object store for scheme `{scheme}`: Delta tables are read from local paths and "
                              "file, s3, s3a and https (Amazon S3 or R2 host) URLs")


def test_errors_without_a_cause_have_none():
    with pytest.raises(quorvel.QuorvelError) as info:
        quorvel.Session(target_partitions=0)
    assert info.value.__cause__ is None


def one_file_delta_table(root, words, w_nullable=True):
    """A Delta table of one data file: `k` (long, 0, 1, ...) and `w` (string, the words)."""
    import json

    import pyarrow as pa
    import pyarrow.parquet as pq

    (root / "_delta_log").mkdir(parents=True)
    pq.write_table(pa.table({"k": pa.array(range(len(words)), pa.int64()), "w": pa.array(words, pa.string())}),
                   root / "part-0.parquet")
    schema = {"type": "struct", "fields": [{"name": "k", "type": "long", "nullable": True, "metadata": {}},
                                           {"name": "w", "type": "string", "nullable": w_nullable, "metadata": {}}]}
    (root / "_delta_log" / f"{0:020d}.json").write_text("\n".join(json.dumps(a) for a in [
        {"protocol": {"minReaderVersion": 1, "minWriterVersion": 2}},
        {"metaData": {"id": "w", "format": {"provider": "parquet", "options": {}}, "schemaString": json.dumps(schema),
                      "partitionColumns": [], "configuration": {}, "createdTime": 0}},
        {"add": {"path": "part-0.parquet", "partitionValues": {}, "size": (root / "part-0.parquet").stat().st_size,
                 "modificationTime": 0, "dataChange": True, "stats": json.dumps({"numRecords": len(words)})}}]) + "\n")
    return str(root)


def assert_refused_in_column_w(info, bad, code, text):
    """The write failed on the value of column `w` (field 1) in output row `bad`: the finding, the
    message and the last cause line name its code, column, batch and rows."""
    context = info.value.context
    # The batches before the failing one went out whole: they tell its batch and its first row.
    batch, first = context["write_stats"]["batches_written"], context["write_stats"]["rows_written"]
    assert batch > 0 and first <= bad
    assert context["diagnostics"] == [{
        "code": code, "severity": "error", "field": {"index": 1, "name": "w"}, "message": text,
        "row": bad - first, "batch": batch, "output_row": bad}]
    assert info.value.message == (
        "MSSQL write error for output `t` during write batch: write phase value_conversion failed "
        f"({code} in column `w`, row {bad} of the output, batch {batch})")
    assert cause_of(info).split("\n")[-1] == (
        f"{code} in column `w` (field 1), row {bad} of the output (row {bad - first} of batch {batch}): {text}")


def test_a_refused_value_in_a_later_batch_is_named_by_its_row_in_the_output(tds_server, tmp_path):
    # One data file of 3,000 rows read in small batches; the one value too long is the 2,501st row.
    bad = 2500
    words = ["ab"] * 3000
    words[bad] = "abcdef"
    root = one_file_delta_table(tmp_path / "words", words)
    tds_server.execute("CREATE TABLE dbo.t (k bigint NULL, w nvarchar(3) NULL)")
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server), target_partitions=1,
                              output_batch_size=256)
    table = session.delta_lake(root, name="words")
    with pytest.raises(quorvel.QuorvelError) as info:
        table.write_to_mssql(schema="dbo", table="t", load_mode="append_existing")
    assert_refused_in_column_w(info, bad, "value_too_long",
                               "string value has 6 UTF-16 code unit(s), exceeding planned nvarchar(3)")
    assert tds_server.rows("t") == []


# A NULL in a column the Delta schema declares not nullable is refused as a refused value is, naming
# its row, whatever the target column allows (a nullable one would take it) and whichever load mode.
NULL_TARGETS = {"create_and_load": None, "append_existing": "CREATE TABLE dbo.t (k bigint NULL, w nvarchar(max) NULL)",
                "replace": "CREATE TABLE dbo.t (k bigint NULL, w nvarchar(max) NOT NULL)"}


@pytest.mark.parametrize("load_mode", sorted(NULL_TARGETS))
def test_a_null_the_delta_schema_rules_out_is_named_by_its_row_in_the_output(tds_server, tmp_path, load_mode):
    bad = 2700
    words = ["ab"] * 3000
    words[bad] = None
    root = one_file_delta_table(tmp_path / "words", words, w_nullable=False)
    if NULL_TARGETS[load_mode]:
        tds_server.execute(NULL_TARGETS[load_mode])
    session = quorvel.Session(default_mssql_connection_string=conn(tds_server), target_partitions=1,
                              output_batch_size=256)
    with pytest.raises(quorvel.QuorvelError) as info:
        session.delta_lake(root, name="words").write_to_mssql(schema="dbo", table="t", load_mode=load_mode)
    assert (info.value.phase, info.value.kind) == ("write_batch", "mssql_write_phase")
    assert_refused_in_column_w(info, bad, "null_in_non_nullable_column",
                               "null value in a field the output schema declares not nullable")
    # nothing of the load stays: the table made for it is gone, a table there before is as it was
    if NULL_TARGETS[load_mode]:
        assert tds_server.rows("t") == []
    else:
        assert tds_server.table("t") is None
