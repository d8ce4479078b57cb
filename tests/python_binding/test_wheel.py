"""The wheel from ./dev wheel installs into a fresh virtual environment and runs the demo from there."""
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
WHEELS = sorted((SOURCE_DIR / "dist").glob("quorvel-*-cp312-abi3-*.whl"))

pytestmark = pytest.mark.skipif(not WHEELS, reason="no wheel in dist/ (build it with ./dev wheel)")


def test_wheel_contents():
    names = zipfile.ZipFile(WHEELS[-1]).namelist()
    for wanted in ("quorvel/__init__.abi3.so", "quorvel/__init__.pyi", "quorvel/py.typed"):
        assert wanted in names


def test_wheel_installs_and_runs_the_demo(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--quiet", str(WHEELS[-1])], check=True,
                   env=env)
    located = subprocess.run([str(python), "-c", "import quorvel; print(quorvel.__file__, quorvel.__version__)"],
                             check=True, capture_output=True, text=True, env=env, cwd=tmp_path).stdout
    assert str(venv) in located and "0.1.5" in located
    demo = subprocess.run([str(python), str(SOURCE_DIR / "examples" / "demo.py"), "--source-dir", str(SOURCE_DIR)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert demo.returncode == 0, demo.stdout[-2000:] + demo.stderr[-2000:]
    assert "first rows of dbo.even_values: [(2,), (4,), (6,), (8,)]" in demo.stdout
