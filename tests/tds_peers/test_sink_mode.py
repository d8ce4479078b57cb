"""Sink mode: bulk-loaded rows are counted (natively when the scanner library is built), not stored."""
import pytest

from peers import freebcp, freetds_env, tedious
from tds_server import sink


@pytest.mark.parametrize("native", [True, False])
def test_sink_counts_rows_from_freebcp_and_tedious(tds_server_factory, tmp_path, native):
    if native and sink._NATIVE is None:
        pytest.fail("the native sink scanner library was not built (build/tests/tds_server/native)")
    server = tds_server_factory(sink=True, sink_native=native)
    server.execute("CREATE TABLE s (a int NOT NULL, b nvarchar(max) NULL, c decimal(18,2) NULL, d varchar(20) NULL)")
    data = tmp_path / "rows.txt"
    data.write_text("".join(f"{i}\t{'x' * (i % 5000)}\t{i}.5\t{'' if i % 7 == 0 else 'v' + str(i)}\n"
                            for i in range(3000)))
    freebcp(freetds_env(tmp_path, server), "s", "in", data, "-c", "-b", "1000")
    assert server.server.sink_rows == 3000
    res = tedious(server, [{"bulk": {"table": "dbo.s", "columns": [
        {"name": "a", "type": "Int", "options": {"nullable": False}},
        {"name": "b", "type": "NVarChar", "options": {"length": "max"}}], "rows": [[i, "y" * i] for i in range(500)]}}])
    assert res["steps"][0]["error"] is None and res["steps"][0]["rowCount"] == 500
    assert server.server.sink_rows == 3500
    assert server.rows("s") == []


def test_native_and_python_scanners_agree_on_split_payloads():
    if sink._NATIVE is None:
        pytest.fail("the native sink scanner library was not built")
    layout = [(sink.FIXED, 4), (sink.BYTELEN, 0), (sink.USHORTLEN, 0), (sink.PLP, 0)]
    rows = []
    for i in range(50):
        plp = b"\xff" * 8 if i % 3 == 0 else (
            (i * 3).to_bytes(8, "little") + (i * 3).to_bytes(4, "little") + b"z" * (i * 3) + bytes(4))
        rows.append(b"\xd1" + i.to_bytes(4, "little") + (b"\x00" if i % 2 else b"\x02ab")
                    + (b"\xff\xff" if i % 5 == 0 else b"\x03\x00xyz") + plp)
    payload = b"".join(rows) + b"\xfd" + bytes(12)
    for cut in (0, 1, 7, 40, len(payload) // 2, len(payload) - 1, len(payload)):
        results = []
        for native in (True, False):
            scanner = sink.Scanner(layout, native=native)
            buf = bytearray(payload[:cut])
            count, pos, done = scanner.scan(buf, 0)
            buf += payload[cut:]
            more, end, done2 = scanner.scan(buf, pos)
            results.append((count, pos, count + more, end, done or done2))
        assert results[0] == results[1]
        assert results[0][2] == 50 and results[0][3] == len(payload) and results[0][4]
