"""The wheel as a user gets it: installed with pip into a virtual environment of a bare Python root
(python3, python3-venv and the C++ runtime, libstdc++6), then used from there against the test server,
which runs here in the toolchain root. Nothing of the toolchain root is visible inside the bare root.

`./dev test` builds the wheel (QV_WHEEL, as `./dev wheel` does) and the bare root (QV_BARE_ROOT)
before the Python tests; run alone, these tests need both variables.
"""
import datetime
import decimal
import json
import os
import pathlib
import re
import shutil
import subprocess
import time
import uuid
import zipfile

import pytest

from bare_root import BareRoot
from qv_testing import DELTA_TABLES, SOURCE_DIR, delta_rows
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_pki, tds_server, tds_server_factory  # noqa: F401

FAMILY = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2", "libutil.so.1",
          "ld-linux-x86-64.so.2"}
CXX_RUNTIME = {"libstdc++.so.6", "libgcc_s.so.1"}  # the system's, as manylinux has it
# Files that must not be shipped: a C++ runtime (a second one in the process), and Arrow and Parquet,
# which are linked into the module, hidden (pyarrow brings its own, of any version).
NOT_SHIPPED = ("libstdc++", "libgcc_s", "libc++", "libc++abi", "libunwind", "libarrow", "libparquet")
MEASURES = DELTA_TABLES / "kernel/basic_partitioned"
README_SESSION = re.search(r"### A minimal session\s+```python\n(.*?)```",
                           (SOURCE_DIR / "README.md").read_text(encoding="utf-8"), re.DOTALL).group(1)
VENV_PYTHON = "/qv/venv/bin/python"


def required_path(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set: ./dev test builds the wheel and the bare root")
    path = pathlib.Path(value)
    assert path.exists(), f"{variable}={value} does not exist"
    return path


@pytest.fixture(scope="module")
def wheel():
    return required_path("QV_WHEEL")


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """A share (/qv) holding a venv of the bare root with the wheel installed by pip, as a user would."""
    root = required_path("QV_BARE_ROOT")
    share = tmp_path_factory.mktemp("share")
    shutil.copy(wheel, share / wheel.name)
    setup = BareRoot(root, tmp_path_factory.mktemp("setup-layer"), share)
    setup.check(["python3", "-m", "venv", "/qv/venv"])
    setup.check([VENV_PYTHON, "-m", "pip", "install", "--no-index", f"/qv/{wheel.name}"], timeout=300)
    return root, share


@pytest.fixture
def bare(installed, tmp_path):
    """The bare root with the wheel installed, through an overlay of this test's own."""
    root, share = installed
    return BareRoot(root, tmp_path / "layer", share)


def elf_files(directory):
    return sorted(p for p in directory.rglob("*") if p.is_file() and p.read_bytes()[:4] == b"\x7fELF")


def readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True, check=True, timeout=60).stdout


