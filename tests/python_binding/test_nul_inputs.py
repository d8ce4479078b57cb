"""Texts holding U+0000 never reach the core, where C strings would cut them and act on what comes
before (a location naming another table, a shorter SQL text, another host). Each is refused with the
error its argument gets for an invalid value."""
import pytest

import quorvel
from qv_testing import DELTA_TABLES

DV_TABLE = str(DELTA_TABLES / "delta-rs/table-with-dv-small")
CONNECTION = "server=tcp:127.0.0.1,1;user id=sa;password=x"
TARGET = "MSSQL target configuration error for option `connection.connection_string`: "
BAD_URI = ("source_config", "invalid_source_uri",
           "invalid Delta source URI: table location could not be parsed or normalized")


def spec_of(session, **target):
    table = session.delta_lake(DV_TABLE, name="t")
    return table.to_mssql(**{"schema": "dbo", "table": "x", "load_mode": "create_and_load", **target})


CASES = {
    "source_uri, registered": (lambda s: s.delta_lake(DV_TABLE + "\0_does_not_exist", name="t"), BAD_URI),
    "source_uri, pending": (lambda s: s.delta_lake(DV_TABLE + "\0_does_not_exist"), BAD_URI),
    "storage option key": (lambda s: s.delta_lake(DV_TABLE, storage_options={"region\0": "x"}),
                           ("source_config", "invalid_storage_options", "`storage_options` keys must be strings")),
    "storage option value": (lambda s: s.delta_lake(DV_TABLE, storage_options={"region": "eu\0x"}),
                             ("source_config", "invalid_storage_options", "`storage_options` values must be strings")),
    "source name": (lambda s: s.delta_lake(DV_TABLE, name="t\0x"),
                    ("source_config", "invalid_source_name", None)),
    "pending alias": (lambda s: s.delta_lake(DV_TABLE).alias("t\0"), ("source_config", "invalid_source_name", None)),
    "derived alias": (lambda s: s.table_from_sql("SELECT 1 AS x").alias("\0"),
                      ("source_config", "invalid_source_name", None)),
    "sql": (lambda s: s.table_from_sql("SELECT 1 AS x\0garbage"),
            ("sql_table", "sql_table", "SQL table error during SQL planning: SQL text must not contain U+0000")),
    "default connection string": (
        lambda s: quorvel.Session(default_mssql_connection_string="server=tcp:127.0.0.1\0evil,1;password=x"),
        ("mssql_target_config", "mssql_target_config", TARGET + "connection string must not contain U+0000")),
    "output connection string": (
        lambda s: spec_of(s, connection_string="server=tcp:127.0.0.1\0evil,1;password=x"),
        ("mssql_target_config", "mssql_target_config", TARGET + "connection string must not contain U+0000")),
    "logging filter": (lambda s: quorvel.init_logging("quorvel\0=trace"), ("config", "invalid_logging_filter", None)),
    "schema option name": (lambda s: quorvel.Session(schema_options={"timezone_policy\0": "reject"}),
                           ("config", "unknown_option", "unknown schema option `timezone_policy\0`")),
    "validation option name": (lambda s: quorvel.Session(validation_options={"target_validation_mode\0": "require"}),
                               ("config", "unknown_option", "unknown validation option `target_validation_mode\0`")),
    "scan option name": (lambda s: quorvel.Session(provider_scan_options={"output_buffer_capacity_per_partition\0": 1}),
                         ("config", "unknown_option",
                          "unknown provider scan option `output_buffer_capacity_per_partition\0`")),
    "write_all option name": (lambda s: s.write_all([], options={"cache_mode\0": "auto"}),
                              ("config", "unknown_option", "unknown write_all option `cache_mode\0`")),
    "option value": (lambda s: quorvel.Session(schema_options={"timezone_policy": "reject\0"}),
                     ("config", "invalid_option_value", "invalid `timezone_policy` value `reject\0`")),
    "load mode": (lambda s: spec_of(s, load_mode="replace\0"),
                  ("config", "invalid_load_mode", "invalid `load_mode` value `replace\0`")),
    "target table": (lambda s: s.write_all([spec_of(s, table="x\0y")], dry_run=True),
                     ("mssql_ddl_planning", "mssql_ddl_target_identifier", None)),
    "target schema": (lambda s: s.write_all([spec_of(s, schema="dbo\0x")], dry_run=True),
                      ("mssql_ddl_planning", "mssql_ddl_target_identifier", None)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_nul_is_refused(case):
    call, (phase, kind, message) = CASES[case]
    session = quorvel.Session(default_mssql_connection_string=CONNECTION)
    with pytest.raises(quorvel.QuorvelError) as info:
        call(session)
    assert (info.value.phase, info.value.kind) == (phase, kind)
    if message is not None:
        assert info.value.message == message
    # Nothing was registered by the refused call.
    assert repr(session).endswith("derived_tables=[])") and "\\0" not in repr(session)


def test_output_name_is_carried_whole():
    # The output name never reaches a C string: it is kept whole and shown escaped.
    session = quorvel.Session(default_mssql_connection_string=CONNECTION)
    spec = spec_of(session, name="out\0put")
    assert repr(spec).startswith('quorvel.MssqlOutputSpec(name="out\\0put", ')
    report = session.write_all([spec], dry_run=True)
    assert [o["output_name"] for o in report["outputs"]] == ["out\0put"]
