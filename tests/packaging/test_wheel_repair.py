"""tools/wheel_repair.py on small wheels built here: what it bundles and renames, what it leaves to the
system (the C library and the C++ runtime), the process-wide bindings it takes out of the copies, and
the wheels it refuses (no wheel is written then)."""
import ctypes.util
import re
import subprocess
import sys
import zipfile

import pytest

from qv_testing import SOURCE_DIR

REPAIR = SOURCE_DIR / "tools" / "wheel_repair.py"


def cc(*args, compiler="cc"):
    done = subprocess.run([compiler, *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def entry_only(tmp_path):
    """The linker option that exports PyInit_toy and nothing else, as the real module is linked."""
    (tmp_path / "entry.map").write_text("{ global: PyInit_toy; local: *; };\n")
    return f"-Wl,--version-script={tmp_path / 'entry.map'}"


def dyn_syms(path):
    """[(name, type, binding, section)] from readelf's .dynsym listing."""
    out = subprocess.run(["readelf", "-W", "--dyn-syms", str(path)], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    return [(f[7].split("@")[0], f[3], f[4], f[6]) for f in (line.split() for line in out.splitlines())
            if len(f) >= 8 and f[0].rstrip(":").isdigit()]


def unpack(wheel, to):
    zipfile.ZipFile(wheel).extractall(to)
    return to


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
                                    "int PyInit_toy(void) { return toy_answer() + (zlibVersion() != 0); }\n")
    cc("-shared", "-fPIC", "-o", tmp_path / "ext.so", tmp_path / "ext.c", tmp_path / "lib" / "libtoy.so.1", "-lz",
       f"-Wl,-rpath,{tmp_path / 'lib'}", entry_only(tmp_path))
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
    probe = subprocess.run([sys.executable, "-c", f"import ctypes; print(ctypes.CDLL('{extension}').PyInit_toy())"],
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
    (tmp_path / "ext.c").write_text("int toy_answer(void);\nint PyInit_toy(void) { return toy_answer(); }\n")
    cc("-shared", "-fPIC", "-o", tmp_path / "ext.so", tmp_path / "ext.c", tmp_path / "lib" / "libtoy.so.1",
       entry_only(tmp_path))
    (tmp_path / "lib" / "libtoy.so.1").unlink()  # linked, then gone: nothing can bundle it
    done = repair(toy_wheel(tmp_path, tmp_path / "ext.so"), tmp_path / "out")
    assert done.returncode == 1
    assert "libtoy.so.1" in done.stderr and "not find" in done.stderr, done.stderr
    assert not (tmp_path / "out").exists() or list((tmp_path / "out").glob("*.whl")) == []


# A C++ library whose inline function's static is STB_GNU_UNIQUE (g++ makes it so), and a C++ extension
# that counts through the library's call (one counter); inlining counter() itself would give the
# extension a hidden second one.
COUNTER_HPP = "inline int& counter() { static int n = 0; return n; }\nint bump();\n"
COUNTER_LIB = '#include "counter.hpp"\nint bump() { return ++counter(); }\n'
COUNTER_EXT = ('#include "counter.hpp"\n#include <string>\n'
               'extern "C" __attribute__((visibility("default"))) int PyInit_toy() {\n'
               '    bump(); bump(); return bump() + int(std::to_string(40).size());\n}\n')


def counter_wheel(tmp_path, ext_source=COUNTER_EXT):
    (tmp_path / "lib").mkdir()
    (tmp_path / "counter.hpp").write_text(COUNTER_HPP)
    (tmp_path / "counter.cpp").write_text(COUNTER_LIB)
    (tmp_path / "ext.cpp").write_text(ext_source)
    library = tmp_path / "lib" / "libcounter.so.1"
    cc("-shared", "-fPIC", "-Wl,-soname,libcounter.so.1", "-o", library, tmp_path / "counter.cpp", compiler="c++")
    cc("-shared", "-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-o", tmp_path / "ext.so",
       tmp_path / "ext.cpp", library, f"-Wl,-rpath,{tmp_path / 'lib'}", entry_only(tmp_path), compiler="c++")
    return toy_wheel(tmp_path, tmp_path / "ext.so"), library


def test_the_cxx_runtime_stays_the_systems_and_copies_bind_nothing_process_wide(tmp_path):
    wheel, library = counter_wheel(tmp_path)
    counter = "_Z7counterv"
    static = "_ZZ7countervE1n"
    assert (static, "OBJECT", "UNIQUE") in {s[:3] for s in dyn_syms(library)}  # what the fixture is about
    done = repair(wheel, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    [repaired] = (tmp_path / "out").glob("*.whl")
    unpacked = unpack(repaired, tmp_path / "unpacked")
    libs = sorted((unpacked / "toy.libs").iterdir())
    # Only the library: libstdc++ and libgcc_s are the system's, needed by their own names.
    assert [re.sub(r"-[0-9a-f]{8}\.so", ".so", p.name) for p in libs] == ["libcounter.so.1"]
    extension = unpacked / "toy" / "__init__.abi3.so"
    for path in (extension, *libs):
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", subprocess.run(["readelf", "-d", str(path)], capture_output=True,
                                                                   text=True, check=True, timeout=60).stdout)
        assert ("libstdc++.so.6" in needed) == (path == extension), needed  # the library uses nothing of it
        assert not any(n.startswith(("libstdc++-", "libgcc_s-")) for n in needed)
        assert [s for s in dyn_syms(path) if s[2] == "UNIQUE"] == []
    # The copy's static is an ordinary global now, still defined, and the one both sides use.
    assert (static, "OBJECT", "GLOBAL") in {s[:3] for s in dyn_syms(libs[0])}
    assert counter in {s[0] for s in dyn_syms(libs[0]) if s[3] != "UND"}
    library.unlink()
    probe = subprocess.run([sys.executable, "-c", f"import ctypes; print(ctypes.CDLL('{extension}').PyInit_toy())"],
                           capture_output=True, text=True, timeout=60)
    assert (probe.returncode, probe.stdout) == (0, "5\n"), probe.stderr
    # The runtime versions printed are the newest each file takes a symbol of (objdump's reading).
    needs = {}
    for path in (extension, *libs):
        symbols = subprocess.run(["objdump", "--dynamic-syms", str(path)], capture_output=True, text=True, check=True,
                                 timeout=60).stdout
        for prefix, version in re.findall(r"\*UND\*\s+\S+\s+\(?(GLIBCXX|CXXABI|GCC)_([0-9.]+)", symbols):
            key = tuple(map(int, version.split(".")))
            needs[prefix] = max(needs.get(prefix, key), key)
    assert "GLIBCXX" in needs
    for prefix, version in needs.items():
        assert re.search(rf"^C\+\+ runtime \(the system's\): {prefix}_{'.'.join(map(str, version))} or newer",
                         done.stdout, re.MULTILINE), done.stdout


def refused(tmp_path, wheel, *fragments):
    done = repair(wheel, tmp_path / "out")
    assert done.returncode == 1, done.stdout + done.stderr
    for fragment in fragments:
        assert fragment in done.stderr, done.stderr
    assert not (tmp_path / "out").exists() or list((tmp_path / "out").glob("*.whl")) == []


def test_an_extension_that_exports_more_than_its_entry_point_is_refused(tmp_path):
    (tmp_path / "ext.c").write_text("int toy_helper(void) { return 1; }\nint PyInit_toy(void) { return toy_helper(); }\n")
    cc("-shared", "-fPIC", "-o", tmp_path / "ext.so", tmp_path / "ext.c")
    refused(tmp_path, toy_wheel(tmp_path, tmp_path / "ext.so"), "exports 1 symbol(s) besides PyInit_toy", "toy_helper")


def test_an_extension_with_its_own_copy_of_a_librarys_static_is_refused(tmp_path):
    # The extension's counter() is inlined and hidden: its static is a second one beside the library's.
    wheel, _ = counter_wheel(tmp_path, COUNTER_EXT.replace("return bump()", "return ++counter()"))
    refused(tmp_path, wheel, "holds its own copy of 1 static(s) that libcounter.so.1 defines too", "_ZZ7countervE1n")


def test_a_library_needing_another_cxx_runtime_is_refused(tmp_path):
    # A library by the name of LLVM's C++ runtime: whatever it holds, the wheel must not carry it.
    (tmp_path / "lib").mkdir()
    (tmp_path / "rt.c").write_text("int rt_answer(void) { return 7; }\n")
    cc("-shared", "-fPIC", "-Wl,-soname,libc++.so.1", "-o", tmp_path / "lib" / "libc++.so.1", tmp_path / "rt.c")
    (tmp_path / "ext.c").write_text("int rt_answer(void);\nint PyInit_toy(void) { return rt_answer(); }\n")
    cc("-shared", "-fPIC", "-o", tmp_path / "ext.so", tmp_path / "ext.c", tmp_path / "lib" / "libc++.so.1",
       f"-Wl,-rpath,{tmp_path / 'lib'}", entry_only(tmp_path))
    refused(tmp_path, toy_wheel(tmp_path, tmp_path / "ext.so"), "libc++.so.1, a C++ runtime of its own")


def test_a_unique_symbol_the_runtime_defines_too_is_refused(tmp_path):
    """A library holding its own std::messages<char>::id (a locale facet id, STB_GNU_UNIQUE in libstdc++):
    made global, its copy would part from the runtime's, so the repair refuses it."""
    facet_id = "_ZNSt8messagesIcE2idE"
    runtime = ctypes.util.find_library("stdc++")
    assert facet_id in {s[0] for s in dyn_syms(f"/usr/lib/x86_64-linux-gnu/{runtime}") if s[3] != "UND"}
    (tmp_path / "lib").mkdir()
    (tmp_path / "facet.s").write_text(f".data\n.globl {facet_id}\n.type {facet_id}, @gnu_unique_object\n"
                                      f".size {facet_id}, 8\n{facet_id}:\n.quad 0\n"
                                      ".text\n.globl facet_answer\nfacet_answer:\nmovl $5, %eax\nret\n"
                                      '.section .note.GNU-stack,"",@progbits\n')
    cc("-shared", "-fPIC", "-Wl,-soname,libfacet.so.1", "-o", tmp_path / "lib" / "libfacet.so.1", tmp_path / "facet.s")
    (tmp_path / "ext.c").write_text("int facet_answer(void);\nint PyInit_toy(void) { return facet_answer(); }\n")
    cc("-shared", "-fPIC", "-o", tmp_path / "ext.so", tmp_path / "ext.c", tmp_path / "lib" / "libfacet.so.1",
       f"-Wl,-rpath,{tmp_path / 'lib'}", entry_only(tmp_path))
    assert (facet_id, "OBJECT", "UNIQUE") in {s[:3] for s in dyn_syms(tmp_path / "lib" / "libfacet.so.1")}
    refused(tmp_path, toy_wheel(tmp_path, tmp_path / "ext.so"), "libfacet.so.1 defines _ZNSt8messagesIcE2idE")


@pytest.mark.parametrize("runtime_first", [True, False], ids=["runtime first", "allocator first"])
def test_a_library_defining_operator_new_comes_after_the_cxx_runtime(tmp_path, runtime_first):
    """A bundled library that replaces operator new and delete (as mimalloc's does): the extension must
    need libstdc++ before it, or libstdc++'s own allocations, bound in the extension's lookup order,
    would come from that library while other modules free them with the runtime's."""
    (tmp_path / "lib").mkdir()
    (tmp_path / "alloc.cpp").write_text("#include <cstdlib>\n#include <new>\n"
                                        "void* operator new(std::size_t n) { return std::malloc(n ? n : 1); }\n"
                                        "void operator delete(void* p) noexcept { std::free(p); }\n"
                                        'extern "C" int alloc_answer() { return 6; }\n')
    cc("-shared", "-fPIC", "-Wl,-soname,liballoc.so.1", "-o", tmp_path / "lib" / "liballoc.so.1", tmp_path / "alloc.cpp",
       compiler="c++")
    (tmp_path / "ext.cpp").write_text('#include <string>\nextern "C" int alloc_answer();\n'
                                      'extern "C" __attribute__((visibility("default"))) int PyInit_toy() '
                                      '{ return alloc_answer() + int(std::to_string(1).size()); }\n')
    order = ["-Wl,--no-as-needed", "-lstdc++", tmp_path / "lib" / "liballoc.so.1"]
    cc("-shared", "-fPIC", "-fvisibility=hidden", "-o", tmp_path / "ext.so", tmp_path / "ext.cpp",
       *(order if runtime_first else order[:1] + order[:0:-1]), f"-Wl,-rpath,{tmp_path / 'lib'}",
       entry_only(tmp_path), compiler="c++")
    wheel = toy_wheel(tmp_path, tmp_path / "ext.so")
    if runtime_first:
        done = repair(wheel, tmp_path / "out")
        assert done.returncode == 0, done.stderr
    else:
        refused(tmp_path, wheel, "defines operator new and delete", "before libstdc++.so.6")