def test_the_wheel_carries_every_library_stripped_and_names_its_glibc(wheel, tmp_path):
    zipfile.ZipFile(wheel).extractall(tmp_path)
    libs = sorted((tmp_path / "quorvel.libs").iterdir())
    names = {p.name for p in libs}
    files = elf_files(tmp_path)
    assert files == sorted([tmp_path / "quorvel" / "__init__.abi3.so", *libs])
    for wanted in ("libz", "libssl", "libcrypto", "libgssapi_krb5", "libduckdb"):
        assert any(n.startswith(wanted + "-") for n in names), f"{wanted} is not bundled"
    for unwanted in NOT_SHIPPED:
        assert not any(re.match(re.escape(unwanted) + r"[-.]", n) for n in names), f"{unwanted} is shipped"
    glibc = set()
    for path in files:
        dynamic = readelf("--dynamic", "--wide", str(path))
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
        assert set(needed) <= FAMILY | CXX_RUNTIME | names, (path.name, sorted(set(needed) - FAMILY - CXX_RUNTIME - names))
        [runpath] = re.findall(r"\(RUNPATH\).*\[(.*)\]", dynamic)
        assert runpath == ("$ORIGIN" if path.parent.name == "quorvel.libs" else "$ORIGIN/../quorvel.libs")
        if path.parent.name == "quorvel.libs":
            # A unique name (a content hash before .so), also as the name the loader matches.
            assert re.fullmatch(r"lib.+-[0-9a-f]{8}\.so(\.[0-9.]+)?", path.name), path.name
            assert re.findall(r"\(SONAME\).*\[(.*)\]", dynamic) == [path.name]
        sections = readelf("--section-headers", "--wide", str(path))
        assert ".debug_info" not in sections and ".symtab" not in sections, f"{path.name} is not stripped"
        # The symbols it takes from the C library, read by another tool than the repair uses.
        symbols = subprocess.run(["objdump", "--dynamic-syms", str(path)], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        glibc |= {(2, int(m)) for m in re.findall(r"\*UND\*\s+\S+\s+(?:\(|)GLIBC_2\.(\d+)", symbols)}
    floor = max(glibc)
    assert wheel.name.endswith(f"-cp312-abi3-manylinux_{floor[0]}_{floor[1]}_x86_64.whl")
    wheel_file = next(tmp_path.glob("quorvel-*.dist-info")) / "WHEEL"
    assert f"Tag: cp312-abi3-manylinux_{floor[0]}_{floor[1]}_x86_64" in wheel_file.read_text().splitlines()


def dyn_syms(path):
    """[(name, type, binding, section)] of a file's .dynsym, versions cut off."""
    return [(f[7].split("@")[0], f[3], f[4], f[6]) for f in (line.split() for line in
            readelf("--dyn-syms", "--wide", str(path)).splitlines()) if len(f) >= 8 and f[0].rstrip(":").isdigit()]


def demangled(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True, timeout=60)
    return out.stdout.splitlines()


def newest_runtime_version(files, prefix):
    """The newest PREFIX_x.y.z (GLIBCXX, CXXABI, GCC) any of the files takes a symbol of, read by objdump."""
    found = set()
    for path in files:
        symbols = subprocess.run(["objdump", "--dynamic-syms", str(path)], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        found |= {tuple(map(int, v.split("."))) for v in re.findall(rf"\*UND\*\s+\S+\s+\(?{prefix}_([0-9.]+)\)?", symbols)}
    return f"{prefix}_{'.'.join(map(str, max(found)))}"


def test_nothing_shipped_binds_across_copies(wheel, tmp_path):
    """No shipped file exports an STB_GNU_UNIQUE symbol (the loader binds those process-wide, whatever
    the file's name), none exports anything of Arrow or Parquet, the module exports its entry point
    only, and the module holds no writable static of its own that a shipped library or the C++
    runtime also defines (its copy and theirs would be two: a state it and they do not share)."""
    zipfile.ZipFile(wheel).extractall(tmp_path)
    files = elf_files(tmp_path)
    module = tmp_path / "quorvel" / "__init__.abi3.so"
    defined = {}
    for path in files:
        symbols = dyn_syms(path)
        assert [s for s in symbols if s[2] == "UNIQUE"] == [], path.name
        defined[path] = {s[0] for s in symbols if s[3] != "UND" and s[2] != "LOCAL"}
        ours = [d for d in demangled(sorted(defined[path]))
                if re.match(r"(?:(?:typeinfo(?: name)?|vtable|VTT|guard variable) for )?(?:arrow|parquet)::", d)]
        assert ours == [], (path.name, ours[:5])
    assert defined[module] == {"PyInit_quorvel"}
    # The module's full symbol table is in the debug archive beside the wheel.
    debug_zip = wheel.with_name(wheel.name[:-len(".whl")] + ".debug.zip")
    zipfile.ZipFile(debug_zip).extractall(tmp_path / "debug")
    [debug] = (tmp_path / "debug").rglob("__init__.abi3.so.debug")
    sections = {m.group(1): m.group(2) for m in re.finditer(r"^\s*\[\s*(\d+)\]\s+(\S+)",
                                                          readelf("--section-headers", "--wide", str(debug)), re.MULTILINE)}
    writable = {".data", ".bss", ".tdata", ".tbss"}
    statics = {f[7] for f in (line.split() for line in readelf("--syms", "--wide", str(debug)).splitlines())
               if len(f) >= 8 and f[0].rstrip(":").isdigit() and f[3] in ("OBJECT", "TLS")
               and sections.get(f[6]) in writable}
    assert len(statics) > 100  # the module's own (and Arrow's) are there: the reading is not empty
    runtime = [pathlib.Path("/usr/lib/x86_64-linux-gnu") / name for name in sorted(CXX_RUNTIME)]
    for path in [*files, *runtime]:
        if path != module:
            names = defined.get(path) or {s[0] for s in dyn_syms(path) if s[3] != "UND"}
            assert sorted(statics & names) == [], path.name


def test_readme_install_names_the_wheel_its_glibc_and_libstdcxx(wheel, tmp_path):
    install = re.search(r"### Install\n(.*?)\n### ", (SOURCE_DIR / "README.md").read_text(encoding="utf-8"),
                        re.DOTALL).group(1)
    glibc = re.search(r"manylinux_(\d+)_(\d+)_x86_64", wheel.name).groups()
    assert f"pip install {wheel.name}" in install
    assert f"glibc {'.'.join(glibc)} or newer" in " ".join(install.split())
    zipfile.ZipFile(wheel).extractall(tmp_path)
    glibcxx = newest_runtime_version(elf_files(tmp_path), "GLIBCXX")
    assert f"`{glibcxx}`" in install, glibcxx
    # The CA bundles it lists are the ones looked for, in that order.
    looked_for = re.findall(r'^\s+"(/[^"]+)",', (SOURCE_DIR / "src/support/ca_bundle.hpp").read_text(), re.MULTILINE)
    listed = re.search(r"the usual bundles:(.*?)\n- ", install, re.DOTALL).group(1)
    assert len(looked_for) >= 5 and re.findall(r"`(/[^`]+)`", listed) == looked_for


IMPORT_PROBE = """
import json, os
def mapped():
    return {line.split()[-1] for line in open("/proc/self/maps") if ".so" in line.split()[-1]}
before = mapped()
import quorvel
print(json.dumps({"file": quorvel.__file__, "version": quorvel.__version__, "added": sorted(mapped() - before),
                  "toolchain": [p for p in ("/usr/lib/x86_64-linux-gnu/libarrow.so.2500", "/usr/bin/cmake",
                                            "/usr/lib/x86_64-linux-gnu/libduckdb.so") if os.path.exists(p)]}))
"""


def test_imports_in_the_bare_root_from_its_own_libraries(bare):
    probe = json.loads(bare.check([VENV_PYTHON, "-c", IMPORT_PROBE]).stdout)
    assert probe["toolchain"] == []  # nothing of the toolchain root is there
    assert probe["version"] == "0.1.5"
    site = pathlib.PurePosixPath(probe["file"]).parents[1]
    assert site.is_relative_to("/qv/venv")
    installed = bare.check(["/bin/ls", str(site / "quorvel.libs")]).stdout.split()
    # The import maps the module and every bundled library, and of the system's only the C library and
    # the C++ runtime (its one copy).
    added = [pathlib.PurePosixPath(m) for m in probe["added"] if m != probe["file"]]
    assert sorted(m.name for m in added if m.parent == site / "quorvel.libs") == sorted(installed)
    system = sorted(m.name for m in added if m.parent != site / "quorvel.libs" and m.name not in FAMILY)
    assert [re.sub(r"^(libstdc\+\+\.so\.6)\.0\.\d+$", r"\1", n) for n in system] == ["libgcc_s.so.1", "libstdc++.so.6"], system
    assert all(str(m.parent) == "/usr/lib/x86_64-linux-gnu" for m in added if m.name.startswith(("libstdc++", "libgcc_s")))


def test_readme_session_loads_every_row(bare, tds_server):  # noqa: F811
    shutil.copytree(MEASURES, bare.share / "data" / "measures", dirs_exist_ok=True)
    connection = f"server=tcp:127.0.0.1,{tds_server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    done = bare.check([VENV_PYTHON, "-c", README_SESSION], env={"MSSQL_CONNECTION_STRING": connection}, timeout=300)
    assert done.stdout == "True\n", done.stderr
    measures = delta_rows(MEASURES)
    assert sorted(tds_server.rows("measures"), key=repr) == \
        sorted(((r["letter"], r["number"], r["a_float"]) for r in measures), key=repr)
    assert sorted(tds_server.rows("large"), key=repr) == \
        sorted(((r["letter"], r["number"]) for r in measures if r["number"] > 2), key=repr)


TLS_WRITE = """
import os, sys, quorvel
session = quorvel.Session(default_mssql_connection_string=os.environ["CONNECTION"])
try:
    session.table_from_sql("SELECT 42 AS answer").write_to_mssql(schema="dbo", table="answer", load_mode="create_and_load")
except quorvel.QuorvelError as error:
    sys.exit(f"{error.phase}: {error.__cause__}")
print("written")
"""
REFUSED = "unable to get local issuer certificate"
# Nothing to trust at all: the refusal says so and names what was looked for, the bundles first.
NO_CAS = (f"{REFUSED}); no CA certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset and none of "
          "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, ")


def ca_dir(share, pem):
    """A directory in OpenSSL's hashed layout holding one CA."""
    hashed = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(pem)], capture_output=True,
                            text=True, check=True, timeout=30).stdout.strip()
    (share / "certs").mkdir(exist_ok=True)
    shutil.copy(pem, share / "certs" / f"{hashed}.0")
    return "/qv/certs"


