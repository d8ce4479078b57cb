"""Connection, TLS, login and bulk-load telemetry as the driver's subscriber records it."""
import pytest

from tdsclient_e2e import conn_string, drive, events

SELECT_ONE = {"op": "query", "sql": "SELECT 1 AS one"}


def connect_events(report, level=None):
    """The connection, TLS and login events (token events belong to the codec)."""
    return [e for e in events(report, level) if e[0].startswith(("protocol.connection", "protocol.tls", "protocol.login"))]


def names(report, level=None):
    return [n for n, _f, _l in connect_events(report, level)]


def test_required_login_event_order(tds_server_factory, tds_pki):
    server = tds_server_factory(encryption="required", tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    report = drive(conn_string(server, extra=f"encrypt=true;trustservercertificateca={tds_pki.ca_cert}"),
                   telemetry=True)
    assert report["connect"]["ok"]
    assert names(report) == [
        "protocol.connection.setup.start", "protocol.connection.prelogin.start",
        "protocol.connection.prelogin.completed", "protocol.tls.negotiation.start", "protocol.tls.trust_config",
        "protocol.tls.negotiation.completed", "protocol.login.flow.start", "protocol.login.flow.completed",
        "protocol.connection.setup.completed"]
    assert names(report, "WARN") == []
    by_name = {n: (f, e) for n, f, e in connect_events(report)}
    trust, _ = by_name["protocol.tls.trust_config"]
    assert (trust["tls_backend"], trust["trust_mode"], trust["certificate_validation"]) == ("openssl", "ca_certificate", "true")
    done, _ = by_name["protocol.connection.setup.completed"]
    assert (done["negotiated_encryption"], done["packet_size_bytes"]) == ("on", "4096")
    assert list(done)[:4] == ["telemetry_event", "phase", "operation", "status"]
    spans = {e["span"] for e in report["events"] if dict(e["fields"]).get("telemetry_event", "").startswith("protocol.login")}
    assert spans == {"protocol.login.flow"}


@pytest.mark.parametrize("client, server_level, expect_in, expect_out", [
    ("", "off", ["protocol.tls.post_login.downgraded"], []),
    ("encrypt=DANGER_PLAINTEXT", "not_supported", [], ["protocol.tls.trust_config"]),
])
def test_downgrade_and_plaintext(tds_server_factory, tds_pki, client, server_level, expect_in, expect_out):
    server = tds_server_factory(encryption=server_level, tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    extra = ";".join(x for x in [client, "trustservercertificate=true"] if x)
    report = drive(conn_string(server, extra=extra), [SELECT_ONE], telemetry=True)
    seq = names(report)
    for name in expect_in:
        assert seq.index("protocol.login.flow.start") < seq.index(name) < seq.index("protocol.login.flow.completed")
    for name in expect_out:
        assert name not in seq
    tls_done = dict(next(f for n, f, _l in events(report) if n == "protocol.tls.negotiation.completed"))
    assert tls_done["tls_used"] == ("false" if server_level == "not_supported" else "true")


@pytest.mark.parametrize("case, expect", [
    ("wrong password", [("protocol.login.flow.failed", "server"), ("protocol.connection.setup.failed", "server")]),
    ("missing CA file", [("protocol.tls.negotiation.failed", "io"), ("protocol.connection.setup.failed", "io")]),
])
def test_failure_events(tds_server_factory, tds_pki, tmp_path, case, expect):
    server = tds_server_factory(encryption="on", tls_cert=str(tds_pki.server_cert), tls_key=str(tds_pki.server_key))
    if case == "wrong password":
        conn = conn_string(server, password="wrong", extra="trustservercertificate=true")
    else:
        conn = conn_string(server, extra=f"trustservercertificateca={tmp_path / 'none.pem'}")
    report = drive(conn, telemetry=True)
    warn = [(n, f.get("error_category")) for n, f, _l in connect_events(report, "WARN")]
    assert warn == expect


@pytest.mark.parametrize("mode, path, calls", [("token", "framed", 11), ("direct", "direct_packet", 2)])
def test_bulk_events(tds_server, mode, path, calls):
    tds_server.execute("CREATE TABLE dbo.t (a int NULL)")
    rows = [[i] for i in range(10)]
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": "dbo.t", "mode": mode, "rows": rows, "batch": 10}],
                   telemetry=True)
    bulk = [(n, f) for n, f, _l in events(report) if n.startswith("protocol.bulk_load")]
    assert [n for n, _f in bulk] == ["protocol.bulk_load.request.start", "protocol.bulk_load.packet.written",
                                     "protocol.bulk_load.flush.completed", "protocol.bulk_load.request.completed"]
    for _n, f in bulk:
        assert f["protocol_path"] == path
        assert f["direct_packet_writes"] == ("true" if mode == "direct" else "false")
    start, packet, flush, done = (f for _n, f in bulk)
    assert packet["final_packet"] == "true"
    assert flush["packet_count"] == "1"
    assert (done["row_count"], done["packet_count"], done["write_packets_call_count"], done["packet_header_bytes"]) == \
        ("10", "1", str(calls), "8")
    assert start["packet_payload_limit_bytes"] == "4088"
    spans = {e["span"] for e in report["events"] if dict(e["fields"]).get("telemetry_event", "").startswith("protocol.bulk_load")}
    assert spans == {"protocol.bulk_load.request"}


def test_bulk_server_error_reports_flush_then_failed_request(tds_server):
    tds_server.execute("CREATE TABLE dbo.t (a numeric(5,2) NULL)")  # 12345.67 overflows it at the server
    report = drive(conn_string(tds_server), [{"op": "bulk", "table": "dbo.t", "mode": "token", "rows": [["12345.67"]]}],
                   telemetry=True)
    assert report["steps"][0]["error"]["category"] == "server"
    bulk = [(n, f.get("error_category")) for n, f, _l in events(report) if n.startswith("protocol.bulk_load")]
    assert bulk[-2:] == [("protocol.bulk_load.flush.completed", None), ("protocol.bulk_load.request.failed", "server")]


def test_aad_token_announces_fedauth_in_prelogin_and_telemetry(tds_server_factory):
    server = tds_server_factory(fedauth_tokens={"tok"})
    report = drive(f"server=tcp:127.0.0.1,{server.port}", [SELECT_ONE], telemetry=True, aad_token="tok")
    assert report["connect"]["ok"], report["connect"]
    assert server.connections[-1].prelogin.get("fedauthrequired") in (True, 1)
    start = dict(next(f for n, f, _l in connect_events(report) if n == "protocol.connection.setup.start"))
    assert start["fed_auth_required"] == "true"
    login = dict(next(f for n, f, _l in connect_events(report) if n == "protocol.login.flow.start"))
    assert login["auth_method"] == "aad_token"
    setup = next(e for e in report["events"] if dict(e["fields"]).get("telemetry_event") == "protocol.connection.setup.start")
    assert setup["span"] == "protocol.connection.connect"
