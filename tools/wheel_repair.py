#!/usr/bin/env python3
"""Makes the wheel that scikit-build-core built self-contained, for a bare Python on any x86-64 Linux
with a new enough glibc and C++ runtime.

Every shared library the extension needs, directly or through another, is copied into
`<name>.libs/` (`quorvel.libs/`) beside the package under a name of its own (a hash of its content
before the `.so`, so that another copy of the same library in the process is never taken for it),
stripped, and found through a RUNPATH relative to `$ORIGIN`. The C library family and the C++
runtime (libstdc++, libgcc_s) stay the system's, as manylinux has them: one C++ runtime in the
process. The platform tag is `manylinux_2_N_x86_64`, N the highest `GLIBC_2.N` version any of these
files needs, so pip installs the wheel only where the C library has all of them; the newest
`GLIBCXX_`, `CXXABI_` and `GCC_` versions needed are printed (the loader refuses the import where the
system's runtime lacks one). The extension's debug information goes into an archive beside the wheel.

A renamed copy still binds process-wide through its `STB_GNU_UNIQUE` symbols (the loader keeps one
definition of each for the whole process, whatever file it came from): the bundled libraries' are
made `STB_GLOBAL`, which binds within the module's own lookup scope only. That is sound only for
symbols the C++ runtime does not define (those must stay one with the runtime's), which is checked.

Usage: wheel_repair.py WHEEL OUT_DIR

Prints the tag, the runtime versions, the size and the bundled libraries; fails when a needed
library is neither found and bundled nor the system's, when a file needs glibc's private interface,
when a C++ runtime would be shipped, when an extension exports anything but its entry point
(`PyInit_<name>`) or holds a writable static that a shipped library or the runtime also defines (two
copies of one static), when it needs a library that defines operator new and delete before the C++
runtime, or when a shipped file still exports an `STB_GNU_UNIQUE` symbol.
"""
import base64
import hashlib
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

# The C library family: always the system's (a copy of any of them would not match its ld.so).
FAMILY = frozenset({"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
                    "libutil.so.1", "ld-linux-x86-64.so.2"})
# The C++ runtime: the system's, never bundled (a second copy shares half its state with the first
# through its STB_GNU_UNIQUE symbols). Every manylinux policy counts it as the system's.
CXX_RUNTIME = frozenset({"libstdc++.so.6", "libgcc_s.so.1"})
# Other C++ runtimes, which no file shipped may need (they would be a second runtime in the process).
FOREIGN_CXX_RUNTIME = re.compile(r"lib(c\+\+|c\+\+abi|unwind|supc\+\+|stdc\+\+|gcc_s)([.-].*)?\.so(\..*)?")
# The version names that date the C++ runtime a file needs, in the order printed.
RUNTIME_VERSIONS = (("GLIBCXX", "libstdc++.so.6"), ("CXXABI", "libstdc++.so.6"), ("GCC", "libgcc_s.so.1"))
# Operator new and delete in all their forms: a library that defines them (mimalloc does) must come after
# the C++ runtime in the extension's NEEDED entries, the order the loader looks symbols up in; else the
# runtime itself, loaded first by the extension, would bind its own allocations to that library.
ALLOCATION_OPERATORS = re.compile(r"_Z(?:nw|na|dl|da)[mP].*")
# Version names of the family that carry no number: the release that introduced each.
GLIBC_MARKERS = {"GLIBC_ABI_DT_RELR": (2, 36)}
TOOL_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
STB_GLOBAL, STB_GNU_UNIQUE, SHT_DYNSYM = 1, 10, 11
# Sections that are writable only while the loader relocates (RELRO) or hold no variables.
READ_ONLY_AFTER_RELOCATION = frozenset({".data.rel.ro", ".got", ".got.plt", ".init_array", ".fini_array",
                                        ".dynamic", ".preinit_array"})


class RepairError(Exception):
    pass


