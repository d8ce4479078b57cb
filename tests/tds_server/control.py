"""JSON-lines control channel on stdin/stdout for a server run as a program (--control), so tests in other
languages can set up tables, inject faults and read what the server stored.

Each input line is one JSON object with "op"; each answer is one JSON line:
  {"op": "execute", "sql": "...", "database": null}      -> {"ok": true} | {"ok": false, "error": {...}}
  {"op": "rows", "table": "t", "schema": "dbo"}           -> {"ok": true, "rows": [[value, ...], ...]}
  {"op": "columns", "table": "t", "schema": "dbo"}        -> {"ok": true, "columns": [{"name", "type", "nullable", ...}]}
  {"op": "faults", "set": {"refuse_login": true, ...}}    -> {"ok": true}   (errors: [{"pattern", "number", ...}])
  {"op": "requests"} | {"op": "connections"} | {"op": "bulk_loads"} | {"op": "sink"} -> {"ok": true, ...}
Values are JSON where exact (null, bool, int, float, text); others are tagged: {"decimal": "1.50"},
{"bytes": "hex"}, {"uuid": "..."}, {"date": "..."}, {"datetime": "..."}, {"time": "HH:MM:SS.fffffff"},
{"datetime2": "..."}, {"datetimeoffset": "... +hh:mm"}.
"""
import asyncio
import dataclasses
import datetime
import decimal
import json
import sys
import uuid

from . import engine
from .faults import ErrorRule
from .values import DateTime2, DateTimeOffset, Time


def encode_value(v):
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return v if v == v and v not in (float("inf"), float("-inf")) else {"float": repr(v)}
    if isinstance(v, decimal.Decimal):
        return {"decimal": str(v)}
    if isinstance(v, (bytes, bytearray)):
        return {"bytes": bytes(v).hex()}
    if isinstance(v, uuid.UUID):
        return {"uuid": str(v)}
    if isinstance(v, DateTimeOffset):
        return {"datetimeoffset": str(v)}
    if isinstance(v, DateTime2):
        return {"datetime2": str(v)}
    if isinstance(v, Time):
        return {"time": str(v)}
    if isinstance(v, datetime.datetime):
        return {"datetime": v.isoformat(sep=" ")}
    if isinstance(v, datetime.date):
        return {"date": v.isoformat()}
    return {"repr": repr(v)}


def _plain(obj):
    if dataclasses.is_dataclass(obj):
        return {k: _plain(v) for k, v in dataclasses.asdict(obj).items()}
    if isinstance(obj, dict):
        return {str(k): _plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_plain(v) for v in obj]
    return encode_value(obj)


async def handle(server, cmd):
    op = cmd.get("op")
    if op == "execute":
        session = engine.Session(server, cmd.get("database") or server.config.default_database, "control")
        try:
            err = await session.run_batch(cmd["sql"], engine.Reply())
        finally:
            session.close()
        if err is not None:
            return {"ok": False, "error": {"number": err.number, "message": err.message, "state": err.state}}
        return {"ok": True}
    if op in ("rows", "columns"):
        t = server.table(cmd["table"], cmd.get("schema", "dbo"), cmd.get("database"))
        if t is None:
            return {"ok": False, "error": {"message": "no such table"}}
        if op == "rows":
            return {"ok": True, "rows": [[encode_value(v) for v in r] for r in t.rows]}
        return {"ok": True, "columns": [{"name": c.name, "type": c.type.sql_text(), "nullable": c.nullable,
                                         "identity": c.identity is not None, "computed": c.computed is not None,
                                         "flags": c.flags} for c in t.columns]}
    if op == "faults":
        for key, value in cmd.get("set", {}).items():
            if not hasattr(server.faults, key):
                return {"ok": False, "error": {"message": f"unknown fault {key}"}}
            if key == "errors":
                value = [ErrorRule(**rule) for rule in value]
            elif key == "bulk_reply_error" and value is not None:
                value = ErrorRule(**value)
            setattr(server.faults, key, value)
        return {"ok": True}
    if op == "requests":
        return {"ok": True, "requests": _plain(server.requests)}
    if op == "connections":
        return {"ok": True, "connections": _plain(server.connections)}
    if op == "bulk_loads":
        return {"ok": True, "bulk_loads": _plain(server.bulk_loads)}
    if op == "sink":
        return {"ok": True, "rows": server.sink_rows, "bytes": server.sink_bytes}
    return {"ok": False, "error": {"message": f"unknown op {op!r}"}}


async def serve_control(server, stop):
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            stop.set()
            return
        if not line.strip():
            continue
        try:
            answer = await handle(server, json.loads(line))
        except Exception as e:  # a bad command must not end the server
            answer = {"ok": False, "error": {"message": f"{type(e).__name__}: {e}"}}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
