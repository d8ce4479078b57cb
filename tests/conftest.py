"""Fixtures shared by every test directory; shared paths live in qv_testing."""
import pytest


@pytest.fixture(scope="session")
def moto_s3():
    """A local S3 server (moto) with checked credentials and one bucket; see moto_s3_server.py."""
    from moto_s3_server import MotoS3

    server = MotoS3().start()
    yield server
    server.stop()
