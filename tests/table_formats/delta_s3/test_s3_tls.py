"""S3 over HTTPS (moto with a test certificate) keeps the host's OpenSSL policy: libcurl's own TLS 1.2
floor never lowers a configured MinProtocol, a CipherString restriction holds, and a system without
any CA certificates gets an error naming what was looked for. The delta-snapshot tool runs as a child
process with its own OPENSSL_CONF."""
import json
import os
import subprocess
import time

import pytest

from moto_s3_server import MotoS3
from qv_testing import DELTA_TABLES
from system_cas import BUNDLES, hidden, openssl_config_file
from table_formats.delta_kernel.snapshot_tool import TOOL
from tds_server.certs import make_test_pki

TABLE = "kernel/table-with-dv-small"
ONLY_TLS12_AES128 = "MaxProtocol = TLSv1.2\nCipherString = ECDHE-ECDSA-AES128-GCM-SHA256"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def servers(pki, tmp_path_factory):
    """Two HTTPS moto servers holding the table: one as Python's ssl comes (TLS 1.2 and 1.3), one whose
    own OpenSSL configuration allows only TLS 1.2 with one cipher."""
    confs = tmp_path_factory.mktemp("server-conf")
    started = {}
    try:
        for name, env in [("modern", {}), ("tls12", {"OPENSSL_CONF": str(openssl_config_file(confs, "tls12", ONLY_TLS12_AES128))})]:
            server = MotoS3(tls=(pki.server_cert, pki.server_key, pki.ca_cert), env=env).start()
            started[name] = server
            url = server.upload(DELTA_TABLES / TABLE, "tls")
        yield started, url
    finally:
        for server in started.values():
            server.stop()


def run_tool(url, server, env, wrap=lambda argv: argv):
    argv = [str(TOOL), url] + [a for k, v in server.options().items() for a in ("--option", f"{k}={v}")]
    child_env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF")}
    start = time.monotonic()
    proc = subprocess.run(wrap(argv), capture_output=True, text=True, timeout=120, env={**child_env, **env})
    assert time.monotonic() - start < 60
    assert proc.returncode in (0, 1), proc.stderr
    out = json.loads(proc.stdout)
    assert ("error" in out) == (proc.returncode == 1), proc.stdout
    assert proc.stderr == (f"delta-snapshot: {out['error']}\n" if "error" in out else "")
    return out


def expect_table(out):
    assert "error" not in out, out
    local = subprocess.run([str(TOOL), str(DELTA_TABLES / TABLE)], capture_output=True, text=True, timeout=120,
                           check=True)
    assert {k: v for k, v in out.items() if k != "table_uri"} == \
        {k: v for k, v in json.loads(local.stdout).items() if k != "table_uri"}


def expect_outcome(out, words, absent=()):
    """The table read (words None), or an error holding every one of words and none of absent."""
    if words is None:
        expect_table(out)
        return
    assert "error" in out, out
    for word in words:
        assert word in out["error"], out["error"]
    for word in absent:
        assert word not in out["error"], out["error"]


# (case, the client's system_default lines or None for no OPENSSL_CONF, server, the error's words or
# None when the table must read)
POLICY_CASES = [
    ("no configuration, TLS 1.2 server", None, "tls12", None),
    ("no configuration, TLS 1.3 server", None, "modern", None),
    ("MinProtocol TLSv1.3, TLS 1.3 server", "MinProtocol = TLSv1.3", "modern", None),
    ("MinProtocol TLSv1.3, TLS 1.2 server", "MinProtocol = TLSv1.3", "tls12", ["SSL connect error", "protocol version"]),
    ("CipherString without the server's cipher", "CipherString = ECDHE-ECDSA-CHACHA20-POLY1305", "tls12",
     ["SSL connect error", "handshake failure"]),
    ("CipherString beside a TLS 1.3 server", "CipherString = ECDHE-ECDSA-CHACHA20-POLY1305", "modern", None),
]


@pytest.mark.parametrize("case, lines, which, words", POLICY_CASES, ids=[c[0] for c in POLICY_CASES])
def test_the_host_policy_is_a_floor_libcurl_keeps(servers, pki, tmp_path, case, lines, which, words):
    started, url = servers
    env = {"SSL_CERT_FILE": str(pki.ca_cert)}
    if lines is not None:
        env["OPENSSL_CONF"] = str(openssl_config_file(tmp_path, "client", lines))
    out = run_tool(url, started[which], env)
    expect_outcome(out, words)


NO_CAS = "no CA certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset and none of "


# (case, environment in the system without CAs, the error's words (None: reads), words it must lack)
TRUST_CASES = [
    # libcurl falls back on its compiled-in bundle and directory (Debian's), missing too
    ("nothing to trust anywhere", {}, [NO_CAS, "Problem with the SSL CA cert", *BUNDLES, "/etc/ssl/certs exists"], []),
    ("SSL_CERT_FILE names the CA", {"SSL_CERT_FILE": "ca"}, None, []),
    ("SSL_CERT_FILE names another CA", {"SSL_CERT_FILE": "other"}, ["unable to get local issuer certificate"],
     ["no CA certificates found"]),
]


@pytest.mark.parametrize("case, env, words, absent", TRUST_CASES, ids=[c[0] for c in TRUST_CASES])
def test_a_system_without_ca_certificates_says_what_was_looked_for(servers, pki, case, env, words, absent):
    started, url = servers
    files = {"ca": str(pki.ca_cert), "other": str(pki.self_signed_cert)}
    out = run_tool(url, started["modern"], {k: files[v] for k, v in env.items()}, wrap=hidden)
    expect_outcome(out, words, absent)
