"""The module's Python surface: members, classes, signatures, option parsing, reprs, borrows."""
import inspect
import os
import pathlib
import threading

import pytest

import quorvel

SHARED = pathlib.Path(os.environ.get("QV_SHARED_DIR", pathlib.Path(__file__).resolve().parents[3] / "shared"))
DV_TABLE = str(SHARED / "delta-tables/spark/partitioned-table-with-dv-large")


def test_members_and_version():
    assert quorvel.__all__ == ["QuorvelError", "init_logging", "MssqlOutputSpec", "Session", "PendingDeltaSource",
                               "Table", "__version__"]
    assert quorvel.__version__ == "0.1.5"
    assert issubclass(quorvel.QuorvelError, Exception)
    assert quorvel.QuorvelError.__module__ == "quorvel"
    assert not hasattr(quorvel.QuorvelError("x"), "phase")


@pytest.mark.parametrize("cls", ["Session", "Table", "PendingDeltaSource", "MssqlOutputSpec"])
def test_classes_are_final_and_only_session_is_constructible(cls):
    klass = getattr(quorvel, cls)
    assert klass.__module__ == "quorvel"
    with pytest.raises(TypeError):
        type("Sub", (klass,), {})
    if cls != "Session":
        with pytest.raises(TypeError):
            klass()


def test_signatures_and_docs():
    params = inspect.signature(quorvel.Session).parameters
    assert list(params) == ["default_mssql_connection_string", "target_partitions", "output_batch_size",
                            "provider_scan_options", "validation_options", "schema_options"]
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in params.values())
    assert str(inspect.signature(quorvel.Table.to_mssql)) == \
        "(self, /, *, schema, table, load_mode, name=None, connection_string=None)"
    assert str(inspect.signature(quorvel.Session.delta_lake)) == \
        "(self, /, source_uri, *, version=None, storage_options=None, name=None)"
    assert quorvel.Table.__doc__.startswith("Lazy Quorvel table.\n\nA `Table` can be aliased")
    assert quorvel.Table.__text_signature__ is None
    assert quorvel.Session.__doc__.startswith("Quorvel workflow session.\n\n")
    assert quorvel.PendingDeltaSource.alias.__doc__ == \
        "Registers this pending Delta source under `name` and returns a `Table`."


def error_of(call):
    with pytest.raises(quorvel.QuorvelError) as info:
        call()
    e = info.value
    assert str(e) == e.message == e.args[0]
    return e.phase, e.kind, e.message


BIG = 2 ** 64


@pytest.mark.parametrize("kwargs, expected", [
    ({"target_partitions": True}, ("config", "invalid_option_value", "`target_partitions` must be a non-negative integer")),
    ({"target_partitions": -1}, ("config", "invalid_option_value", "`target_partitions` must be a non-negative integer")),
    ({"output_batch_size": BIG}, ("config", "invalid_option_value", "`output_batch_size` must be a non-negative integer")),
    ({"target_partitions": 0}, ("config", "batch_pipeline",
                                "batch pipeline configuration error for option `target_partitions`: must be greater than zero")),
    ({"target_partitions": 0, "schema_options": {"x": 1}}, ("config", "unknown_option", "unknown schema option `x`")),
    ({"default_mssql_connection_string": "   "}, ("mssql_target_config", "mssql_target_config",
        "MSSQL target configuration error for option `connection.connection_string`: connection string must not be empty")),
    ({"provider_scan_options": {"nope": "a"}}, ("config", "invalid_option_value", "`nope` must be a non-negative integer")),
    ({"provider_scan_options": {"nope": 5}}, ("config", "unknown_option", "unknown provider scan option `nope`")),
    ({"provider_scan_options": {"reader_backend": 1}}, ("config", "unknown_option", "unknown provider scan option `reader_backend`")),
    ({"provider_scan_options": {"max_concurrent_file_reads_per_scan": 0}}, ("config", "config",
        "configuration error: max_concurrent_file_reads_per_scan must be greater than zero")),
    ({"validation_options": {"x": 1, 5: 1}}, ("config", "invalid_option_name", "option names must be strings")),
    ({"validation_options": {"require_successful_planning": 1}}, ("config", "invalid_option_value",
        "`require_successful_planning` must be a bool")),
    ({"validation_options": {"target_validation_mode": "Require"}}, ("config", "invalid_option_value",
        "invalid `target_validation_mode` value `Require`")),
    ({"schema_options": {"string_policy": {"nvarchar": 0}}}, ("config", "invalid_option_value",
        "`string_policy` bounded length must be at least 1")),
    ({"schema_options": {"string_policy": {"varbinary": 10}}}, ("config", "invalid_option_value", "invalid `string_policy` variant")),
    ({"schema_options": {"string_policy": {}}}, ("config", "invalid_option_value", "`string_policy` must contain exactly one policy entry")),
    ({"schema_options": {"string_policy": {"nvarchar": 1, "x": 2}}}, ("config", "invalid_option_value",
        "`string_policy` must contain exactly one policy entry")),
    ({"schema_options": {"string_policy": 5}}, ("config", "invalid_option_value", "`string_policy` must be a string")),
    ({"schema_options": {"timezone_policy": "DateTimeOffset"}}, ("config", "invalid_option_value",
        "invalid `timezone_policy` value `DateTimeOffset`")),
])
def test_session_option_errors(kwargs, expected):
    assert error_of(lambda: quorvel.Session(**kwargs)) == expected


