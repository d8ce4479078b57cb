"""What a Python user sees of the host's TLS policy: a child process with its own OPENSSL_CONF writes
one row over TLS (encrypt=true); a configuration that requires TLS 1.3 fails the call with a
QuorvelError whose cause names it, and a system without CA certificates with one that names what was
looked for."""
import json
import os
import subprocess
import sys
import time

import pytest

from system_cas import BUNDLES, hidden
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_pki, tds_server_factory  # noqa: F401

WRITE = """
import json, os, sys, quorvel
session = quorvel.Session(default_mssql_connection_string=os.environ["CONNECTION"])
try:
    session.table_from_sql("SELECT 42 AS answer").write_to_mssql(schema="dbo", table="answer",
                                                               load_mode="create_and_load")
except quorvel.QuorvelError as error:
    print(json.dumps({"phase": str(error.phase), "cause": str(error.__cause__)}))
    sys.exit(1)
print(json.dumps({"written": True}))
"""
MIN_TLS13 = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
MinProtocol = TLSv1.3
"""


def write(server, env, trust="", wrap=lambda argv: argv):
    connection = (f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};"
                  f"database=master;encrypt=true{trust}")
    base = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF")}
    start = time.monotonic()
    done = subprocess.run(wrap([sys.executable, "-c", WRITE]), capture_output=True, text=True, timeout=120,
                          env={**base, "CONNECTION": connection, **env})
    assert time.monotonic() - start < 60
    assert done.returncode in (0, 1), done.stderr
    assert done.stderr == "", done.stderr
    result = json.loads(done.stdout)
    assert ("written" in result) == (done.returncode == 0)
    return result


@pytest.fixture
def server(tds_server_factory, tds_pki):
    return tds_server_factory(encryption="on", tls_cert=str(tds_pki.server_cert), tls_key=str(tds_pki.server_key),
                              tls_max_version="TLSv1_3", tls_tickets=0)


@pytest.mark.parametrize("configured", [False, True], ids=["no configuration", "MinProtocol TLSv1.3"])
def test_a_configuration_that_requires_tls13_fails_the_call_naming_it(server, tds_pki, tmp_path, configured):
    env = {"SSL_CERT_FILE": str(tds_pki.ca_cert)}
    if configured:
        (tmp_path / "openssl.cnf").write_text(MIN_TLS13)
        env["OPENSSL_CONF"] = str(tmp_path / "openssl.cnf")
    result = write(server, env)
    if not configured:
        assert result == {"written": True}
        assert server.rows("answer") == [(42,)]
        assert server.connections[-1].tls_version == "TLSv1.2"
        return
    assert "the OpenSSL configuration of this system requires TLSv1.3 or later (MinProtocol)" in result["cause"], result
    assert "this client supports TLSv1.2 only" in result["cause"], result
    assert server.table("answer") is None
    assert not any(c.tls or c.logged_in for c in server.connections)


@pytest.mark.parametrize("trusted", [False, True], ids=["nothing to trust", "the connection names its CA"])
def test_a_system_without_ca_certificates_names_what_was_looked_for(server, tds_pki, trusted):
    trust = f";trustservercertificateca={tds_pki.ca_cert}" if trusted else ""
    result = write(server, {}, trust=trust, wrap=hidden)
    if trusted:
        assert result == {"written": True}
        return
    cause = result["cause"]
    assert "certificate verify failed (unable to get local issuer certificate); no CA certificates found: " \
           "SSL_CERT_FILE and SSL_CERT_DIR are unset and none of " in cause, cause
    assert all(bundle in cause for bundle in BUNDLES), cause
    assert server.table("answer") is None
