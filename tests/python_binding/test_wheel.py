"""The wheel installs into a fresh virtual environment and runs the demo from there.

Uses the newest wheel in dist/ (./dev wheel); on a fresh clone it builds one as ./dev wheel does, into a
build directory it removes again. The build directory sits beside build/ so that ccache (whose base
directory is the checkout's parent) hits the objects the ordinary build compiled.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
WHEEL_GLOB = "quorvel-*-cp312-abi3-*.whl"


@pytest.fixture
def wheel(tmp_path):
    built = sorted((SOURCE_DIR / "dist").glob(WHEEL_GLOB))
    if built:
        return built[-1]
    build_dir = SOURCE_DIR / "build-wheel-test"
    # The compiler named as the ordinary build names it: ccache keys on the name, and scikit-build-core
    # would otherwise take Python's (x86_64-linux-gnu-g++).
    env = dict(os.environ, CC="cc", CXX="c++",
               CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("QV_JOBS", str(min(8, os.cpu_count() or 1))))
    try:
        out = subprocess.run(
            [sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", str(tmp_path / "dist"),
             "-C", f"build-dir={build_dir}", "-C", "build.targets=quorvel", str(SOURCE_DIR)],
            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=540)
        assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)
    [wheel] = (tmp_path / "dist").glob(WHEEL_GLOB)
    return wheel


def test_wheel_installs_and_runs_the_demo(wheel, tmp_path):
    names = zipfile.ZipFile(wheel).namelist()
    for wanted in ("quorvel/__init__.abi3.so", "quorvel/__init__.pyi", "quorvel/py.typed"):
        assert wanted in names
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--quiet", str(wheel)], check=True, env=env)
    located = subprocess.run([str(python), "-c", "import quorvel; print(quorvel.__file__, quorvel.__version__)"],
                             check=True, capture_output=True, text=True, env=env, cwd=tmp_path).stdout
    assert str(venv) in located and "0.1.5" in located
    # A copy outside the checkout, so nothing beside the script can stand in for the installed package.
    demo_script = shutil.copy(SOURCE_DIR / "examples" / "demo.py", tmp_path / "demo.py")
    demo = subprocess.run([str(python), demo_script, "--source-dir", str(SOURCE_DIR)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert demo.returncode == 0, demo.stdout[-2000:] + demo.stderr[-2000:]
    assert "first rows of dbo.even_values: [(2,), (4,), (6,), (8,)]" in demo.stdout
