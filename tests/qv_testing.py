"""Paths every Python test shares. Import from here, never from conftest: a conftest.py in another
test directory takes the module name "conftest" too and would shadow the root one."""
import os
import pathlib

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
SHARED_DIR = pathlib.Path(os.environ.get("QV_SHARED_DIR", SOURCE_DIR.parent / "shared"))
DELTA_TABLES = SHARED_DIR / "delta-tables"