def test_session_option_notes_and_type_errors():
    with pytest.raises(quorvel.QuorvelError) as info:
        quorvel.Session(target_partitions=-1)
    assert info.value.__notes__ == ["while processing 'target_partitions'"]
    with pytest.raises(TypeError) as info:
        quorvel.Session(provider_scan_options=[])
    assert info.value.__notes__ == ["while processing 'provider_scan_options'"]
    with pytest.raises(TypeError):
        quorvel.Session(1)
    with pytest.raises(TypeError):
        quorvel.Session(nope=1)


def test_accepted_options():
    quorvel.Session(default_mssql_connection_string=" x ", target_partitions=2, output_batch_size=1024,
                    provider_scan_options={"native_async_prefetch_file_count_per_partition": 0},
                    validation_options={"require_successful_planning": False, "target_validation_mode": "require"},
                    schema_options={"string_policy": {"nvarchar": 4000}, "binary_policy": "observed_varbinary",
                                    "date64_policy": "timestamp_datetime2"})


@pytest.fixture
def session():
    return quorvel.Session(default_mssql_connection_string="server=tcp:127.0.0.1,1;user id=sa;password=Secret-1")


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.delta_lake(""), ("source_config", "invalid_source_uri", "`source_uri` must not be empty")),
    (lambda s: s.delta_lake("x", version=True), ("source_config", "invalid_version", "`version` must be a non-negative integer")),
    (lambda s: s.delta_lake("x", version=-1), ("source_config", "invalid_version", "`version` must be a non-negative integer")),
    (lambda s: s.delta_lake("x", storage_options={1: "a"}), ("source_config", "invalid_storage_options",
                                                             "`storage_options` keys must be strings")),
    (lambda s: s.delta_lake("x", storage_options={"a": 1}), ("source_config", "invalid_storage_options",
                                                             "`storage_options` values must be strings")),
    (lambda s: s.delta_lake(DV_TABLE, name="t").to_mssql(schema="a.b", table="c.d", load_mode="replace"),
     ("config", "dotted_target_name", "`schema` must be passed separately and must not contain `.`")),
    (lambda s: s.delta_lake(DV_TABLE, name="t").to_mssql(schema="   ", table="x", load_mode="replace"),
     ("mssql_target_config", "mssql_target_config",
      "MSSQL target configuration error for option `target.schema`: schema must not be empty")),
    (lambda s: s.delta_lake(DV_TABLE, name="t").to_mssql(schema="dbo", table="x", load_mode="Replace"),
     ("config", "invalid_load_mode", "invalid `load_mode` value `Replace`")),
    (lambda s: s.delta_lake(DV_TABLE, name="t").to_mssql(schema="dbo", table="x", load_mode="replace",
                                                         connection_string=""),
     ("mssql_target_config", "mssql_target_config",
      "MSSQL target configuration error for option `connection.connection_string`: connection string must not be empty")),
    (lambda s: s.delta_lake(DV_TABLE, name="t").alias("other"), ("sql_table", "sql_table", None)),
    (lambda s: s.write_all([], options={"mode": "auto"}), ("config", "unknown_option", "unknown write_all option `mode`")),
    (lambda s: s.write_all([], options={"cache_mode": 1}), ("config", "invalid_option_value", "`cache_mode` must be a string")),
    (lambda s: s.write_all([], options={"cache_mode": "Auto"}), ("config", "invalid_option_value", "invalid `cache_mode` value")),
    (lambda s: s.write_all([], options={}, dry_run=True), ("config", "invalid_option_value",
                                                           "`options` is only supported for execute `write_all` calls")),
])
def test_method_errors(session, call, expected):
    phase, kind, message = error_of(lambda: call(session))
    assert (phase, kind) == expected[:2]
    if expected[2] is not None:
        assert message == expected[2]


