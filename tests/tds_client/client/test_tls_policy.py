"""The host's OpenSSL configuration is a floor the TDS client raises to TLS 1.2 and never lowers, and a
system without CA certificates gets an error naming what was looked for. Each case runs the client
driver in a child process with an OPENSSL_CONF of its own, against the test server."""
import json
import os
import subprocess
import time

import pytest

from system_cas import BUNDLES, hidden, openssl_config_file
from tdsclient_e2e import DRIVER, conn_string

SUPPORTED = ("this client supports TLSv1.2 only (TLS inside TDS 7.x PRELOGIN; SQL Server offers TLSv1.3 only "
             "with TDS 8.0 strict encryption)")
SELECT_ONE = {"op": "query", "sql": "SELECT 1 AS one"}


def run(conn, env, wrap=lambda argv: argv):
    """The driver's report; it exits 0 with nothing on stderr, in good time, whatever the outcome."""
    child_env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF")}
    start = time.monotonic()
    proc = subprocess.run(wrap([DRIVER]), input=json.dumps({"conn": conn, "steps": [SELECT_ONE], "telemetry": False}),
                          capture_output=True, text=True, timeout=60, env={**child_env, **env})
    assert time.monotonic() - start < 30
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    return json.loads(proc.stdout)


def config_env(tmp_path, lines):
    if lines is None:
        return {}
    return {"OPENSSL_CONF": str(openssl_config_file(tmp_path, "openssl", lines))}


def logged_in(report, server, version, cipher=None):
    assert report["connect"].get("ok"), report["connect"]
    assert report["steps"][0]["results"][0]["rows"] == [[1]]
    conn = server.connections[-1]
    assert (conn.tls_version, conn.logged_in) == (version, True)
    if cipher:
        assert conn.tls_cipher == cipher


def refused(report, server, words, server_reason=None):
    err = report["connect"].get("error")
    assert err is not None and err["category"] == "tls", report["connect"]
    for word in words:
        assert word in err["display"], err["display"]
    assert not any(c.logged_in for c in server.connections)
    if server_reason is not None:
        assert server.connections[-1].tls_error == server_reason
    return err


def policy_refused(report, server, words):
    """Refused before any TLS record went out: the server saw the PRELOGIN and then the end."""
    refused(report, server, [*words, SUPPORTED])
    conn = server.connections[-1]
    assert (conn.tls, conn.tls_error) == (False, None)


OFFERS_TLS13 = {"tls_max_version": "TLSv1_3", "tls_tickets": 0}  # no tickets: TLS 1.3 itself would work
# A server of TLS 1.0 and 1.1 only, at the security level those need
OLD_SERVER = {"tls_min_version": "TLSv1", "tls_max_version": "TLSv1_1", "tls_ciphers": "DEFAULT:@SECLEVEL=0"}

# (case, the system_default lines of the client's OPENSSL_CONF (None: no OPENSSL_CONF), the server's TLS
# settings, the client's encrypt keyword, what must happen: ("ok", version, cipher), ("policy", words)
# for a refusal before the handshake, ("refused", words, the server's reason))
CASES = [
    ("no configuration, a server that offers TLS 1.3", None, OFFERS_TLS13, "true", ("ok", "TLSv1.2", None)),
    ("no configuration, login-only encryption", None, {**OFFERS_TLS13, "encryption": "off"}, None,
     ("ok", "TLSv1.2", None)),
    ("MinProtocol TLSv1.2", "MinProtocol = TLSv1.2", OFFERS_TLS13, "true", ("ok", "TLSv1.2", None)),
    ("MinProtocol TLSv1.3 against TLS 1.3", "MinProtocol = TLSv1.3", OFFERS_TLS13, "true",
     ("policy", ["the OpenSSL configuration of this system requires TLSv1.3 or later (MinProtocol)"])),
    ("MinProtocol TLSv1.3 against TLS 1.2, as SQL Server", "MinProtocol = TLSv1.3", {}, "true",
     ("policy", ["the OpenSSL configuration of this system requires TLSv1.3 or later (MinProtocol)"])),
    ("MinProtocol TLSv1.3, login-only encryption", "MinProtocol = TLSv1.3", {"encryption": "off"}, None,
     ("policy", ["the OpenSSL configuration of this system requires TLSv1.3 or later (MinProtocol)"])),
    ("MaxProtocol TLSv1.1", "MaxProtocol = TLSv1.1", {}, "true",
     ("policy", ["the OpenSSL configuration of this system allows TLSv1.1 at most (MaxProtocol)"])),
    ("Protocol without TLSv1.2", "Protocol = -ALL, TLSv1.3", OFFERS_TLS13, "true",
     ("policy", ["the OpenSSL configuration of this system disables TLSv1.2 (Protocol)"])),
    # The host allows TLS 1.0; the client still offers no less than 1.2 and refuses the server's 1.1.
    ("a host floor below the client's is raised", "MinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0",
     OLD_SERVER, "true", ("refused", ["unsupported protocol"], None)),
    ("CipherString picks the cipher", "CipherString = ECDHE-ECDSA-CHACHA20-POLY1305", {}, "true",
     ("ok", "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305")),
    ("CipherString forbids the server's only cipher", "CipherString = ECDHE-ECDSA-CHACHA20-POLY1305",
     {"tls_ciphers": "ECDHE-ECDSA-AES128-GCM-SHA256"}, "true", ("refused", ["handshake failure"], "NO_SHARED_CIPHER")),
    # Level 4 wants 192-bit security; the server's P-256 key gives 128.
    ("SECLEVEL 4 forbids the server's key", "CipherString = DEFAULT:@SECLEVEL=4", {}, "true",
     ("refused", ["handshake failure"], "NO_SHARED_CIPHER")),
]


