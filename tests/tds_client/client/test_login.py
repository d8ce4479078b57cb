"""Connect and log in against the test server: login modes, encryption levels, certificates."""
import pytest

from tdsclient_e2e import conn_string, drive

SELECT_ONE = {"op": "query", "sql": "SELECT 1 AS one"}


def ok(report):
    assert report["connect"].get("ok"), report["connect"]
    return report


def failed(report, category):
    err = report["connect"].get("error")
    assert err is not None, report["connect"]
    assert err["category"] == category, err
    return err


def test_sql_login_and_batch(tds_server):
    report = ok(drive(conn_string(tds_server), [SELECT_ONE]))
    assert report["steps"][0]["results"] == [{"index": 0, "columns": ["one"], "rows": [[1]]}]
    conn = tds_server.connections[-1]
    assert (conn.auth, conn.user, conn.database, conn.logged_in) == ("sql", "sa", "master", True)


@pytest.mark.parametrize("mode, extra, script, expect", [
    ("sql", "", {}, ("sql", "sa")),
    ("sql wrong password", "", {"password": "nope"}, "server"),
    ("windows", "integrated security=SSPI", {"user": "CORP\\alice", "password": "pw"}, ("ntlm", "alice")),
    ("windows wrong password", "integrated security=SSPI", {"user": "CORP\\alice", "password": "bad"}, "server"),
    ("aad token", "", {"aad_token": "tok-123"}, ("fedauth", None)),
    ("aad token refused", "", {"aad_token": "other"}, "server"),
])
def test_login_modes(tds_server_factory, mode, extra, script, expect):
    server = tds_server_factory(windows_users=[("CORP", "alice", "pw")], fedauth_tokens={"tok-123"})
    user = script.pop("user", "sa")
    password = script.pop("password", "Passw0rd!")
    report = drive(conn_string(server, user=user, password=password, extra=extra), [SELECT_ONE], **script)
    if isinstance(expect, str):
        err = failed(report, expect)
        assert "Passw0rd" not in err["display"] and "bad" not in err["display"].split("'")[0]
        return
    ok(report)
    conn = server.connections[-1]
    assert conn.auth == expect[0]
    if expect[1]:
        assert conn.user.split("\\")[-1] == expect[1]


def test_integrated_login_as_the_current_user(tds_server_factory, tmp_path, monkeypatch):
    server = tds_server_factory(windows_users=[("CORP", "alice", "pw")])
    users = tmp_path / "ntlm-users"
    users.write_text("CORP:alice:pw\n")
    monkeypatch.setenv("NTLM_USER_FILE", str(users))  # where gss-ntlmssp finds the current user's secret
    ok(drive(f"server=tcp:127.0.0.1,{server.port};integrated security=sspi", [SELECT_ONE]))
    conn = server.connections[-1]
    assert (conn.auth, conn.user.split("\\")[-1], conn.logged_in) == ("ntlm", "alice", True)


def test_integrated_login_without_credentials_names_what_is_missing(tds_server, monkeypatch):
    monkeypatch.setenv("NTLM_USER_FILE", "/nonexistent/ntlm-users")
    err = failed(drive(f"server=tcp:127.0.0.1,{tds_server.port};integrated security=sspi"), "io")
    assert "NTLM" in err["display"]


# Expected outcome per the MS-TDS encryption table: (negotiated level at the server, TLS kept after
# login); None = the connect must fail (one side refuses).
ENCRYPTION_CASES = [
    ("", "off", ("off", False)),
    ("", "on", ("on", True)),
    ("", "required", ("on", True)),
    ("", "not_supported", ("not_supported", False)),
    ("encrypt=true", "off", ("on", True)),
    ("encrypt=true", "on", ("on", True)),
    ("encrypt=true", "not_supported", None),
    ("encrypt=DANGER_PLAINTEXT", "not_supported", ("not_supported", False)),
    ("encrypt=DANGER_PLAINTEXT", "off", ("not_supported", False)),
    ("encrypt=DANGER_PLAINTEXT", "required", None),
]


@pytest.mark.parametrize("client, server_level, expect", ENCRYPTION_CASES)
def test_encryption_negotiation(tds_server_factory, tds_pki, client, server_level, expect):
    server = tds_server_factory(encryption=server_level, tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    extra = ";".join(x for x in [client, "trustservercertificate=true"] if x)
    report = drive(conn_string(server, extra=extra), [SELECT_ONE], timeout=30)
    if expect is None:
        assert "error" in report["connect"], report["connect"]
        return
    ok(report)
    assert report["steps"][0]["results"][0]["rows"] == [[1]]
    conn = server.connections[-1]
    assert conn.encryption == expect[0]
    assert report["connect"]["tls"] == expect[1]


@pytest.mark.parametrize("trust, cert, host, category", [
    ("ca_pem", "server", "127.0.0.1", None),
    ("ca_pem", "server", "localhost", None),
    ("ca_crt", "server", "127.0.0.1", None),
    ("ca_der", "server", "127.0.0.1", None),
    ("default", "server", "127.0.0.1", "tls"),  # test CA not among the system roots
    ("ca_pem", "wrong_host", "127.0.0.1", "tls"),
    ("ca_pem", "wrong_host", "localhost", "tls"),
    ("ca_pem", "self_signed", "127.0.0.1", "tls"),
    ("trust_all", "self_signed", "127.0.0.1", None),
    ("trust_all", "wrong_host", "localhost", None),
    ("missing_file", "server", "127.0.0.1", "io"),
    ("directory", "server", "127.0.0.1", "io"),
    ("ca_cer", "server", "127.0.0.1", "io"),
])
def test_certificate_validation(tds_server_factory, tds_pki, tmp_path, trust, cert, host, category):
    server = tds_server_factory(encryption="required", tls_cert=str(getattr(tds_pki, f"{cert}_cert")),
                                tls_key=str(getattr(tds_pki, f"{cert}_key")))
    ca_pem = tds_pki.ca_cert.read_bytes()
    files = {"ca_pem": ("ca.PEM", ca_pem), "ca_crt": ("ca.crt", ca_pem),
             "ca_der": ("ca.der", tds_pki.ca_cert_der.read_bytes()), "ca_cer": ("ca.cer", ca_pem)}
    options = {"default": "", "trust_all": "trustservercertificate=true",
               "missing_file": f"trustservercertificateca={tmp_path / 'absent.cer'}",
               "directory": f"trustservercertificateca={tmp_path / 'dir.pem'}"}
    (tmp_path / "dir.pem").mkdir()
    if trust in files:
        name, data = files[trust]
        (tmp_path / name).write_bytes(data)
        options[trust] = f"trustservercertificateca={tmp_path / name}"
    conn = f"server=tcp:{host},{server.port};user id=sa;password=Passw0rd!;encrypt=true;{options[trust]}"
    report = drive(conn, [SELECT_ONE])
    if category is None:
        ok(report)
        assert report["connect"]["tls"]
        return
    err = failed(report, category)
    if trust in ("missing_file", "directory"):
        assert err["display"].endswith("Could not read provided CA certificate!")
    if trust == "ca_cer":
        assert "unsupported file-extension" in err["display"]
    assert not any(c.logged_in for c in server.connections)
