"""The configure step stops on an Arrow, Parquet or DuckDB of another version than the code is
written for, naming both; the versions found here pass. Each case configures a small project that
includes cmake/dependency_versions.cmake with the versions given (DuckDB's read from a library: the
real one, or a stand-in built here that reports another version)."""
import re
import subprocess

import pytest

from qv_testing import SOURCE_DIR

FAKE_DUCKDB = 'const char *duckdb_library_version(void) { return "%s"; }\n'


def debian_version(package):
    """The upstream version of an installed Debian package (independent of what the libraries say)."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    return re.match(r"(?:\d+:)?([0-9.]+)", out).group(1)


def configure(tmp_path, arrow, parquet, duckdb):
    project = tmp_path / "project"
    project.mkdir()
    if duckdb is None:
        find_duckdb = "find_library(QV_DUCKDB_LIB duckdb REQUIRED)"
    else:
        (tmp_path / "fake.c").write_text(FAKE_DUCKDB % duckdb)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(tmp_path / "libduckdb.so"), str(tmp_path / "fake.c")],
                       check=True, capture_output=True, timeout=60)
        find_duckdb = f'set(QV_DUCKDB_LIB "{tmp_path / "libduckdb.so"}")'
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.28)\nproject(versions C)\n"
        f"set(Arrow_VERSION {arrow})\nset(Parquet_VERSION {parquet})\n{find_duckdb}\n"
        f"include({SOURCE_DIR}/cmake/dependency_versions.cmake)\n")
    return subprocess.run(["cmake", "-S", str(project), "-B", str(tmp_path / "build"), "-G", "Ninja"],
                          capture_output=True, text=True, timeout=120)


def test_the_versions_of_the_toolchain_root_pass(tmp_path):
    arrow, duckdb = debian_version("libarrow-dev"), debian_version("libduckdb-dev")
    done = configure(tmp_path, arrow, debian_version("libparquet-dev"), None)
    assert done.returncode == 0, done.stderr
    assert f"quorvel: DuckDB {duckdb} (written for" in done.stdout
    assert f"quorvel: Arrow {arrow} (written for" in done.stdout


@pytest.mark.parametrize("arrow, parquet, duckdb, refusal", [
    ("24.0.0", "25.0.0", "v2.0.0", "written for Arrow 25.x, found Arrow 24.0.0"),
    ("250.1.0", "25.0.0", "v2.0.0", "written for Arrow 25.x, found Arrow 250.1.0"),
    ("25.0.0", "26.0.0", "v2.0.0", "written for Parquet 25.x, found Parquet 26.0.0"),
    ("25.0.0", "25.0.0", "v1.4.2", "written for DuckDB 2.0.x, found DuckDB 1.4.2"),
    ("25.0.0", "25.0.0", "v2.1.0", "written for DuckDB 2.0.x, found DuckDB 2.1.0"),
    ("25.1.2", "25.1.2", "v2.0.7", None),
])
def test_another_version_stops_the_configure_naming_both(tmp_path, arrow, parquet, duckdb, refusal):
    done = configure(tmp_path, arrow, parquet, duckdb)
    if refusal is None:
        assert done.returncode == 0, done.stderr
        assert "quorvel: DuckDB 2.0.7 (written for 2.0.x)" in done.stdout
    else:
        assert done.returncode != 0
        assert refusal in " ".join(done.stderr.split()), done.stderr