@pytest.mark.parametrize("case, lines, server_tls, encrypt, expect", CASES, ids=[c[0] for c in CASES])
def test_the_host_policy_is_a_floor_the_client_raises(tds_server_factory, tds_pki, tmp_path, case, lines,
                                                      server_tls, encrypt, expect):
    server = tds_server_factory(**{"encryption": "on", **server_tls}, tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    extra = ";".join(([f"encrypt={encrypt}"] if encrypt else []) + [f"trustservercertificateca={tds_pki.ca_cert}"])
    report = run(conn_string(server, extra=extra), config_env(tmp_path, lines))
    if expect[0] == "ok":
        logged_in(report, server, *expect[1:])
    elif expect[0] == "policy":
        policy_refused(report, server, expect[1])
    else:
        refused(report, server, *expect[1:])


# The servers the refusals above met, without the host's configuration: each one logs in (the old
# server excepted: TLS 1.2 is the client's own floor).
@pytest.mark.parametrize("server_tls", [OFFERS_TLS13, {"tls_ciphers": "ECDHE-ECDSA-AES128-GCM-SHA256"}, {}],
                         ids=["TLS 1.3", "one cipher", "P-256 key"])
def test_the_refused_servers_log_in_without_the_configuration(tds_server_factory, tds_pki, tmp_path, server_tls):
    server = tds_server_factory(encryption="on", **server_tls, tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    report = run(conn_string(server, extra=f"encrypt=true;trustservercertificateca={tds_pki.ca_cert}"), {})
    logged_in(report, server, "TLSv1.2")


def test_the_old_server_is_refused_without_the_configuration_too(tds_server_factory, tds_pki):
    server = tds_server_factory(encryption="on", **OLD_SERVER, tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    report = run(conn_string(server, extra="encrypt=true;trustservercertificate=true"), {})
    refused(report, server, ["unsupported protocol"])


NO_CAS = "no CA certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset and none of "
VERIFY_FAILED = "certificate verify failed (unable to get local issuer certificate)"

# (case, trust keyword, environment inside the system without CAs, the error's words (None: logs in),
# words the error must lack)
TRUST_CASES = [
    ("nothing to trust anywhere", "", {}, [VERIFY_FAILED, NO_CAS, *BUNDLES, "/usr/lib/ssl/certs exists"], []),
    ("a self-signed server, nothing to trust", "", {}, ["self-signed certificate", NO_CAS], []),
    ("SSL_CERT_FILE names the CA", "", {"SSL_CERT_FILE": "ca"}, None, []),
    ("SSL_CERT_FILE names another CA", "", {"SSL_CERT_FILE": "other"}, [VERIFY_FAILED], ["no CA certificates"]),
    ("SSL_CERT_DIR names an empty directory", "", {"SSL_CERT_DIR": "empty"}, [VERIFY_FAILED], ["no CA certificates"]),
    ("the connection names its CA", "ca", {}, None, []),
    ("the connection names another CA", "other", {}, [VERIFY_FAILED], ["no CA certificates"]),
    ("a wrong host name is not about CAs", "", {"SSL_CERT_FILE": "ca"}, ["IP address mismatch"],
     ["no CA certificates"]),
]


@pytest.mark.parametrize("case, trust, env, words, absent", TRUST_CASES, ids=[c[0] for c in TRUST_CASES])
def test_a_system_without_ca_certificates_says_what_was_looked_for(tds_server_factory, tds_pki, tmp_path, case,
                                                                   trust, env, words, absent):
    cert = "self_signed" if "self-signed" in case else "wrong_host" if "wrong host" in case else "server"
    server = tds_server_factory(encryption="on", tls_cert=str(getattr(tds_pki, f"{cert}_cert")),
                                tls_key=str(getattr(tds_pki, f"{cert}_key")))
    (tmp_path / "empty").mkdir()
    files = {"ca": str(tds_pki.ca_cert), "other": str(tds_pki.self_signed_cert), "empty": str(tmp_path / "empty")}
    extra = "encrypt=true" + (f";trustservercertificateca={files[trust]}" if trust else "")
    report = run(conn_string(server, extra=extra), {k: files[v] for k, v in env.items()}, wrap=hidden)
    if words is None:
        logged_in(report, server, "TLSv1.2")
        return
    err = refused(report, server, words)
    for word in absent:
        assert word not in err["display"], err["display"]