def run(*args):
    done = subprocess.run(args, capture_output=True, text=True, env=TOOL_ENV, timeout=300)
    if done.returncode != 0:
        raise RepairError(f"{' '.join(map(str, args))} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def dynamic_section(path):
    """(NEEDED names, SONAME or None, RUNPATH/RPATH or None) of an ELF file."""
    needed, soname, runpath = [], None, None
    for line in run("readelf", "--dynamic", "--wide", path).splitlines():
        value = re.search(r"\[(.*)\]", line)
        if "(NEEDED)" in line:
            needed.append(value.group(1))
        elif "(SONAME)" in line:
            soname = value.group(1)
        elif "(RUNPATH)" in line or "(RPATH)" in line:
            runpath = value.group(1)
    return needed, soname, runpath


def machine(path):
    found = re.search(r"Machine:\s*(.*)", run("readelf", "--file-header", "--wide", path))
    return found.group(1).strip() if found else ""


def version_needs(path):
    """{needed file: {version names}} from the file's .gnu.version_r."""
    needs, current = {}, None
    for line in run("readelf", "--version-info", "--wide", path).splitlines():
        file_entry = re.search(r"File: (\S+)\s+Cnt:", line)
        if file_entry:
            current = needs.setdefault(file_entry.group(1), set())
            continue
        name = re.search(r"Name: (\S+)\s+Flags:", line)
        if name and current is not None:
            current.add(name.group(1))
    return needs


def dynamic_symbols(path):
    """[(name, type, binding, section index)] of an ELF file's .dynsym, versions cut off."""
    symbols = []
    for line in run("readelf", "--dyn-syms", "--wide", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":") and fields[0][:-1].isdigit():
            symbols.append((fields[7].split("@")[0], fields[3], fields[4], fields[6]))
    return symbols


def defined_names(path):
    return {name for name, _, _, section in dynamic_symbols(path) if section != "UND"}


def exports(path):
    """Names the file offers to the loader (defined, not local)."""
    return sorted(name for name, _, binding, section in dynamic_symbols(path)
                  if section != "UND" and binding != "LOCAL" and name)


def unique_exports(path):
    return sorted(name for name, _, binding, section in dynamic_symbols(path) if binding == "UNIQUE" and section != "UND")


def writable_statics(path):
    """Names of the variables an unstripped file defines in sections that stay writable (.data, .bss,
    .tdata, .tbss ...), from its full symbol table."""
    writable = set()
    for line in run("readelf", "--section-headers", "--wide", path).splitlines():
        header = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S*)", line)
        if header and "W" in header.group(3) and header.group(2) not in READ_ONLY_AFTER_RELOCATION:
            writable.add(header.group(1))
    names, in_symtab = set(), False
    for line in run("readelf", "--syms", "--wide", path).splitlines():
        if line.startswith("Symbol table"):
            in_symtab = "'.symtab'" in line
            continue
        fields = line.split()
        if in_symtab and len(fields) >= 8 and fields[3] in ("OBJECT", "TLS") and fields[6] in writable:
            names.add(fields[7])
    return names


