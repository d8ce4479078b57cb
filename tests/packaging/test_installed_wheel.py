"""The wheel as a user gets it: installed with pip into a virtual environment of a bare Python root
(python3 and python3-venv only), then used from there against the test server, which runs here in
the toolchain root. Nothing of the toolchain root is visible inside the bare root.

`./dev test` builds the wheel (QV_WHEEL, as `./dev wheel` does) and the bare root (QV_BARE_ROOT)
before the Python tests; run alone, these tests need both variables.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

from bare_root import BareRoot
from qv_testing import DELTA_TABLES, SOURCE_DIR, delta_rows
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_pki, tds_server, tds_server_factory  # noqa: F401

FAMILY = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2", "libutil.so.1",
          "ld-linux-x86-64.so.2"}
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
    for wanted in ("libstdc++", "libgcc_s", "libz", "libssl", "libcrypto", "libgssapi_krb5", "libarrow", "libparquet",
                   "libduckdb"):
        assert any(n.startswith(wanted + "-") for n in names), f"{wanted} is not bundled"
    glibc = set()
    for path in files:
        dynamic = readelf("--dynamic", "--wide", str(path))
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
        assert set(needed) <= FAMILY | names, (path.name, sorted(set(needed) - FAMILY - names))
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


def test_readme_install_names_the_wheel_and_its_glibc(wheel):
    install = re.search(r"### Install\n(.*?)\n### ", (SOURCE_DIR / "README.md").read_text(encoding="utf-8"),
                        re.DOTALL).group(1)
    glibc = re.search(r"manylinux_(\d+)_(\d+)_x86_64", wheel.name).groups()
    assert f"pip install {wheel.name}" in install
    assert f"glibc {'.'.join(glibc)} or newer" in " ".join(install.split())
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
                                            "/usr/lib/x86_64-linux-gnu/libstdc++.so.6") if os.path.exists(p)]}))
"""


def test_imports_in_the_bare_root_from_its_own_libraries(bare):
    probe = json.loads(bare.check([VENV_PYTHON, "-c", IMPORT_PROBE]).stdout)
    assert probe["toolchain"] == []  # neither the toolchain root nor a C++ runtime is there
    assert probe["version"] == "0.1.5"
    site = pathlib.PurePosixPath(probe["file"]).parents[1]
    assert site.is_relative_to("/qv/venv")
    installed = bare.check(["/bin/ls", str(site / "quorvel.libs")]).stdout.split()
    # The import maps the module and every bundled library, and of the system's only the C library.
    added = [pathlib.PurePosixPath(m) for m in probe["added"] if m != probe["file"]]
    assert sorted(m.name for m in added if m.parent == site / "quorvel.libs") == sorted(installed)
    assert [str(m) for m in added if m.parent != site / "quorvel.libs" and m.name not in FAMILY] == []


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
