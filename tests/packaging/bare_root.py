"""Runs commands in the bare Python root (tools/bare-root-packages.txt: python3 and python3-venv on
Debian unstable, nothing of the toolchain root), as a user's system would run them.

Each BareRoot sees the shared root through an overlay of its own, so a test may change the system
(remove a CA bundle, add another) without touching the cached root or another test. `/qv` inside
is a directory of the test's, holding the wheel, data and the virtual environment; `/tmp` is empty.
The root shares the network with the toolchain root: the test server is at 127.0.0.1.

Run as a program (`bare_root.py ROOT LAYER SHARE CWD NAME=VALUE... -- ARGV...`) it enters the root
and executes ARGV there: a process of its own, since mounting and chroot act on the whole process
(the test's process has the server's threads).
"""
import ctypes
import os
import pathlib
import subprocess
import sys

BASE_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/qv/home", "LANG": "C.UTF-8",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1", "PYTHONDONTWRITEBYTECODE": "1"}
MS_BIND, MS_REC = 4096, 16384


class BareRoot:
    def __init__(self, root, layer, share):
        self.root = pathlib.Path(root)
        self.layer = pathlib.Path(layer)
        self.share = pathlib.Path(share)
        self.layer.mkdir(parents=True, exist_ok=True)
        (self.share / "home").mkdir(parents=True, exist_ok=True)

    def run(self, argv, env=None, timeout=120, cwd="/qv"):
        """Runs argv inside the root (in `cwd`) with BASE_ENV plus `env` and nothing else."""
        variables = [f"{k}={v}" for k, v in {**BASE_ENV, **(env or {})}.items()]
        command = [sys.executable, __file__, str(self.root), str(self.layer), str(self.share), cwd, *variables,
                   "--", *argv]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})

    def check(self, argv, env=None, timeout=120, cwd="/qv"):
        done = self.run(argv, env=env, timeout=timeout, cwd=cwd)
        assert done.returncode == 0, f"{argv} exited {done.returncode}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
        return done


def _mount(libc, source, target, fstype, flags=0, data=None):
    if libc.mount(source.encode(), str(target).encode(), fstype.encode() if fstype else None, flags,
                  data.encode() if data else None) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"mount {fstype or 'bind'} {source} on {target}: {os.strerror(error)}")


def enter(root, layer, share, cwd, variables, argv):
    """In a mount namespace of this process's own: the overlay and the few file systems a process
    needs, then the root entered with only `variables` as environment."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    # The toolchain root's mounts are private already: nothing mounted here is seen outside.
    os.unshare(os.CLONE_NEWNS)
    layer = pathlib.Path(layer)
    merged = layer / "merged"
    for d in ("upper", "work", "merged"):
        (layer / d).mkdir(exist_ok=True)
    _mount(libc, "overlay", merged, "overlay", 0,
           f"lowerdir={root},upperdir={layer / 'upper'},workdir={layer / 'work'}")
    _mount(libc, "proc", merged / "proc", "proc")
    _mount(libc, "/dev", merged / "dev", None, MS_BIND | MS_REC)
    _mount(libc, "tmpfs", merged / "tmp", "tmpfs")
    (merged / "qv").mkdir(exist_ok=True)
    _mount(libc, share, merged / "qv", None, MS_BIND)
    os.chroot(merged)
    os.chdir(cwd)
    env = dict(v.split("=", 1) for v in variables)
    os.execvpe(argv[0], argv, env)


if __name__ == "__main__":
    args = sys.argv[1:]
    split = args.index("--")
    enter(*args[:4], args[4:split], args[split + 1:])
