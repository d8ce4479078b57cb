"""freebcp bulk loads (character and native mode) and freebcp out, value for value."""
import pytest

import typecases
from peers import freebcp, freetds_env


def _diff(actual, expected, cases=typecases.CASES):
    """Readable first mismatches: (row, column, actual, expected)."""
    if len(actual) != len(expected):
        return [("row count", len(actual), len(expected))]
    out = []
    for r, (a_row, e_row) in enumerate(zip(actual, expected)):
        for (col, _t, _lo, _hi), a, e in zip(cases, a_row, e_row):
            if a != e or type(a) is not type(e):
                out.append((r, col, repr(a)[:80], repr(e)[:80]))
    return out[:40]


def test_freebcp_character_mode_stores_every_type_at_its_extremes(tds_server, tmp_path):
    tds_server.execute(typecases.create_table_sql("types_c"))
    data = tmp_path / "types.txt"
    typecases.char_mode_file(data)
    env = freetds_env(tmp_path, tds_server)
    out = freebcp(env, "types_c", "in", data, "-c")
    # freebcp exits 0 even when the server refuses data: judge by what the server stored
    load = tds_server.bulk_loads[-1]
    assert load.error is None, (load.error, out.stdout, out.stderr)
    rows = tds_server.rows("types_c")
    assert len(rows) == 3, out.stdout + out.stderr
    d = _diff(rows, typecases.expected_rows(char_mode=True))
    assert d == [], "\n".join(map(str, d))
    assert not load.done_token  # freebcp ends the data without a DONE token


# With FreeTDS 1.5.5, freebcp's native files do not survive a round trip for date, for text columns (bytes
# re-read in another character set) and for NULLs (written back as empty or garbage); its character
# conversion cannot write years before 1753, and freebcp out -c writes time(n) with at most 3 fractional
# digits. Those values are covered by the other peers.
NATIVE_BROKEN = {"c_date", "c_char", "c_varchar", "c_varchar_max", "c_nchar", "c_nvarchar", "c_nvarchar_max"}


@pytest.mark.parametrize("mode, exclude, with_nulls", [
    ("-n", NATIVE_BROKEN, False),
    ("-c", typecases.EARLY | {f"c_time{s}" for s in range(4, 8)}, True),
])
def test_freebcp_out_and_back_in(tds_server, tmp_path, mode, exclude, with_nulls):
    cases = typecases.pick(exclude=exclude)
    tds_server.execute(typecases.create_table_sql("src", cases) + typecases.create_table_sql("dst", cases))
    tds_server.execute(typecases.insert_sql("src", cases))
    if not with_nulls:
        tds_server.execute("DELETE FROM src WHERE c_bit IS NULL")
    expected = typecases.expected_rows(cases=cases)[:3 if with_nulls else 2]
    assert _diff(tds_server.rows("src"), expected, cases) == []
    env = freetds_env(tmp_path, tds_server)
    dump = tmp_path / "dump.dat"
    out = freebcp(env, "src", "out", dump, mode)
    assert out.returncode == 0, out.stderr
    back = freebcp(env, "dst", "in", dump, mode)
    assert tds_server.bulk_loads[-1].error is None, (back.stdout, back.stderr)
    d = _diff(tds_server.rows("dst"), expected, cases)
    assert d == [], "\n".join(map(str, d))


def test_freebcp_native_mode_carries_datetimeoffset_offsets(tds_server, tmp_path):
    tds_server.execute("CREATE TABLE o (v datetimeoffset(7) NULL); CREATE TABLE o2 (v datetimeoffset(7) NULL)")
    tds_server.execute("INSERT INTO o VALUES ('2024-02-29 23:30:00.1234567 +14:00'), "
                       "('1999-12-31 00:00:00.0000001 -14:00'), ('2024-06-01 12:00:00 -05:30')")
    env = freetds_env(tmp_path, tds_server)
    freebcp(env, "o", "out", tmp_path / "o.dat", "-n")
    freebcp(env, "o2", "in", tmp_path / "o.dat", "-n")
    assert tds_server.rows("o2") == [(v,) for v in typecases.OFFSET_VALUES]


def test_freebcp_refused_value_leaves_table_unchanged(tds_server, tmp_path):
    tds_server.execute("CREATE TABLE small (k int NOT NULL, v varchar(3) NOT NULL)")
    data = tmp_path / "small.txt"
    data.write_text("1\tabc\n2\t\n")
    out = freebcp(freetds_env(tmp_path, tds_server), "small", "in", data, "-c")
    assert tds_server.rows("small") == []
    assert tds_server.bulk_loads[-1].error.startswith("515: Cannot insert the value NULL into column 'v'"), out.stdout
