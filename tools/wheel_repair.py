#!/usr/bin/env python3
"""Makes the wheel that scikit-build-core built self-contained, for a bare Python on any x86-64 Linux
with a new enough glibc.

Every shared library the extension needs, directly or through another, is copied into
`<name>.libs/` (`quorvel.libs/`) beside the package under a name of its own (a hash of its content
before the `.so`, so that another copy of the same library in the process, pyarrow's Arrow say, is
never taken for it), stripped, and found through a RUNPATH relative to `$ORIGIN`. Only the C
library family stays the system's. The platform tag is `manylinux_2_N_x86_64`, N the highest
`GLIBC_2.N` version any of these files needs, so pip installs the wheel only where the C library
has all of them. The extension's debug information goes into an archive beside the wheel.

Usage: wheel_repair.py WHEEL OUT_DIR

Prints the tag, the size and the bundled libraries; fails when a needed library is neither found
and bundled nor in the family, or when a file needs glibc's private interface.
"""
import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

# The C library family: always the system's (a copy of any of them would not match its ld.so).
FAMILY = frozenset({"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
                    "libutil.so.1", "ld-linux-x86-64.so.2"})
# Version names of the family that carry no number: the release that introduced each.
GLIBC_MARKERS = {"GLIBC_ABI_DT_RELR": (2, 36)}
TOOL_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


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


def closure(extension):
    """{soname: source path} of every library to bundle, found from the extension's NEEDED entries on."""
    loaded = loader_map(extension)
    bundle, pending, seen = {}, [extension], set()
    while pending:
        path = pending.pop()
        needed, _, _ = dynamic_section(path)
        for name in needed:
            if name in FAMILY or name in seen:
                continue
            seen.add(name)
            if name not in loaded:
                raise RepairError(f"{name} (needed by {os.path.basename(path)}) is neither found nor in the C library family")
            source = os.path.realpath(loaded[name])
            if "GLIBC_PRIVATE" in {v for vs in version_needs(source).values() for v in vs}:
                raise RepairError(f"{name} is part of the C library ({source}) but outside the family the wheel "
                                  f"may rely on: {', '.join(sorted(FAMILY))}")
            bundle[name] = source
            pending.append(source)
    return bundle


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


def graft(extensions, libs, bundle):
    """Copies each library into `libs` under its unique name, strips every file, points NEEDED,
    SONAME and RUNPATH at the copies; returns {original soname: new name}. The module's debug
    information is kept as a .debug file beside it (named by its debuglink)."""
    renamed = {soname: unique_name(soname, file_hash(source)[:8]) for soname, source in bundle.items()}
    if len(set(renamed.values())) != len(renamed):
        raise RepairError("two bundled libraries would get the same name")
    for extension in extensions:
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
    return renamed


def check_and_date(extensions, libs, bundled_names):
    """Checks the files as the loader sees them; returns the (2, N) of the newest GLIBC_2.N they
    need and which file needs it."""
    floor, floor_by = (2, 0), None
    for path in extensions + sorted(libs.iterdir()):
        if machine(path) != "Advanced Micro Devices X86-64":
            raise RepairError(f"{path.name} is not an x86-64 file")
        needed, _, _ = dynamic_section(path)
        stray = [n for n in needed if n not in FAMILY and n not in bundled_names]
        if stray:
            raise RepairError(f"{path.name} still needs {', '.join(stray)} from the system")
        for file, versions in version_needs(path).items():
            if file in FAMILY:
                for version in versions:
                    dated = glibc_version(version)
                    if dated > floor:
                        floor, floor_by = dated, f"{path.name} needs {version} of {file}"
    for extension in extensions:
        for soname, where in loader_map(extension).items():
            if soname not in FAMILY and soname != "linux-vdso.so.1" and \
                    pathlib.Path(where).resolve().parent != libs.resolve():
                raise RepairError(f"{extension.name} loads {soname} from {where}, not from {libs.name}")
    return floor, floor_by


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
        bundle = {}
        for extension in extensions:
            bundle.update(closure(extension))
        libs = root / f"{name_parts[0]}.libs"
        libs.mkdir()
        renamed = graft(extensions, libs, bundle)
        floor, floor_by = check_and_date(extensions, libs, set(renamed.values()))
        tag = "-".join(name_parts[2:4] + [f"manylinux_{floor[0]}_{floor[1]}_x86_64"])
        stem = "-".join(name_parts[:2] + [tag])
        target, debug_target = out_dir / f"{stem}.whl", out_dir / f"{stem}.debug.zip"
        retag_and_pack(root, dist_info, tag, target, debug_target)

    size = target.stat().st_size
    print(f"wheel: {target}")
    print(f"tag: {tag} (glibc {floor[0]}.{floor[1]} or newer: {floor_by})")
    print(f"size: {size / 1e6:.1f} MB ({size} bytes)")
    print(f"bundled in {libs.name}/ ({len(renamed)}): {', '.join(sorted(renamed))}")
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