# (case, environment, the system's CA files in the root: path -> "test CA" or None to remove, the
# server's certificate, the expected refusal or None).
TLS_CASES = [
    ("SSL_CERT_FILE names the CA", {"SSL_CERT_FILE": "/qv/ca.pem"}, {}, "server", None),
    ("SSL_CERT_DIR holds the CA", {"SSL_CERT_DIR": "dir"}, {}, "server", None),
    ("the system's bundle lacks the CA", {}, {}, "server", REFUSED),
    ("SSL_CERT_FILE names another CA", {"SSL_CERT_FILE": "/qv/other.pem"}, {}, "server", REFUSED),
    ("SSL_CERT_FILE wins over a bundle with the CA", {"SSL_CERT_FILE": "/qv/other.pem"},
     {"/etc/ssl/certs/ca-certificates.crt": "test CA"}, "server", REFUSED),
    ("the CA, a certificate for another host", {"SSL_CERT_FILE": "/qv/ca.pem"}, {}, "wrong_host", "IP address mismatch"),
    ("Fedora's bundle", {}, {"/etc/ssl/certs/ca-certificates.crt": None, "/etc/pki/tls/certs/ca-bundle.crt": "test CA"},
     "server", None),
    ("openSUSE's bundle", {}, {"/etc/ssl/certs/ca-certificates.crt": None, "/etc/ssl/ca-bundle.pem": "test CA"},
     "server", None),
    ("no bundle of a known place", {}, {"/etc/ssl/certs/ca-certificates.crt": None, "/etc/ssl/certs": None}, "server",
     NO_CAS),
]


