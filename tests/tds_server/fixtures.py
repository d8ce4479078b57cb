"""Pytest fixtures that start the TDS test server in-process on an ephemeral port.

Use from any test directory's conftest.py:

    from tds_server.fixtures import tds_server, tds_server_factory, tds_server_process, tds_pki  # noqa: F401

`tds_server` is a started ServerThread with the SQL login LOGIN_USER / LOGIN_PASSWORD;
`tds_server_factory(**ServerConfig fields)` starts more (TLS, NTLM, FEDAUTH, sink) and stops them at teardown;
`tds_server_process` runs it as a separate process with the same inspection (process.ServerProcess);
`tds_pki` generates a test CA, a server certificate for localhost/127.0.0.1 and a mismatched-host certificate.
"""
import pytest

from .server import ServerThread

LOGIN_USER = "sa"
LOGIN_PASSWORD = "Passw0rd!"


def start_server(**config):
    config.setdefault("logins", {LOGIN_USER: LOGIN_PASSWORD})
    return ServerThread(**config).start()


@pytest.fixture
def tds_server_factory():
    started = []

    def make(**config):
        srv = start_server(**config)
        started.append(srv)
        return srv

    yield make
    for srv in started:
        srv.stop()


@pytest.fixture
def tds_server(tds_server_factory):
    return tds_server_factory()


@pytest.fixture
def tds_server_process():
    """The server in its own process (see process.py), for code under test that may hold the GIL."""
    from .process import ServerProcess
    srv = ServerProcess(logins={LOGIN_USER: LOGIN_PASSWORD})
    yield srv
    srv.stop()


@pytest.fixture
def tds_pki(tmp_path):
    from .certs import make_test_pki
    return make_test_pki(tmp_path / "pki")
