"""TLS carried in PRELOGIN packets: login-only and full-connection encryption with real clients."""
import pytest

from peers import freetds_env, tedious, tsql


@pytest.fixture
def tls_server(tds_server_factory, tds_pki):
    def make(cert="server", encryption="off"):
        return tds_server_factory(encryption=encryption, tls_cert=str(getattr(tds_pki, f"{cert}_cert")),
                                  tls_key=str(getattr(tds_pki, f"{cert}_key")))
    return make


@pytest.mark.parametrize("client_mode, negotiated, tls_after_login", [
    ("request", "off", False),   # client ENCRYPT_OFF: only LOGIN7 travels inside TLS
    ("require", "on", True),     # client ENCRYPT_ON: the whole connection is encrypted
])
def test_freetds_encryption_levels(tls_server, tds_pki, tmp_path, client_mode, negotiated, tls_after_login):
    server = tls_server()
    env = freetds_env(tmp_path, server, encryption=client_mode, ca_file=tds_pki.ca_cert, host="localhost")
    server.execute("CREATE TABLE t (a nvarchar(10)); INSERT INTO t VALUES (N'secret')")
    out = tsql(env, "SELECT a FROM t")
    assert "secret" in out.stdout, out.stdout + out.stderr
    conn = [c for c in server.connections if c.logged_in][-1]
    assert conn.encryption == negotiated
    assert conn.tls_version == "TLSv1.2"
    assert conn.tls is tls_after_login


def test_freetds_without_encryption_against_server_without_certificate(tds_server, tmp_path):
    out = tsql(freetds_env(tmp_path, tds_server, encryption="off"), "SELECT 7 AS seven")
    assert "7" in out.stdout.split()
    conn = tds_server.connections[-1]
    assert conn.encryption == "not_supported" and conn.tls_version is None


def test_tedious_full_encryption_validates_certificate(tls_server, tds_pki):
    server = tls_server()
    res = tedious(server, [{"sql": "SELECT 1 AS x"}], encrypt=True, ca_file=tds_pki.ca_cert, host="localhost")
    assert res["connected"], res
    assert res["steps"][0]["rows"] == [[1]]
    conn = server.connections[-1]
    assert conn.encryption == "on" and conn.tls


def test_tedious_rejects_certificate_for_another_host(tls_server, tds_pki):
    server = tls_server(cert="wrong_host")
    res = tedious(server, [{"sql": "SELECT 1"}], encrypt=True, ca_file=tds_pki.ca_cert, host="localhost")
    assert not res["connected"]
    assert not server.connections[-1].logged_in


def test_tedious_trust_server_certificate_accepts_self_signed(tls_server):
    server = tls_server(cert="self_signed")
    res = tedious(server, [{"sql": "SELECT 2 AS x"}], encrypt=True, trust=True, host="localhost")
    assert res["connected"], res
    assert res["steps"][0]["rows"] == [[2]]
