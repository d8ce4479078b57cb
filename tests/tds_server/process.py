"""The test server as a separate process, driven through its --control channel.

Use this when the code under test runs in the same Python process and may hold the interpreter lock while
it waits on the network (an in-process server thread would then never answer):

    with ServerProcess(logins={"sa": "Passw0rd!"}) as srv:
        ... connect to srv.host, srv.port ...
        srv.rows("t")          # decoded to the same Python values as ServerThread.rows
        srv.set_faults(refuse_login=True)
"""
import datetime
import decimal
import json
import os
import pathlib
import signal
import subprocess
import sys
import uuid

from .errors import SqlError
from .values import DateTime2, DateTimeOffset, Time

HERE = pathlib.Path(__file__).resolve().parent


def _time(text):
    hms, frac = text.split(".")
    h, m, s = (int(x) for x in hms.split(":"))
    return Time.of(h, m, s, int(frac))


def decode_value(v):
    if not isinstance(v, dict):
        return v
    (tag, text), = v.items()
    if tag == "decimal":
        return decimal.Decimal(text)
    if tag == "bytes":
        return bytes.fromhex(text)
    if tag == "uuid":
        return uuid.UUID(text)
    if tag == "date":
        return datetime.date.fromisoformat(text)
    if tag == "datetime":
        return datetime.datetime.fromisoformat(text)
    if tag == "time":
        return _time(text)
    if tag == "datetime2":
        d, t = text.split(" ")
        return DateTime2(datetime.date.fromisoformat(d), _time(t))
    if tag == "datetimeoffset":
        d, t, off = text.split(" ")
        minutes = int(off[1:3]) * 60 + int(off[4:6])
        return DateTimeOffset(datetime.date.fromisoformat(d), _time(t), -minutes if off[0] == "-" else minutes)
    if tag == "float":
        return float(text)
    return v


class ServerProcess:
    def __init__(self, logins=None, windows_users=(), fedauth_tokens=(), encryption="off", tls_cert=None,
                 tls_key=None, sink=False, host="127.0.0.1"):
        args = [sys.executable, str(HERE), "--host", host, "--port", "0", "--control", "--encryption", encryption]
        for user, password in (logins or {"sa": "Passw0rd!"}).items():
            args += ["--login", f"{user}:{password}"]
        for domain, user, password in windows_users:
            args += ["--windows-user", f"{domain}\\{user}:{password}"]
        for token in fedauth_tokens:
            args += ["--fedauth-token", token]
        if tls_cert:
            args += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
        if sink:
            args.append("--sink")
        self.host = host
        self._proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      env={**os.environ, "PYTHONUNBUFFERED": "1"})
        line = self._proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            self._proc.kill()
            raise RuntimeError(f"test server did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])

    def ask(self, **cmd):
        self._proc.stdin.write(json.dumps(cmd) + "\n")
        self._proc.stdin.flush()
        return json.loads(self._proc.stdout.readline())

    def execute(self, sql, database=None):
        answer = self.ask(op="execute", sql=sql, database=database)
        if not answer["ok"]:
            e = answer["error"]
            raise SqlError(e.get("number", 50000), e["message"], e.get("state", 1))

    def rows(self, table, schema="dbo", database=None):
        answer = self.ask(op="rows", table=table, schema=schema, database=database)
        if not answer["ok"]:
            raise KeyError(f"no table {schema}.{table}")
        return [tuple(decode_value(v) for v in r) for r in answer["rows"]]

    def columns(self, table, schema="dbo", database=None):
        return self.ask(op="columns", table=table, schema=schema, database=database)["columns"]

    def set_faults(self, **fields):
        answer = self.ask(op="faults", set=fields)
        if not answer["ok"]:
            raise ValueError(answer["error"]["message"])

    def connections(self):
        return self.ask(op="connections")["connections"]

    def requests(self):
        return self.ask(op="requests")["requests"]

    def bulk_loads(self):
        return self.ask(op="bulk_loads")["bulk_loads"]

    def sink_rows(self):
        return self.ask(op="sink")["rows"]

    # A dead or silent server, as a crash or a hung host leaves it.
    def kill(self):
        """SIGKILL: the process dies at once; the kernel closes its sockets (resets on unread data)."""
        self._proc.kill()
        self._proc.wait(10)

    def pause(self):
        """SIGSTOP: connections stay open and connects still complete (the listen backlog), nothing answers."""
        self._proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self._proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self._proc.poll() is None:
            self.resume()
            self._proc.stdin.close()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(10)
        self._proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


