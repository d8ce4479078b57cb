"""The type stubs match the built module (mypy's stubtest), and the demo type-checks against them."""
import os
import subprocess
import sys

from qv_testing import SOURCE_DIR

STUBS = SOURCE_DIR / "src/python_binding/stubs"


def run_mypy(tmp_path, *arguments):
    # The stubs as the package `quorvel` (what the wheel installs); no configuration of the checkout.
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs/quorvel").symlink_to(STUBS)
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    env = {**os.environ, "MYPYPATH": str(tmp_path / "stubs")}
    return subprocess.run([sys.executable, "-m", *arguments], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)


def test_stubs_match_the_module(tmp_path):
    result = run_mypy(tmp_path, "mypy.stubtest", "--mypy-config-file", "mypy.ini", "quorvel")
    assert result.returncode == 0, result.stdout + result.stderr


def mypy(tmp_path, *arguments):
    return run_mypy(tmp_path, "mypy", "--config-file", "mypy.ini", "--cache-dir", str(tmp_path / "cache"), *arguments)


def test_demo_type_checks(tmp_path):
    result = mypy(tmp_path, "--strict", str(SOURCE_DIR / "examples/demo.py"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_types_follow_the_module(tmp_path):
    # delta_lake gives a pending source without a name and a Table with one; the classes the system
    # makes cannot be constructed (a call never returns).
    probe = tmp_path / "probe.py"
    probe.write_text(
        "import quorvel\n"
        "s = quorvel.Session(target_partitions=4)\n"
        "reveal_type(s.delta_lake('x'))\n"
        "reveal_type(s.delta_lake('x', name='t'))\n"
        "def a() -> None: reveal_type(quorvel.Table())\n"
        "def b() -> None: reveal_type(quorvel.PendingDeltaSource())\n"
        "def c() -> None: reveal_type(quorvel.MssqlOutputSpec())\n"
        "def d() -> None: reveal_type(quorvel.PanicException('x'))\n")
    result = mypy(tmp_path, str(probe))
    revealed = [line.split("Revealed type is ", 1)[1] for line in result.stdout.splitlines() if "Revealed type" in line]
    assert revealed == ['"quorvel.PendingDeltaSource"', '"quorvel.Table"', '"Never"', '"Never"', '"Never"',
                        '"quorvel.PanicException"'], result.stdout


def test_stub_class_docstrings_are_the_modules():
    # What an editor shows from the stubs is what help() shows from the module.
    import ast
    import inspect

    import quorvel

    tree = ast.parse((STUBS / "__init__.pyi").read_text())
    stubbed = {node.name: ast.get_docstring(node) for node in tree.body if isinstance(node, ast.ClassDef)}
    for name in ("Session", "Table", "PendingDeltaSource", "MssqlOutputSpec"):
        module_doc = getattr(quorvel, name).__doc__
        assert stubbed[name] == inspect.cleandoc(module_doc), name