@pytest.mark.parametrize("case, env, system, cert, refusal", TLS_CASES, ids=[c[0] for c in TLS_CASES])
def test_validated_tls_login_finds_the_system_cas(bare, tds_server_factory, tds_pki, case, env, system, cert,  # noqa: F811
                                                  refusal):
    server = tds_server_factory(encryption="on", tls_cert=getattr(tds_pki, f"{cert}_cert"),
                                tls_key=getattr(tds_pki, f"{cert}_key"))
    shutil.copy(tds_pki.ca_cert, bare.share / "ca.pem")
    shutil.copy(tds_pki.self_signed_cert, bare.share / "other.pem")
    if env.get("SSL_CERT_DIR") == "dir":
        env = {**env, "SSL_CERT_DIR": ca_dir(bare.share, tds_pki.ca_cert)}
    if system:
        # The system's CA files, changed in this test's overlay only.
        changes = {path: (None if what is None else "/qv/ca.pem") for path, what in system.items()}
        bare.check(["python3", "-c", "import json, os, shutil, sys\n"
                    "for path, source in json.loads(sys.argv[1]).items():\n"
                    "    if source is None:\n"
                    "        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)\n"
                    "    else:\n"
                    "        os.makedirs(os.path.dirname(path), exist_ok=True)\n"
                    "        os.path.lexists(path) and os.remove(path)\n"
                    "        shutil.copy(source, path)\n", json.dumps(changes)])
    connection = (f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};"
                  "database=master;encrypt=true")
    done = bare.run([VENV_PYTHON, "-c", TLS_WRITE], env={"CONNECTION": connection, **env}, timeout=120)
    if refusal is None:
        assert done.returncode == 0 and done.stdout == "written\n", done.stderr
        assert server.rows("answer") == [(42,)]
        conn = server.connections[-1]
        assert (conn.tls, conn.encryption, conn.logged_in) == (True, "on", True)
    else:
        assert done.returncode == 1, done.stdout + done.stderr
        assert refusal in done.stderr, done.stderr
        assert "certificate verify failed" in done.stderr
        assert ("no CA certificates found" in done.stderr) == (refusal == NO_CAS), done.stderr
        assert server.table("answer") is None


