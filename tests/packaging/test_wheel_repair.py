"""tools/wheel_repair.py on small wheels built here: what it bundles and renames, and the wheels it
refuses (a needed library that cannot be bundled fails the build, no wheel is written)."""
import re
import subprocess
import sys
import zipfile

from qv_testing import SOURCE_DIR

REPAIR = SOURCE_DIR / "tools" / "wheel_repair.py"


def cc(*args):
    done = subprocess.run(["cc", *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def toy_wheel(tmp_path, extension):
    """A linux_x86_64 wheel holding `extension` as toy/__init__.abi3.so."""
    wheel = tmp_path / "toy-1.0-cp312-abi3-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        z.write(extension, "toy/__init__.abi3.so")
        z.writestr("toy-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: false\nTag: cp312-abi3-linux_x86_64\n")
        z.writestr("toy-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: toy\nVersion: 1.0\n")
        z.writestr("toy-1.0.dist-info/RECORD", "")
    return wheel


def repair(wheel, out):
    return subprocess.run([sys.executable, REPAIR, wheel, out], capture_output=True, text=True, timeout=300)


def toy_library(tmp_path):
    """libtoy.so.1 with a versioned symbol (TOY_1), which the renamed copy must still provide by name."""
    (tmp_path / "toy.c").write_text("int toy_answer(void) { return 42; }\n")
    (tmp_path / "toy.map").write_text("TOY_1 { global: toy_answer; local: *; };\n")
    cc("-shared", "-fPIC", "-Wl,-soname,libtoy.so.1", f"-Wl,--version-script={tmp_path / 'toy.map'}",
       "-o", tmp_path / "lib" / "libtoy.so.1", tmp_path / "toy.c")


def test_bundles_renames_and_tags_by_the_c_library_needed(tmp_path):
    (tmp_path / "lib").mkdir()
    toy_library(tmp_path)
    (tmp_path / "ext.c").write_text("#include <zlib.h>\nint toy_answer(void);\n"
                                    "int probe(void) { return toy_answer() + (zlibVersion() != 0); }\n")
    cc("-shared", "-fPIC", "-o", tmp_path / "ext.so", tmp_path / "ext.c", tmp_path / "lib" / "libtoy.so.1", "-lz",
       f"-Wl,-rpath,{tmp_path / 'lib'}")
    done = repair(toy_wheel(tmp_path, tmp_path / "ext.so"), tmp_path / "out")
    assert done.returncode == 0, done.stderr
    [wheel] = (tmp_path / "out").glob("*.whl")
    unpacked = tmp_path / "unpacked"
    zipfile.ZipFile(wheel).extractall(unpacked)
    libs = sorted(p.name for p in (unpacked / "toy.libs").iterdir())
    assert [re.sub(r"-[0-9a-f]{8}\.so", ".so", n) for n in libs] == ["libtoy.so.1", "libz.so.1"]
    # The renamed library still loads and answers, by its new name and version, without the originals.
    (tmp_path / "lib" / "libtoy.so.1").unlink()
    extension = unpacked / "toy" / "__init__.abi3.so"
    probe = subprocess.run([sys.executable, "-c", f"import ctypes; print(ctypes.CDLL('{extension}').probe())"],
                           capture_output=True, text=True, timeout=60)
    assert probe.stdout == "43\n", probe.stderr
    # The tag dates the highest GLIBC_2.N any file takes a symbol of (objdump's reading, not the tool's).
    floor = 0
    for path in [extension, *(unpacked / "toy.libs").iterdir()]:
        symbols = subprocess.run(["objdump", "--dynamic-syms", str(path)], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        floor = max([floor, *(int(m) for m in re.findall(r"\*UND\*\s+\S+\s+\(?GLIBC_2\.(\d+)", symbols))])
    assert wheel.name == f"toy-1.0-cp312-abi3-manylinux_2_{floor}_x86_64.whl"
    assert f"tag: cp312-abi3-manylinux_2_{floor}_x86_64" in done.stdout
    record = (unpacked / "toy-1.0.dist-info" / "RECORD").read_text().splitlines()
    assert sorted(line.split(",")[0] for line in record) == \
        sorted(p.relative_to(unpacked).as_posix() for p in unpacked.rglob("*") if p.is_file())


def test_a_library_the_loader_cannot_find_fails_the_build(tmp_path):
    (tmp_path / "lib").mkdir()
    toy_library(tmp_path)
    (tmp_path / "ext.c").write_text("int toy_answer(void);\nint probe(void) { return toy_answer(); }\n")
    cc("-shared", "-fPIC", "-o", tmp_path / "ext.so", tmp_path / "ext.c", tmp_path / "lib" / "libtoy.so.1")
    (tmp_path / "lib" / "libtoy.so.1").unlink()  # linked, then gone: nothing can bundle it
    done = repair(toy_wheel(tmp_path, tmp_path / "ext.so"), tmp_path / "out")
    assert done.returncode == 1
    assert "libtoy.so.1" in done.stderr and "not find" in done.stderr, done.stderr
    assert not (tmp_path / "out").exists() or list((tmp_path / "out").glob("*.whl")) == []
