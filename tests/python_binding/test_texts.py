"""Texts the module shows: exact class documentation, the quoting and redaction of reprs, and blank
checks over Unicode White_Space."""
import subprocess
import sys

import pytest

import quorvel
from qv_testing import DELTA_TABLES

DV_TABLE = DELTA_TABLES / "delta-rs/table-with-dv-small"


def test_output_spec_documentation_is_exact():
    assert quorvel.MssqlOutputSpec.__doc__ == (
        "Opaque SQL Server output spec for `Session.write_all(...)`.\n\n"
        "Build values with `Table.to_mssql(...)`. The spec carries its owning\n"
        "session, lazy source table, output name, target table, load mode, and\n"
        "optional connection override.")


def quoted(text):
    # The repr quoting, with Python's own str.isprintable as the judge of what stays.
    special = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    return '"' + "".join(special.get(c) or (c if c.isprintable() else f"\\u{{{ord(c):x}}}") for c in text) + '"'


@pytest.fixture(scope="module")
def table():
    return quorvel.Session().delta_lake(str(DV_TABLE), name="t")


@pytest.mark.parametrize("text, shown", [
    ("\u0085", "\\u{85}"),          # next line: a control character
    ("\u2028", "\\u{2028}"),        # line separator
    ("\u200b", "\\u{200b}"),        # zero width space: a format character
    ("\u00a0", "\\u{a0}"),          # no-break space: a separator other than the space
    ("\U0001F600", "\U0001F600"),   # printable, kept
    ("caf\u00e9", "caf\u00e9"),
    ("\ue000", "\\u{e000}"),        # private use
    ("\u0378", "\\u{378}"),         # unassigned
    ("\x7f", "\\u{7f}"),
    ("\x1f", "\\u{1f}"),
    ("a\0b", "a\\0b"),
    ('t\t"\\\r\n', 't\\t\\"\\\\\\r\\n'),
    (" x ", " x "),
])
def test_repr_quoting_escapes_what_python_cannot_print(table, text, shown):
    spec = table.to_mssql(schema="dbo", table="x", load_mode="replace", name=text)
    assert quoted(text) == f'"{shown}"'
    assert repr(spec) == (f'quorvel.MssqlOutputSpec(name="{shown}", source_table="t", schema="dbo", table="x", '
                          f'load_mode="replace")')


def test_lone_surrogate_is_refused_by_the_argument_conversion(table):
    with pytest.raises(UnicodeEncodeError) as info:
        table.to_mssql(schema="dbo", table="x", load_mode="replace", name="\ud800")
    assert info.value.__notes__ == ["while processing 'name'"]


SECRET = "hunter2"


def test_reprs_redact_credentials(moto_s3):
    # Locations whose paths hold credential-looking segments: no repr may show their values.
    location = moto_s3.upload(DV_TABLE, f"repr/token={SECRET}/t")
    session = quorvel.Session()
    pending = session.delta_lake(f"s3://key:{SECRET}@bucket/password={SECRET}/t?sig={SECRET}#{SECRET}", version=3)
    assert repr(pending) == ('quorvel.PendingDeltaSource(source_uri="s3://bucket/password=<redacted>", '
                             'snapshot_version=3)')
    table = session.delta_lake(location, storage_options=moto_s3.options(), name="t")
    assert repr(table) == ('quorvel.Table(id=0, kind="delta_source", name="t", '
                           'source_uri="s3://quorvel-tests/repr/token=<redacted>", snapshot_version=1)')
    spec = table.to_mssql(schema="dbo", table=f"secret={SECRET}", load_mode="replace", name=f"pwd={SECRET}")
    assert SECRET not in repr(spec)
    assert repr(session) == 'quorvel.Session(sources=["t"], derived_tables=[])'


BLANK = ["\u3000", "\u0085", " \u00a0\u2028 ", "\t\u2003"]
NOT_BLANK = ["\x1c", "\x1d\x1e\x1f"]  # str.strip would remove these; they are not White_Space


@pytest.mark.parametrize("text", BLANK + NOT_BLANK)
def test_blank_checks_follow_unicode_white_space(table, text):
    blank = text in BLANK
    calls = {
        "connection.connection_string": lambda: quorvel.Session(default_mssql_connection_string=text),
        "target.schema": lambda: table.to_mssql(schema=text, table="x", load_mode="replace"),
        "target.table": lambda: table.to_mssql(schema="dbo", table=text, load_mode="replace"),
    }
    for option, call in calls.items():
        if not blank:
            call()
            continue
        with pytest.raises(quorvel.QuorvelError) as info:
            call()
        assert (info.value.phase, info.value.kind) == ("mssql_target_config", "mssql_target_config")
        assert info.value.message.startswith(f"MSSQL target configuration error for option `{option}`: ")


@pytest.mark.parametrize("text, installed", [("\u3000\u0085", True), ("\x1c", False)])
def test_blank_logging_filter_selects_the_default(text, installed):
    # init_logging installs once per process: each case gets its own interpreter.
    code = ("import sys, quorvel\n"
            "try:\n"
            f"    print(quorvel.init_logging({text!r}))\n"
            "except quorvel.QuorvelError as e:\n"
            "    print(e.kind)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == ("True" if installed else "invalid_logging_filter"), result.stderr
