"""Includes follow the layers: an area may include itself and the areas it builds on, never one above.
Order of building: support, then report (errors, reports), observability, the TDS client, Arrow to SQL
Server, the SQL Server writer; beside them Delta (table_formats) and the engine (query_engine); the
orchestrator over all of them, and the Python module on top."""
import re

from qv_testing import SOURCE_DIR

SHARED_BASE = {"support", "report", "observability"}
MAY_INCLUDE = {
    "support": set(),
    "report": {"support"},
    "observability": {"support", "report"},
    "tds_client": SHARED_BASE,
    "arrow_mssql": SHARED_BASE | {"tds_client"},
    "sql_server": SHARED_BASE | {"tds_client", "arrow_mssql"},
    "table_formats": SHARED_BASE,
    "query_engine": SHARED_BASE | {"table_formats"},
    "orchestrator": SHARED_BASE | {"tds_client", "arrow_mssql", "sql_server", "table_formats", "query_engine"},
    "python_binding": SHARED_BASE | {"orchestrator", "table_formats", "query_engine", "sql_server", "arrow_mssql",
                                     "tds_client"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)


def test_every_area_is_placed():
    areas = {p.name for p in (SOURCE_DIR / "src").iterdir() if p.is_dir()} - {"arrow_mssql_direct"}
    assert areas == set(MAY_INCLUDE)


def test_no_include_climbs_a_layer():
    climbing = []
    for area, allowed in MAY_INCLUDE.items():
        for path in sorted((SOURCE_DIR / "src" / area).rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h"):
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if target != area and target not in allowed and (SOURCE_DIR / "src" / target).is_dir():
                    climbing.append(f"{path.relative_to(SOURCE_DIR)} includes {target}/")
    assert climbing == []
