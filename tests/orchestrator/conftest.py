from tds_server.fixtures import tds_server, tds_server_factory  # noqa: F401