def loader_map(path):
    """{soname: path} of everything the dynamic loader loads for `path`, as ldd reports it."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, env=TOOL_ENV, timeout=120)
    if out.returncode != 0:
        raise RepairError(f"ldd {path} failed: {out.stderr.strip()}")
    found, missing = {}, []
    for line in out.stdout.splitlines():
        line = line.strip()
        arrow = re.match(r"(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$", line)
        if arrow:
            if arrow.group(2) == "not found":
                missing.append(arrow.group(1))
            else:
                found[arrow.group(1)] = arrow.group(2)
        else:
            direct = re.match(r"(\S+) \(0x[0-9a-f]+\)$", line)
            if direct:
                found[os.path.basename(direct.group(1))] = direct.group(1)
    if missing:
        raise RepairError(f"{path} needs libraries the loader does not find: {', '.join(sorted(missing))}")
    return found


def unique_name(soname, content_hash):
    """libssl.so.3 -> libssl-1a2b3c4d.so.3; libthrift-0.24.0.so -> libthrift-0.24.0-1a2b3c4d.so."""
    at = soname.find(".so")
    if at <= 0:
        raise RepairError(f"unexpected library name {soname}")
    return f"{soname[:at]}-{content_hash}{soname[at:]}"


def glibc_version(name):
    """(2, N) of a version name of the family; None for names that do not date a release (GLIBC_PRIVATE fails)."""
    numbered = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", name)
    if numbered:
        return int(numbered.group(1)), int(numbered.group(2))
    if name in GLIBC_MARKERS:
        return GLIBC_MARKERS[name]
    raise RepairError(f"a file needs the C library's version {name}, which no manylinux tag can promise")


def system_runtime():
    """{soname: path} of the system's C++ runtime as the loader's cache lists it (checked against even
    where no file needs it: a host process may have loaded it)."""
    found = {}
    for line in run("ldconfig", "-p").splitlines():
        entry = re.match(r"\s*(\S+) \((.*)\) => (\S+)$", line)
        if entry and entry.group(1) in CXX_RUNTIME and "x86-64" in entry.group(2):
            found.setdefault(entry.group(1), os.path.realpath(entry.group(3)))
    missing = sorted(CXX_RUNTIME - found.keys())
    if missing:
        raise RepairError(f"the system's C++ runtime is not found ({', '.join(missing)}): nothing to check the "
                          "bundled libraries against")
    return found


def closure(extension):
    """{soname: source path} of every library to bundle, found from the extension's NEEDED entries on
    (the C library family and the C++ runtime are the system's)."""
    loaded = loader_map(extension)
    bundle, pending, seen = {}, [extension], set()
    while pending:
        path = pending.pop()
        needed, _, _ = dynamic_section(path)
        for name in needed:
            if name in FAMILY or name in CXX_RUNTIME or name in seen:
                continue
            seen.add(name)
            if FOREIGN_CXX_RUNTIME.fullmatch(name):
                raise RepairError(f"{os.path.basename(path)} needs {name}, a C++ runtime of its own: the wheel ships "
                                  f"none (the system's {' and '.join(sorted(CXX_RUNTIME))} serve every file)")
            if name not in loaded:
                raise RepairError(f"{name} (needed by {os.path.basename(path)}) is neither found nor in the C library family")
            source = os.path.realpath(loaded[name])
            if "GLIBC_PRIVATE" in {v for vs in version_needs(source).values() for v in vs}:
                raise RepairError(f"{name} is part of the C library ({source}) but outside the family the wheel "
                                  f"may rely on: {', '.join(sorted(FAMILY))}")
            bundle[name] = source
            pending.append(source)
    return bundle


def unique_to_global(path):
    """Rewrites every STB_GNU_UNIQUE symbol in the file's .dynsym as STB_GLOBAL, in place (ELF64,
    little-endian); returns their names."""
    data = bytearray(pathlib.Path(path).read_bytes())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise RepairError(f"{os.path.basename(path)} is not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)

    def section(index):
        # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize
        return struct.unpack_from("<IIQQQQIIQQ", data, shoff + index * shentsize)

    rewritten = []
    for index in range(shnum):
        _, kind, _, _, offset, size, link, _, _, entsize = section(index)
        if kind != SHT_DYNSYM:
            continue
        strings = section(link)[4]
        for at in range(offset, offset + size, entsize):
            name_at, info = struct.unpack_from("<IB", data, at)
            if info >> 4 == STB_GNU_UNIQUE:
                data[at + 4] = (STB_GLOBAL << 4) | (info & 0xF)
                end = data.index(0, strings + name_at)
                rewritten.append(data[strings + name_at:end].decode())
    pathlib.Path(path).write_bytes(data)
    return rewritten


def entry_point(extension):
    """PyInit_<name> of an extension file: the package's name for `<package>/__init__.*.so`."""
    name = extension.parent.name if extension.name.startswith("__init__.") else extension.name.split(".")[0]
    return f"PyInit_{name}"


def check_extension(extension, bundle, runtime):
    """Before stripping: the extension exports its entry point only, and holds no writable static that a
    bundled library or the C++ runtime defines too (its copy and theirs would be two)."""
    exported, entry = exports(extension), entry_point(extension)
    if entry not in exported:
        raise RepairError(f"{extension.name} does not export its entry point {entry}")
    stray = [n for n in exported if n != entry]
    if stray:
        raise RepairError(f"{extension.name} exports {len(stray)} symbol(s) besides {entry}, e.g. "
                          f"{', '.join(stray[:5])}: link it with a version script that exports the entry point only")
    statics = writable_statics(extension)
    for soname, source in sorted({**bundle, **runtime}.items()):
        twice = sorted(statics & defined_names(source))
        if twice:
            raise RepairError(f"{extension.name} holds its own copy of {len(twice)} static(s) that {soname} defines "
                              f"too, e.g. {', '.join(twice[:5])}")


def file_hash(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def record_line(root, path):
    data = path.read_bytes()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path.relative_to(root).as_posix()},sha256={digest},{len(data)}"


def write_zip(target, root, files, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(target, "w", compression=compression) as out:
        for path in files:
            info = zipfile.ZipInfo(path.relative_to(root).as_posix(), date_time=ZIP_TIME)
            info.compress_type = compression
            info.external_attr = ((0o755 if os.access(path, os.X_OK) else 0o644) | 0o100000) << 16
            out.writestr(info, path.read_bytes())


def graft(extensions, libs, bundle, runtime):
    """Copies each library into `libs` under its unique name, strips every file, points NEEDED,
    SONAME and RUNPATH at the copies and makes the copies' STB_GNU_UNIQUE symbols STB_GLOBAL;
    returns ({original soname: new name}, {new name: [rewritten symbols]}). The module's debug
    information is kept as a .debug file beside it (named by its debuglink)."""
    renamed = {soname: unique_name(soname, file_hash(source)[:8]) for soname, source in bundle.items()}
    if len(set(renamed.values())) != len(renamed):
        raise RepairError("two bundled libraries would get the same name")
    for extension in extensions:
        check_extension(extension, bundle, runtime)
        debug = extension.with_name(extension.name + ".debug")
        run("objcopy", "--only-keep-debug", "--compress-debug-sections=zlib", extension, debug)
        run("strip", "--strip-all", extension)
        run("objcopy", f"--add-gnu-debuglink={debug}", extension)
    for soname, source in bundle.items():
        target = libs / renamed[soname]
        shutil.copyfile(source, target)
        target.chmod(0o755)
        run("strip", "--strip-all", target)

    # patchelf after strip: strip can break a file whose sections patchelf moved.
    def relink(path, runpath, soname=None):
        needed, _, _ = dynamic_section(path)
        args = ["patchelf"]
        for name in needed:
            if name in renamed:
                args += ["--replace-needed", name, renamed[name]]
        if soname:
            args += ["--set-soname", soname]
        run(*args, "--set-rpath", runpath, path)

    for extension in extensions:
        relink(extension, "$ORIGIN/" + os.path.relpath(libs, extension.parent))
    for soname, new_name in renamed.items():
        relink(libs / new_name, "$ORIGIN", new_name)

    runtime_names = set().union(*(defined_names(path) for path in runtime.values()))
    rewritten = {}
    for soname, new_name in sorted(renamed.items()):
        shared_with_runtime = sorted(set(unique_exports(libs / new_name)) & runtime_names)
        if shared_with_runtime:
            raise RepairError(f"{soname} defines {', '.join(shared_with_runtime[:5])} as STB_GNU_UNIQUE, as the C++ "
                              "runtime does: made STB_GLOBAL, its copy would part from the runtime's")
        names = unique_to_global(libs / new_name)
        if names:
            rewritten[new_name] = names
    return renamed, rewritten


def lookup_order(extension, libs):
    """The libraries in the order the loader searches them for the extension's symbols: its NEEDED
    entries, then theirs, breadth first (the system's libraries' own are not followed)."""
    order, queue = [], [extension]
    while queue:
        for name in dynamic_section(queue.pop(0))[0]:
            if name not in order:
                order.append(name)
                if (libs / name).exists():
                    queue.append(libs / name)
    return order


def version_key(name):
    return tuple(int(part) for part in re.findall(r"\d+", name))


def check_and_date(extensions, libs, bundled_names):
    """Checks the files as the loader sees them; returns the (2, N) of the newest GLIBC_2.N they
    need and which file needs it, and {prefix: (newest version, file)} of the C++ runtime's versions
    (GLIBCXX_, CXXABI_, GCC_) they need."""
    floor, floor_by, runtime = (2, 0), None, {}
    for path in extensions + sorted(libs.iterdir()):
        if machine(path) != "Advanced Micro Devices X86-64":
            raise RepairError(f"{path.name} is not an x86-64 file")
        if path.parent == libs and FOREIGN_CXX_RUNTIME.fullmatch(path.name):
            raise RepairError(f"{path.name} is a C++ runtime: the wheel ships none")
        unique = unique_exports(path)
        if unique:
            raise RepairError(f"{path.name} exports {len(unique)} STB_GNU_UNIQUE symbol(s), which bind process-wide: "
                              f"{', '.join(unique[:5])}")
        needed, _, _ = dynamic_section(path)
        stray = [n for n in needed if n not in FAMILY and n not in CXX_RUNTIME and n not in bundled_names]
        if stray:
            raise RepairError(f"{path.name} still needs {', '.join(stray)} from the system")
        for file, versions in version_needs(path).items():
            if file in FAMILY:
                for version in versions:
                    dated = glibc_version(version)
                    if dated > floor:
                        floor, floor_by = dated, f"{path.name} needs {version} of {file}"
            for prefix, runtime_file in RUNTIME_VERSIONS:
                for version in versions:
                    if file == runtime_file and version.startswith(prefix + "_") and \
                            (prefix not in runtime or version_key(version) > version_key(runtime[prefix][0])):
                        runtime[prefix] = (version, path.name)
    allocators = [path.name for path in sorted(libs.iterdir())
                  if any(ALLOCATION_OPERATORS.fullmatch(name) for name in defined_names(path))]
    for extension in extensions:
        order = lookup_order(extension, libs)
        for name in allocators:
            if name in order and ("libstdc++.so.6" not in order or order.index("libstdc++.so.6") > order.index(name)):
                raise RepairError(f"{name} defines operator new and delete, and the loader looks it up before "
                                  f"libstdc++.so.6 for {extension.name}: link the C++ runtime first (the runtime's "
                                  "own allocations would bind to that library)")
        for soname, where in loader_map(extension).items():
            if soname not in FAMILY and soname not in CXX_RUNTIME and soname != "linux-vdso.so.1" and \
                    pathlib.Path(where).resolve().parent != libs.resolve():
                raise RepairError(f"{extension.name} loads {soname} from {where}, not from {libs.name}")
    return floor, floor_by, runtime


def retag_and_pack(root, dist_info, tag, target, debug_target):
    """Writes WHEEL's tag and RECORD anew and zips the wheel; the .debug files go to their own archive."""
    wheel_text = (dist_info / "WHEEL").read_text()
    if not re.search(r"^Tag: .*linux_x86_64$", wheel_text, re.MULTILINE):
        raise RepairError("WHEEL names no linux_x86_64 tag")
    (dist_info / "WHEEL").write_text(re.sub(r"^Tag: .*$", f"Tag: {tag}", wheel_text, flags=re.MULTILINE))
    debug_files = sorted(root.rglob("*.debug"))
    record = dist_info / "RECORD"
    files = sorted((p for p in root.rglob("*") if p.is_file() and p != record and p not in debug_files),
                   key=lambda p: (p.is_relative_to(dist_info), p.relative_to(root).as_posix()))
    record.write_text("".join(record_line(root, p) + "\n" for p in files) + f"{record.relative_to(root).as_posix()},,\n")
    target.parent.mkdir(parents=True, exist_ok=True)
    write_zip(target, root, files + [record])
    write_zip(debug_target, root, debug_files, zipfile.ZIP_STORED)  # its sections are compressed already


def repair(wheel, out_dir):
    wheel, out_dir = pathlib.Path(wheel), pathlib.Path(out_dir)
    name_parts = wheel.name[:-len(".whl")].split("-")
    if len(name_parts) != 5 or name_parts[4] != "linux_x86_64":
        raise RepairError(f"{wheel.name}: expected a linux_x86_64 wheel")
    with tempfile.TemporaryDirectory() as work:
        root = pathlib.Path(work)
        with zipfile.ZipFile(wheel) as z:
            z.extractall(root)
        [dist_info] = root.glob("*.dist-info")
        extensions = sorted(p for p in root.rglob("*.so") if is_elf(p))
        if not extensions:
            raise RepairError(f"{wheel.name} holds no extension module")
        bundle, runtime = {}, system_runtime()
        for extension in extensions:
            bundle.update(closure(extension))
            runtime.update({soname: os.path.realpath(where) for soname, where in loader_map(extension).items()
                            if soname in CXX_RUNTIME})
        libs = root / f"{name_parts[0]}.libs"
        libs.mkdir()
        renamed, rewritten = graft(extensions, libs, bundle, runtime)
        floor, floor_by, runtime_needs = check_and_date(extensions, libs, set(renamed.values()))
        tag = "-".join(name_parts[2:4] + [f"manylinux_{floor[0]}_{floor[1]}_x86_64"])
        stem = "-".join(name_parts[:2] + [tag])
        target, debug_target = out_dir / f"{stem}.whl", out_dir / f"{stem}.debug.zip"
        retag_and_pack(root, dist_info, tag, target, debug_target)

    size = target.stat().st_size
    print(f"wheel: {target}")
    print(f"tag: {tag} (glibc {floor[0]}.{floor[1]} or newer: {floor_by})")
    for prefix, _ in RUNTIME_VERSIONS:
        if prefix in runtime_needs:
            version, by = runtime_needs[prefix]
            print(f"C++ runtime (the system's): {version} or newer ({by} needs it)")
    print(f"size: {size / 1e6:.1f} MB ({size} bytes)")
    print(f"bundled in {libs.name}/ ({len(renamed)}): {', '.join(sorted(renamed))}")
    if rewritten:
        print("STB_GNU_UNIQUE made STB_GLOBAL: " +
              ", ".join(f"{name} ({len(symbols)})" for name, symbols in sorted(rewritten.items())))
    print(f"debug information: {debug_target} (unzip into site-packages, beside the package)")
    return target


def main(argv):
    if len(argv) != 3:
        print(__doc__.split("Usage: ")[1].splitlines()[0], file=sys.stderr)
        return 2
    try:
        repair(argv[1], argv[2])
    except RepairError as error:
        print(f"wheel_repair: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