def test_write_all_argument_checks(session):
    other = quorvel.Session()
    spec = session.delta_lake(DV_TABLE, name="t").to_mssql(schema="dbo", table="x", load_mode="replace")
    foreign = other.delta_lake(DV_TABLE, name="t").to_mssql(schema="dbo", table="x", load_mode="replace")
    assert error_of(lambda: session.write_all([spec, foreign], options={"bad": 1}, dry_run=True))[1] == \
        "output_session_mismatch"
    with pytest.raises(TypeError) as info:
        session.write_all("abc")
    assert info.value.__notes__ == ["while processing 'outputs'"]
    with pytest.raises(TypeError):
        session.write_all([1])
    t = session.delta_lake(DV_TABLE, name="u")
    with pytest.raises(TypeError):
        t.write_to_mssql(schema="dbo")
    with pytest.raises(TypeError):
        t.write_to_mssql(schema="dbo", table="x", load_mode="replace", dry_run=1)


def test_reprs(session):
    assert repr(session) == "quorvel.Session(sources=[], derived_tables=[])"
    pending = session.delta_lake("s3://key:secret@bucket/path/t?sig=abc#frag", version=7)
    assert repr(pending) == 'quorvel.PendingDeltaSource(source_uri="s3://bucket/path/t", snapshot_version=7)'
    assert repr(session.delta_lake("/x")) == 'quorvel.PendingDeltaSource(source_uri="/x", snapshot_version=None)'
    source = session.delta_lake(DV_TABLE, name="events")
    assert repr(source) == (f'quorvel.Table(id=0, kind="delta_source", name="events", '
                            f'source_uri="file://{DV_TABLE}/", snapshot_version=4)')
    derived = session.table_from_sql("SELECT id FROM events")
    assert repr(derived) == 'quorvel.Table(id=1, kind="derived_sql", name="table_1")'
    aliased = derived.alias("evens")
    assert repr(aliased) == 'quorvel.Table(id=1, kind="derived_sql", name="evens")'
    assert repr(session) == 'quorvel.Session(sources=["events"], derived_tables=["evens"])'
    spec = aliased.to_mssql(schema=" dbo ", table='t"1', load_mode="append_existing")
    assert repr(spec) == ('quorvel.MssqlOutputSpec(name="t\\"1", source_table="evens", schema=" dbo ", '
                          'table="t\\"1", load_mode="append_existing")')
    named = aliased.to_mssql(schema="dbo", table="t", load_mode="replace", name="out")
    assert repr(named).startswith('quorvel.MssqlOutputSpec(name="out", ')
    # A pending source can be aliased more than once; a taken name is refused.
    again = quorvel.Session()
    p = again.delta_lake(DV_TABLE)
    p.alias("a")
    p.alias("b")
    assert error_of(lambda: p.alias("A"))[1] == "duplicate_source_name"


def test_missing_connection_is_reported_when_planned():
    s = quorvel.Session()
    spec = s.delta_lake(DV_TABLE, name="t").to_mssql(schema="dbo", table="x", load_mode="replace")
    assert error_of(lambda: s.write_all([spec], dry_run=True))[1] == "missing_mssql_connection"


def test_borrows_while_execute_runs(session):
    # The logging bridge runs a handler on a runtime thread while write_all holds its shared borrow
    # with the interpreter lock released: an exclusive call is refused at once with the panic
    # exception, a shared one (another write_all) gets past the borrow.
    import logging

    quorvel.init_logging("quorvel=debug")
    t = session.delta_lake(DV_TABLE, name="t")
    spec = t.to_mssql(schema="dbo", table="x", load_mode="replace",
                      connection_string="server=tcp:127.0.0.1,1;user id=sa;password=x;connect timeout=2")
    seen = {}

    class Probe(logging.Handler):
        def emit(self, record):
            if record.getMessage() != "output.started" or seen:
                return
            try:
                session.table_from_sql("SELECT 1 AS x")
            except BaseException as e:  # noqa: B036 - the panic exception is no Exception
                seen["exclusive"] = e
            try:
                session.write_all([spec])
            except BaseException as e:  # noqa: B036
                seen["shared"] = e

    probe = Probe()
    logger = logging.getLogger("quorvel")
    logger.addHandler(probe)
    logger.setLevel(logging.INFO)
    try:
        report = session.write_all([spec])
    finally:
        logger.removeHandler(probe)
    assert report["all_succeeded"] is False
    assert not isinstance(seen["exclusive"], Exception)
    assert str(seen["exclusive"]) == "Already borrowed: PyBorrowMutError"
    # Past the borrow, the runtime guard refuses a blocking call from a runtime thread.
    assert isinstance(seen["shared"], quorvel.QuorvelError) and seen["shared"].kind == "config"
