import os
import pathlib

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
SHARED_DIR = pathlib.Path(os.environ.get("QV_SHARED_DIR", SOURCE_DIR.parent / "shared"))
DELTA_TABLES = SHARED_DIR / "delta-tables"
