"""Installs the pinned tedious (node/package.json + package-lock.json) into a cache outside the checkout.

The install lives in <cache>/node/<hash of the two files>/, shared by all test workers and runs; a file lock
makes concurrent workers wait for one install. <cache> is the parent of npm_config_cache (the root sets it to
/var/cache/quorvel/npm), else /var/cache/quorvel.
"""
import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess

HERE = pathlib.Path(__file__).resolve().parent / "node"
FILES = ("package.json", "package-lock.json")


def cache_base():
    npm_cache = os.environ.get("npm_config_cache")
    return pathlib.Path(npm_cache).parent if npm_cache else pathlib.Path("/var/cache/quorvel")


def node_modules():
    """Path of node_modules holding tedious; installs it on first use. Raises RuntimeError on failure."""
    digest = hashlib.sha256(b"".join((HERE / f).read_bytes() for f in FILES)).hexdigest()[:16]
    target = cache_base() / "node" / digest
    marker = target / ".complete"
    if marker.exists():
        return target / "node_modules"
    target.mkdir(parents=True, exist_ok=True)
    with open(target.parent / f"{digest}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if marker.exists():
            return target / "node_modules"
        for f in FILES:
            shutil.copyfile(HERE / f, target / f)
        shutil.rmtree(target / "node_modules", ignore_errors=True)
        proc = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--prefer-offline"],
                              cwd=target, capture_output=True, text=True, timeout=600)
        if proc.returncode != 0:
            raise RuntimeError(f"npm ci failed in {target}:\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}")
        marker.write_text("ok\n")
    return target / "node_modules"