def openssl_conf(lines):
    return ("openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_section\n[ssl_section]\n"
            "system_default = system_default_section\n[system_default_section]\n" + lines + "\n")


S3_LOAD = """
import json, os, sys, quorvel
session = quorvel.Session(default_mssql_connection_string=os.environ["CONNECTION"])
try:
    table = session.delta_lake(os.environ["LOCATION"], storage_options=json.loads(os.environ["OPTIONS"]), name="t")
    table.write_to_mssql(schema="dbo", table="from_s3", load_mode="create_and_load")
except quorvel.QuorvelError as error:
    sys.exit(f"{error.phase}: {error} ({error.__cause__})")
print("written")
"""


def test_the_bundled_openssl_keeps_the_hosts_tls_floor(bare, tds_server_factory, tds_pki):  # noqa: F811
    """The wheel's OpenSSL reads OPENSSL_CONF: MinProtocol = TLSv1.3 refuses SQL Server's TLS 1.2 by name,
    and S3 over HTTPS from a server of TLS 1.2 only (its libcurl's own TLS 1.2 floor kept below the
    host's), which without that configuration reads."""
    from moto_s3_server import MotoS3

    shutil.copy(tds_pki.ca_cert, bare.share / "ca.pem")
    (bare.share / "tls13.cnf").write_text(openssl_conf("MinProtocol = TLSv1.3"))
    (bare.share / "tls12.cnf").write_text(openssl_conf("MaxProtocol = TLSv1.2"))
    sql = tds_server_factory(encryption="on", tls_cert=tds_pki.server_cert, tls_key=tds_pki.server_key)
    connection = (f"server=tcp:127.0.0.1,{sql.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};"
                  "database=master;encrypt=true")
    done = bare.run([VENV_PYTHON, "-c", TLS_WRITE], timeout=120,
                    env={"CONNECTION": connection, "SSL_CERT_FILE": "/qv/ca.pem", "OPENSSL_CONF": "/qv/tls13.cnf"})
    assert done.returncode == 1, done.stdout + done.stderr
    assert "requires TLSv1.3 or later (MinProtocol)" in done.stderr, done.stderr
    assert not any(c.tls or c.logged_in for c in sql.connections)

    s3 = MotoS3(tls=(tds_pki.server_cert, tds_pki.server_key, tds_pki.ca_cert),
                env={"OPENSSL_CONF": str(bare.share / "tls12.cnf")}).start()
    try:
        location = s3.upload(MEASURES, "tls-floor")
        plain = f"server=tcp:127.0.0.1,{sql.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
        env = {"CONNECTION": plain, "LOCATION": location, "OPTIONS": json.dumps(s3.options()),
               "SSL_CERT_FILE": "/qv/ca.pem"}
        refused = bare.run([VENV_PYTHON, "-c", S3_LOAD], env={**env, "OPENSSL_CONF": "/qv/tls13.cnf"}, timeout=120)
        assert refused.returncode == 1, refused.stdout + refused.stderr
        assert "protocol version" in refused.stderr, refused.stderr
        assert sql.table("from_s3") is None
        done = bare.run([VENV_PYTHON, "-c", S3_LOAD], env=env, timeout=120)
        assert done.returncode == 0 and done.stdout == "written\n", done.stderr
        assert len(sql.rows("from_s3")) == len(delta_rows(MEASURES))
    finally:
        s3.stop()


