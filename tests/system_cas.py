"""Runs a command on a system without CA certificates: in a mount namespace of its own, an empty
tmpfs covers each directory where a TLS library finds them (the bundles the clients look for, and
OpenSSL's and libcurl's compiled-in locations), so nothing of the product has to be told where to
look. The toolchain root runs as root, which mounting needs.

    python3 tests/system_cas.py -- ARGV...      # or: hidden(ARGV) for subprocess

openssl_config_file() writes a host's OpenSSL configuration (for OPENSSL_CONF) with the given lines
in its system-default section, as hardened systems set their TLS policy.
"""
import ctypes
import os
import pathlib
import re
import sys

from qv_testing import SOURCE_DIR

# The bundles the clients look for, in their order (src/support/ca_bundle.hpp).
BUNDLES = re.findall(r'^\s+"(/[^"]+)",', (SOURCE_DIR / "src/support/ca_bundle.hpp").read_text(), re.MULTILINE)
# OpenSSL's compiled-in file and directory (openssl version -d: /usr/lib/ssl) and libcurl's
# (/etc/ssl/certs/ca-certificates.crt, /etc/ssl/certs) in Debian's builds.
COMPILED_IN = ["/usr/lib/ssl/cert.pem", "/usr/lib/ssl/certs", "/etc/ssl/certs"]

OPENSSL_CONFIG = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
{}
"""


def openssl_config_file(directory, name, lines):
    path = pathlib.Path(directory) / f"{name}.cnf"
    path.write_text(OPENSSL_CONFIG.format(lines))
    return path


def covered_directories():
    """The directories to cover: each one holding a bundle or a compiled-in location, outermost first."""
    parents = sorted({str(pathlib.PurePosixPath(p).parent) for p in BUNDLES + COMPILED_IN}, key=len)
    return [d for d in parents if not any(d.startswith(outer + "/") for outer in parents if outer != d)]


def hidden(argv):
    """argv, run without the system's CA certificates."""
    return [sys.executable, __file__, "--", *map(str, argv)]


def _enter(argv):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    os.unshare(os.CLONE_NEWNS)
    for directory in covered_directories():
        if os.path.isdir(directory) and libc.mount(b"tmpfs", directory.encode(), b"tmpfs", 0, None) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"mount tmpfs on {directory}: {os.strerror(error)}")
    left = [p for p in BUNDLES + COMPILED_IN if os.path.lexists(p)]
    if left:
        raise SystemExit(f"system_cas: still present: {left}")
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    args = sys.argv[1:]
    _enter(args[args.index("--") + 1:])
