from tds_server.fixtures import tds_pki, tds_server, tds_server_factory, tds_server_process  # noqa: F401