def test_windows_login_without_gss_ntlmssp_says_what_to_install(bare, tds_server_factory):  # noqa: F811
    server = tds_server_factory(windows_users=[("CORP", "alice", "pw")])
    connection = f"server=tcp:127.0.0.1,{server.port};integrated security=sspi;user id=CORP\\alice;password=pw"
    done = bare.run([VENV_PYTHON, "-c", TLS_WRITE], env={"CONNECTION": connection}, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "install gss-ntlmssp" in done.stderr, done.stderr


def test_windows_login_through_the_systems_gss_ntlmssp(wheel, tmp_path, tds_server_factory):  # noqa: F811
    """The bundled GSS-API loads the system's NTLM mechanism (here the toolchain root's gss-ntlmssp,
    which links the system's own GSS-API library beside the bundled one)."""
    server = tds_server_factory(windows_users=[("CORP", "alice", "pw")])
    venv = tmp_path / "venv"
    subprocess.run(["python3", "-m", "venv", str(venv)], check=True, capture_output=True, timeout=120)
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "PIP_NO_CACHE_DIR": "1"}
    subprocess.run([venv / "bin" / "python", "-m", "pip", "install", "--no-index", "--quiet", wheel], check=True,
                   capture_output=True, env=env, timeout=300)
    connection = f"server=tcp:127.0.0.1,{server.port};integrated security=sspi;user id=CORP\\alice;password=pw"
    done = subprocess.run([venv / "bin" / "python", "-c", TLS_WRITE], capture_output=True, text=True,
                          env={**env, "CONNECTION": connection}, cwd=tmp_path, timeout=120)
    assert done.returncode == 0 and done.stdout == "written\n", done.stderr
    conn = server.connections[-1]
    assert (conn.auth, conn.user.split("\\")[-1], conn.logged_in) == ("ntlm", "alice", True)
    assert server.rows("answer") == [(42,)]


def hide_version(library, version, target):
    """A copy of `library` whose version definition `version` is renamed (same length, in .dynstr
    only): the loader then finds no such version, as in an older C++ runtime."""
    data = bytearray(library.read_bytes())
    header = re.search(r"\]\s+\.dynstr\s+\S+\s+\S+\s+(\S+)\s+(\S+)", readelf("--section-headers", "--wide", str(library)))
    start, size = int(header.group(1), 16), int(header.group(2), 16)
    old = version.encode() + b"\0"
    new = re.sub(rb"\d", b"0", version.encode()) + b"\0"
    table = bytes(data[start:start + size])
    assert table.count(old) == 1, version
    data[start:start + size] = table.replace(old, new)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(bytes(data))


