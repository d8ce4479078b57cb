"""Child processes that run one scenario of a child script and report JSON lines, for tests that send
them real signals; and what those tests ask of the test server."""
import contextlib
import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

import pytds

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER

ROWS = 50_000_000  # far more than the test server loads before the interrupt
BOUND = 5  # seconds from the signal to the exception
EXIT_BOUND = 5  # seconds from the child's last line to its exit
CRASH_TEXTS = ("terminate called", "Segmentation fault", "free():", "Fatal Python error", "Aborted",
               "core dumped")


class Child:
    """`script` running one scenario; its JSON lines are read on a thread."""

    def __init__(self, script, scenario, **args):
        self.process = subprocess.Popen([sys.executable, str(script), scenario, json.dumps(args)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr), daemon=True)]
        for reader in self.readers:
            reader.start()
        self.sent = []  # when each signal went out

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def cpu_seconds(self):
        """The CPU time the child's threads have used (utime + stime)."""
        fields = pathlib.Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_until_busy(self, seconds, timeout=60):
        """Until the child has spent `seconds` more CPU time: its call is under way (a planning, when
        nothing else of the call runs long)."""
        start = self.cpu_seconds()
        deadline = time.monotonic() + timeout
        while self.cpu_seconds() - start < seconds:
            assert time.monotonic() < deadline, "the child's call did not get busy"
            time.sleep(0.02)

    def expect(self, event, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            assert line is not None, f"the child ended before {event!r} (exit {self.process.wait()}): {self.stderr}"
            if line["event"] == event:
                return line

    def interrupt(self, signum=signal.SIGINT):
        self.sent.append(time.monotonic())
        os.kill(self.process.pid, signum)

    def exits_cleanly(self, bound=EXIT_BOUND):
        """The child's exit: status 0, within `bound` of its "exiting" line, nothing on stderr that a
        crash or an abort prints. The time from that line to the exit."""
        exiting = self.expect("exiting")
        status = self.process.wait(60)
        exited = time.monotonic()
        stderr = self.joined_stderr()
        assert status == 0, (status, stderr)
        for text in CRASH_TEXTS:
            assert text not in stderr, stderr
        print(f"last line to exit: {exited - exiting['at']:.2f} s")
        assert exited - exiting["at"] < bound, (exited - exiting["at"], stderr)
        return exited - exiting["at"]

    def exits_with(self, status, since, bound=EXIT_BOUND):
        """The child's exit: `status` (negative: the signal that ended it), within `bound` of the
        monotonic time `since`, nothing on stderr that a crash or an abort prints."""
        status_seen = self.process.wait(60)
        exited = time.monotonic()
        stderr = self.joined_stderr()
        assert status_seen == status, (status_seen, stderr)
        for text in CRASH_TEXTS:
            assert text not in stderr, stderr
        assert exited - since < bound, (exited - since, stderr)

    def ended_cleanly(self, timeout=30):
        """Status 0 and nothing at all on stderr."""
        assert self.process.wait(timeout) == 0, self.joined_stderr()
        assert self.joined_stderr() == ""

    def joined_stderr(self):
        for reader in self.readers:
            reader.join(10)
        return "".join(self.stderr)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)


@contextlib.contextmanager
def started_children(script):
    """A function that starts a Child of `script`; every child still running is killed at the end."""
    started = []
    try:
        yield lambda scenario, **args: started.append(Child(script, scenario, **args)) or started[-1]
    finally:
        for child in started:
            child.stop()


def connection_string(srv, extra=""):
    return (f"server=tcp:127.0.0.1,{srv.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"
            + extra)


def query(srv, sql):
    """The server's answer as a peer client (pytds) reads it."""
    with pytds.connect("127.0.0.1", port=srv.port, user=LOGIN_USER, password=LOGIN_PASSWORD,
                       database="master", autocommit=True) as conn:
        cur = conn.cursor()
        cur.execute(sql)
        return [tuple(row) for row in cur.fetchall()]


def table_names(srv):
    return sorted(name for (name,) in query(srv, "SELECT name FROM sys.tables"))


def wait_until(done, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(0.02)
    raise AssertionError(what)


def wait_for_bulk_load(srv, table, packets=20, timeout=60):
    wait_until(lambda: any(load["table"].startswith(table) and load["packets"] >= packets
                           for load in srv.bulk_loads()), f"no bulk load into {table} started", timeout)


def wait_for_request(srv, pattern, count=1, timeout=60):
    wait_until(lambda: sum(pattern in (r.get("text") or "") for r in srv.requests()) >= count,
               f"no request with {pattern!r}", timeout)
