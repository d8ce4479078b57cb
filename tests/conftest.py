import os
import pathlib

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
SHARED_DIR = pathlib.Path(os.environ.get("QV_SHARED_DIR", SOURCE_DIR.parent / "shared"))
DELTA_TABLES = SHARED_DIR / "delta-tables"


@pytest.fixture(scope="session")
def moto_s3():
    """A local S3 server (moto) with checked credentials and one bucket; see moto_s3_server.py."""
    from moto_s3_server import MotoS3

    server = MotoS3().start()
    yield server
    server.stop()
