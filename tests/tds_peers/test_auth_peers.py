"""NTLM (SSPI) and FEDAUTH logins from real clients, and the server's NTLM primitives on published vectors."""
import pytest

from peers import freetds_env, tedious, tsql
from tds_server import ntlm

USERS = [("CORP", "alice", "Secr3t!pw")]


@pytest.mark.parametrize("data, digest", [  # RFC 1320, appendix A.5
    (b"", "31d6cfe0d16ae931b73c59d7e0c089c0"),
    (b"a", "bde52cb31de33e46245e05fbdbd6fb24"),
    (b"abc", "a448017aaf21d8525fc10ae87aa6729d"),
    (b"message digest", "d9130a8164549fe818874806e1c7014b"),
    (b"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"),
])
def test_md4_matches_rfc1320(data, digest):
    assert ntlm.md4(data).hex() == digest


def test_ntowfv2_matches_ms_nlmp_example():
    # MS-NLMP 4.2.4.1.1: User "User", UserDom "Domain", Passwd "Password"
    assert ntlm.nt_owf_v2("Password", "User", "Domain").hex() == "0c868a403bfd7a93a3001ef22ef02e3f"


def test_rc4_matches_rfc6229_first_bytes():
    # RFC 6229, key 0x0102030405, keystream offset 0
    assert ntlm.rc4(bytes.fromhex("0102030405"), bytes(16)).hex() == "b2396305f03dc027ccc3524a0a1118a8"


def test_freetds_ntlmv2_login(tds_server_factory, tmp_path):
    server = tds_server_factory(windows_users=USERS)
    env = freetds_env(tmp_path, server)
    out = tsql(env, "SELECT SUSER_SNAME() AS who", user="CORP\\alice", password="Secr3t!pw")
    assert "CORP\\alice" in out.stdout, out.stdout + out.stderr
    conn = server.connections[-1]
    assert conn.auth == "ntlm" and conn.logged_in and conn.domain == "CORP"


def test_freetds_ntlm_wrong_password_fails(tds_server_factory, tmp_path):
    server = tds_server_factory(windows_users=USERS)
    out = tsql(freetds_env(tmp_path, server), "SELECT 1", user="CORP\\alice", password="wrong")
    assert "Login failed" in out.stdout + out.stderr
    assert server.connections[-1].login_error == "NTLMv2 response does not match the password"


@pytest.mark.parametrize("password, ok", [("Secr3t!pw", True), ("nope", False)])
def test_tedious_ntlm_login(tds_server_factory, password, ok):
    server = tds_server_factory(windows_users=USERS)
    res = tedious(server, [{"sql": "SELECT 5 AS five"}],
                  auth={"type": "ntlm", "options": {"userName": "alice", "password": password, "domain": "CORP"}})
    assert res["connected"] is ok, res
    assert server.connections[-1].auth == "ntlm"
    if ok:
        assert res["steps"][0]["rows"] == [[5]]


@pytest.mark.parametrize("token, ok", [("good-token", True), ("bad-token", False)])
def test_tedious_access_token_login(tds_server_factory, tds_pki, token, ok):
    server = tds_server_factory(fedauth_tokens={"good-token"}, encryption="off", tls_cert=str(tds_pki.server_cert),
                                tls_key=str(tds_pki.server_key))
    res = tedious(server, [{"sql": "SELECT 6 AS six"}], encrypt=True, ca_file=tds_pki.ca_cert, host="localhost",
                  auth={"type": "azure-active-directory-access-token", "options": {"token": token}})
    assert res["connected"] is ok, res
    conn = server.connections[-1]
    assert conn.auth == "fedauth" and conn.logged_in is ok


@pytest.mark.parametrize("password, reason", [("Secr3t!pw", None), ("wrong", "NTLMv2 response does not match the password")])
def test_gss_ntlmssp_tokens_verify(password, reason):
    from gss_ntlm import NtlmInitiator
    client = NtlmInitiator("alice", "CORP", password)
    negotiate = client.negotiate()
    challenge = ntlm.make_challenge(negotiate, "CORP", "QUORVEL-TEST")
    result = ntlm.verify_authenticate(challenge, client.authenticate(challenge.message), USERS)
    assert (result.ok, result.reason, result.user, result.domain) == (reason is None, reason, "alice", "CORP")
