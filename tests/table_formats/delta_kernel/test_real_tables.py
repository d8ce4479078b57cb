"""Every real table under delta-tables loads, or fails with the error its feature calls for."""
import pytest

from conftest import DELTA_TABLES
from table_formats.delta_kernel.snapshot_tool import snapshot

# Tables this reader refuses, with the text the error must contain.
EXPECTED_FAILURES = {
    "delta-rs/simple_table_features": "unsupported Delta minReaderVersion 5",
    "delta-rs/spark-shredded-variant-preview-delta": "unsupported Delta reader feature 'variantShredding-preview'",
    "delta-rs/spark-variant-checkpoint": "unsupported Delta reader feature 'variantType-preview'",
    "delta-rs/spark-variant-stable-feature-checkpoint": "unsupported Delta reader feature 'variantType'",
    "kernel/table-with-geo": "unsupported Delta reader feature 'geospatial'",
    "kernel/unshredded-variant": "unsupported Delta reader feature 'variantType-preview'",
    "spark/variant-stats-nested-no-checkpoint": "unsupported Delta reader feature 'variantShredding-preview'",
    "spark/variant-stats-no-checkpoint": "unsupported Delta reader feature 'variantType'",
    "spark/variant-stats-state-reconstruction": "unsupported Delta reader feature 'variantType'",
    "spark/variant-stats-with-struct-no-checkpoint": "unsupported Delta reader feature 'variantShredding-preview'",
    # Only a .crc file is left in its log.
    "kernel/crc-malformed": "has no commit or checkpoint files",
}


def all_tables():
    return sorted(str(p.parent.relative_to(DELTA_TABLES)) for p in DELTA_TABLES.rglob("_delta_log") if p.is_dir())


@pytest.mark.parametrize("table", all_tables())
def test_table_loads_or_fails_clearly(table):
    out = snapshot(DELTA_TABLES / table)
    if table in EXPECTED_FAILURES:
        assert EXPECTED_FAILURES[table] in out.get("error", ""), out
        return
    assert "error" not in out, out["error"]
    assert out["version"] >= 0
    assert out["protocol"]["min_reader_version"] in (1, 2, 3)
    assert out["schema"]
    for f in out["files"]:
        assert f["path"] and f["size"] >= 0


def test_expected_failures_exist():
    tables = set(all_tables())
    assert set(EXPECTED_FAILURES) <= tables