def test_an_older_cxx_runtime_fails_the_import_naming_the_version_it_lacks(bare, wheel, tmp_path):
    zipfile.ZipFile(wheel).extractall(tmp_path / "wheel")
    newest = newest_runtime_version(elf_files(tmp_path / "wheel"), "GLIBCXX")
    system_dir = bare.root / "usr/lib/x86_64-linux-gnu"
    runtime = system_dir / os.readlink(system_dir / "libstdc++.so.6")  # a relative link in Debian
    (bare.share / "same-runtime").mkdir()
    shutil.copy(runtime, bare.share / "same-runtime" / "libstdc++.so.6")
    hide_version(runtime, newest, bare.share / "older-runtime" / "libstdc++.so.6")
    probe = "import quorvel, sys; print([l.split()[-1] for l in open('/proc/self/maps') if 'libstdc++' in l][0])"
    # The unchanged copy first on the library path is the one loaded, and the import works with it.
    done = bare.run([VENV_PYTHON, "-c", probe], env={"LD_LIBRARY_PATH": "/qv/same-runtime"})
    assert (done.returncode, done.stdout, done.stderr) == (0, "/qv/same-runtime/libstdc++.so.6\n", "")
    started = time.monotonic()
    done = bare.run([VENV_PYTHON, "-c", probe], env={"LD_LIBRARY_PATH": "/qv/older-runtime"})
    assert time.monotonic() - started < 60
    assert done.returncode == 1 and done.stdout == "", done.stdout + done.stderr
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: ") and f"version `{newest}' not found" in last, done.stderr
    assert "/qv/older-runtime/libstdc++.so.6" in last and "quorvel/__init__.abi3.so" in last, last


# Values through Arrow's decimal and timestamp paths (the ones that hit the C++ runtime's locale state
# in Arrow's type fingerprints), with their edges: the widest precision, negative values, times
# before 1970 and at microsecond resolution, nulls.
TYPED_FIELDS = [("id", "integer"), ("price", "decimal(18,4)"), ("wide", "decimal(38,10)"), ("at", "timestamp"),
                ("local", "timestamp_ntz"), ("day", "date")]
UTC = datetime.timezone.utc
TYPED_ROWS = [
    (1, decimal.Decimal("12345678901234.5678"), decimal.Decimal("9" * 28 + "." + "9" * 10),
     datetime.datetime(2024, 2, 29, 23, 59, 59, 999999, tzinfo=UTC), datetime.datetime(2024, 2, 29, 23, 59, 59, 999999),
     datetime.date(2024, 2, 29)),
    (2, decimal.Decimal("-0.0001"), decimal.Decimal("-" + "9" * 28 + "." + "9" * 10),
     datetime.datetime(1969, 12, 31, 23, 59, 59, 1, tzinfo=UTC), datetime.datetime(1900, 1, 1), datetime.date(1, 1, 1)),
    (3, None, None, None, None, None),
    (4, decimal.Decimal("0.0000"), decimal.Decimal("0E-10"), datetime.datetime(1970, 1, 1, tzinfo=UTC),
     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), datetime.date(9999, 12, 31)),
]


def write_typed_table(path):
    """A one-file Delta table of TYPED_ROWS, written with pyarrow (here, in the toolchain root)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    columns = list(zip(*TYPED_ROWS))
    types = [pa.int32(), pa.decimal128(18, 4), pa.decimal128(38, 10), pa.timestamp("us", tz="UTC"), pa.timestamp("us"),
             pa.date32()]
    table = pa.table({name: pa.array(values, kind) for (name, _), values, kind in zip(TYPED_FIELDS, columns, types)})
    (path / "_delta_log").mkdir(parents=True)
    pq.write_table(table, path / "part-0.parquet")
    schema = {"type": "struct", "fields": [{"name": n, "type": t, "nullable": True, "metadata": {}} for n, t in TYPED_FIELDS]}
    actions = [{"protocol": {"minReaderVersion": 3, "minWriterVersion": 7, "readerFeatures": ["timestampNtz"],
                             "writerFeatures": ["timestampNtz"]}},
               {"metaData": {"id": str(uuid.uuid4()), "format": {"provider": "parquet", "options": {}},
                             "schemaString": json.dumps(schema), "partitionColumns": [], "configuration": {},
                             "createdTime": 1704067200000}},
               {"add": {"path": "part-0.parquet", "partitionValues": {}, "size": (path / "part-0.parquet").stat().st_size,
                        "modificationTime": 1704067200000, "dataChange": True}}]
    (path / "_delta_log" / "00000000000000000000.json").write_text("".join(json.dumps(a) + "\n" for a in actions))


TYPED_LOAD = """
import os, quorvel
session = quorvel.Session(default_mssql_connection_string=os.environ["MSSQL_CONNECTION_STRING"],
                          schema_options={"timezone_policy": "datetimeoffset"})
typed = session.delta_lake("/qv/data/typed", name="typed")
print(typed.write_to_mssql(schema="dbo", table="typed", load_mode="create_and_load")["output_row_count"]["value"])
"""


def as_compared(value):
    """A stored value as Python's own type: timestamps naive in UTC, whichever SQL type holds them."""
    if hasattr(value, "to_datetime"):
        value = value.to_datetime()
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        value = value.astimezone(UTC).replace(tzinfo=None)
    return value


def test_decimal_and_timestamp_columns_load(bare, tds_server):  # noqa: F811
    write_typed_table(bare.share / "data" / "typed")
    connection = f"server=tcp:127.0.0.1,{tds_server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
    started = time.monotonic()
    done = bare.run([VENV_PYTHON, "-c", TYPED_LOAD], env={"MSSQL_CONNECTION_STRING": connection}, timeout=300)
    assert time.monotonic() - started < 300
    assert (done.returncode, done.stdout) == (0, f"{len(TYPED_ROWS)}\n"), done.stderr
    stored = sorted((tuple(as_compared(v) for v in row) for row in tds_server.rows("typed")), key=lambda r: r[0])
    assert stored == [tuple(as_compared(v) for v in row) for row in TYPED_ROWS]
