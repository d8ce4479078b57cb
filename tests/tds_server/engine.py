"""Runs parsed T-SQL against the in-memory databases and builds the reply tokens."""
import asyncio
import datetime
import decimal
import fnmatch
import itertools
import re
import uuid

from . import collation as coll
from . import sqlparse
from . import tokens as tk
from .errors import SqlError
from .sqltypes import MAX, SqlType, StringTruncation, coerce, kind_of, make_type
from .storage import Column, Undo, fold
from .values import DateTime2, DateTimeOffset

VERSION_TEXT = ("Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) \n\tquorvel TDS test server "
                "(in-memory, not a database)\n")


class Reply:
    """Collects the tokens of one reply; DONE tokens get their MORE bit fixed at the end."""

    def __init__(self, in_proc=False):
        self.parts = []
        self.in_proc = in_proc
        self._dones = []

    def add(self, b):
        self.parts.append(b)

    def done(self, status=0, curcmd=0, count=None, token=None):
        if count is not None:
            status |= tk.DONE_COUNT
        entry = [token or (tk.DONEINPROC if self.in_proc else tk.DONE), status, curcmd, count or 0]
        self._dones.append(len(self.parts))
        self.parts.append(entry)

    def error(self, e, proc=""):
        self.add(tk.error(e.number, e.message, e.state, e.severity, proc=proc, line=e.line))

    def has_tokens(self):
        return bool(self.parts)

    def serialize(self):
        last = self._dones[-1] if self._dones else None
        out = []
        for i, p in enumerate(self.parts):
            if isinstance(p, list):
                token, status, curcmd, count = p
                if i != last:
                    status |= tk.DONE_MORE
                else:
                    status &= ~tk.DONE_MORE
                out.append(tk.done(status, curcmd, count, token))
            else:
                out.append(p)
        return b"".join(out)


class Catch(Exception):
    """Internal: unwinds a RETURN."""


class BatchAbort(Exception):
    def __init__(self, error):
        super().__init__(error.message)
        self.error = error


class Session:
    """Per-connection T-SQL state."""

    _spids = itertools.count(51)

    def __init__(self, server, database, user):
        self.server = server
        self.spid = next(self._spids)
        self.database = server.database(database)
        self.user = user
        self.trancount = 0
        self.tran_undo = None  # what the open transaction changed
        self.tran_id = 0
        self.tran_doomed = False
        self.xact_abort = False
        self.nocount = False
        self.fmtonly = False
        self.rowcount = 0
        self.vars = {}
        self.caught = None
        self.error_number = 0
        self.lock_timeout = -1  # SET LOCK_TIMEOUT, milliseconds; -1 waits without end

    # -- transactions
    def begin(self, reply):
        if self.trancount == 0:
            self.tran_undo = Undo()
            self.tran_id += 1
            self.tran_doomed = False
            reply.add(tk.env_transaction(tk.ENV_BEGIN_TRAN, self.descriptor()))
        self.trancount += 1

    def descriptor(self):
        return ((self.spid << 32) | self.tran_id).to_bytes(8, "little")

    def commit(self, reply):
        if self.trancount == 0:
            raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        if self.tran_doomed:
            raise SqlError(3930, "The current transaction cannot be committed and cannot support operations "
                                 "that write to the log file. Roll back the transaction.")
        self.trancount -= 1
        if self.trancount == 0:
            self.tran_undo = None
            self.server.release_locks(self, transaction_only=True)
            reply.add(tk.env_transaction(tk.ENV_COMMIT_TRAN, self.descriptor()))

    def rollback(self, reply):
        if self.trancount == 0:
            raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.tran_undo.roll_back()
        self.trancount = 0
        self.tran_undo = None
        self.tran_doomed = False
        self.server.release_locks(self, transaction_only=True)
        if reply is not None:
            reply.add(tk.env_transaction(tk.ENV_ROLLBACK_TRAN, self.descriptor()))

    # Every change of a table or of the schemas is announced first, so that a rollback can undo it.
    def changing(self, t, database=None, created=False):
        if self.tran_undo is not None:
            self.tran_undo.table(t, database, created)

    def changing_schemas(self, database):
        if self.tran_undo is not None:
            self.tran_undo.schemas(database)

    def close(self):
        if self.trancount:
            self.rollback(None)
        self.server.release_locks(self, transaction_only=False)
        self.server.release_bulk_locks(self, linger=self.server.faults.hold_bulk_lock_seconds)

    # -- running requests
    async def run_batch(self, text, reply, params=None):
        """Runs a batch; errors are written into the reply. Returns the last error or None."""
        self.vars = dict(params or {})
        try:
            stmts = sqlparse.parse(text)
        except SqlError as e:
            reply.error(e)
            reply.done(tk.DONE_ERROR)
            return e
        try:
            for st in stmts:
                await self.execute(st, reply, in_try=False)
        except BatchAbort as a:
            e = a.error
            reply.error(e)
            reply.done(tk.DONE_ERROR)
            if self.xact_abort and self.trancount:
                self.rollback(reply)
            return e
        except Catch:
            pass
        return None

    async def execute(self, st, reply, in_try):
        try:
            try:
                await self._execute(st, reply, in_try)
            except (SqlError, StringTruncation, BatchAbort, Catch):
                raise
            except Exception as e:  # a gap of the test server must still reach the client as an error
                raise SqlError(40000, f"internal error of the TDS test server: {type(e).__name__}: {e}")
        except (SqlError, StringTruncation) as e:
            if isinstance(e, StringTruncation):
                e = SqlError(8152, "String or binary data would be truncated.", state=14)
            self.error_number = e.number
            if self.trancount and self.xact_abort:
                self.tran_doomed = True
            raise BatchAbort(e)

    async def _execute(self, st, reply, in_try):
        kind = st["kind"]
        self.server.on_statement(self, st)
        handler = getattr(self, "st_" + kind, None)
        if handler is None:
            raise SqlError(40000, f"statement '{kind}' is not supported by this test server")
        await handler(st, reply, in_try)

    # -- control flow
    async def st_block(self, st, reply, in_try):
        for s in st["body"]:
            await self.execute(s, reply, in_try)

    async def st_if(self, st, reply, in_try):
        if self.truth(self.eval(st["cond"], None)):
            await self.execute(st["then"], reply, in_try)
        elif st["else"] is not None:
            await self.execute(st["else"], reply, in_try)

    async def st_while(self, st, reply, in_try):
        n = 0
        while self.truth(self.eval(st["cond"], None)):
            await self.execute(st["body"], reply, in_try)
            n += 1
            if n > 100_000:
                raise SqlError(40000, "loop limit of the test server reached")

    async def st_try(self, st, reply, in_try):
        try:
            for s in st["body"]:
                await self.execute(s, reply, True)
        except BatchAbort as a:
            if a.error.severity < 11:
                raise
            self.caught = a.error
            for s in st["catch"]:
                await self.execute(s, reply, in_try)
            self.caught = None

    async def st_throw(self, st, reply, in_try):
        if st["args"] is None:
            if self.caught is None:
                raise SqlError(10704, "To rethrow an error, a THROW statement must be used inside a CATCH "
                                      "block. Insert the THROW statement inside a CATCH block, or add error "
                                      "parameters to the THROW statement.", severity=15)
            e = self.caught
            raise SqlError(e.number, e.message, e.state, e.severity, e.line)
        num, msg, state = (self.eval(a, None) for a in st["args"])
        if not isinstance(num, int) or num < 50000:
            raise SqlError(35100, f"Error number {num} in the THROW statement is outside the valid range. "
                                  f"Specify an error number in the valid range of 50000 to 2147483647.")
        raise SqlError(num, str(msg), int(state), 16)

    async def st_raiserror(self, st, reply, in_try):
        args = [self.eval(a, None) for a in st["args"]]
        msg = args[0]
        severity = int(args[1]) if len(args) > 1 else 16
        state = int(args[2]) if len(args) > 2 else 1
        if isinstance(msg, int):
            text, number = f"message {msg}", msg
        else:
            text, number = str(msg), 50000
            subs = iter(args[3:])
            text = re.sub(r"%[-+ 0#]*\d*(?:\.\d+)?[dsiuxXo]", lambda m: str(next(subs, "")), text)
        if severity < 11:
            reply.add(tk.info(number, text, state, severity))
            return
        raise SqlError(number, text, state, severity)

    async def st_print(self, st, reply, in_try):
        v = self.eval(st["expr"], None)
        reply.add(tk.info(0, "" if v is None else str(v), 1, 0))

    async def st_return(self, st, reply, in_try):
        raise Catch()

    async def st_waitfor(self, st, reply, in_try):
        v = self.eval(st["expr"], None)
        h, m, s = (str(v).split(":") + ["0", "0"])[:3]
        await asyncio.sleep(min(int(h) * 3600 + int(m) * 60 + float(s), 30))

    async def st_noop(self, st, reply, in_try):
        pass

    # -- session settings and variables
    async def st_set_option(self, st, reply, in_try):
        value = str(st["value"]).lower() if st["value"] is not None else None
        for name in st["names"]:
            if name == "xact_abort":
                self.xact_abort = value == "on"
            elif name == "nocount":
                self.nocount = value == "on"
            elif name == "fmtonly":
                self.fmtonly = value == "on"
            elif name == "language":
                pass
            elif name == "lock_timeout":
                self.lock_timeout = int(value)
        # SET produces no DONE of its own in a batch

    async def st_declare(self, st, reply, in_try):
        for var, typ, init in st["decls"]:
            t = make_type(typ[0], typ[1])
            self.vars[var.lower()] = (t, None)
            if init is not None:
                self.vars[var.lower()] = (t, self.assign(self.eval(init, None), t))

    async def st_set_var(self, st, reply, in_try):
        key = st["var"].lower()
        if key not in self.vars:
            raise SqlError(137, f"Must declare the scalar variable \"{st['var']}\".", severity=15, state=1)
        t, _ = self.vars[key]
        self.vars[key] = (t, self.assign(self.eval(st["expr"], None), t))

    def assign(self, v, t):
        if t is None:
            return v
        try:
            return coerce(v, t)
        except StringTruncation:
            return coerce(_truncate(v, t), t)

    async def st_use(self, st, reply, in_try):
        old = self.database.name
        self.database = self.server.database(st["db"])
        reply.add(tk.env_text(tk.ENV_DATABASE, self.database.name, old))
        reply.add(tk.info(5701, f"Changed database context to '{self.database.name}'."))
        reply.done()

    # -- transactions
    async def st_begin_tran(self, st, reply, in_try):
        self.begin(reply)
        reply.done()

    async def st_commit(self, st, reply, in_try):
        self.commit(reply)
        reply.done()

    async def st_rollback(self, st, reply, in_try):
        self.rollback(reply)
        reply.done()

    # -- DDL
    def resolve_name(self, parts):
        """(database, schema or None, table) of a multipart name."""
        parts = list(parts)
        if len(parts) == 4:
            parts = parts[1:]
        db = self.database
        if len(parts) == 3:
            if parts[0]:
                db = self.server.database(parts[0])
            parts = parts[1:]
        if len(parts) == 2:
            return db, parts[0] or "dbo", parts[1]
        return db, None, parts[0]

    def find_table(self, parts):
        db, schema, name = self.resolve_name(parts)
        if name.startswith("#"):
            schema = "#temp"
        t = db.get(schema or "dbo", name)
        if t is None:
            raise SqlError(208, f"Invalid object name '{'.'.join(parts)}'.")
        return t

    async def st_create_schema(self, st, reply, in_try):
        self.changing_schemas(self.database)
        self.database.create_schema(st["name"])
        reply.done()

    async def st_create_table(self, st, reply, in_try):
        db, schema, name = self.resolve_name(st["name"])
        if name.startswith("#"):
            if db.schema_name("#temp") is None:
                self.changing_schemas(db)
                db.create_schema("#temp")
            schema = "#temp"
        cols = []
        for cd in st["columns"]:
            if cd["computed"] is not None:
                cols.append(Column(cd["name"], None, True, None, cd.get("computed_text", "")))
                cols[-1].computed_expr = cd["computed"]
                continue
            c = coll.parse_collation(cd["collation"]) if cd["collation"] else None
            if cd["collation"] and c is None:
                raise SqlError(448, f"Invalid collation '{cd['collation']}'.")
            t = make_type(cd["type"][0], cd["type"][1], c)
            if cd["identity"] is not None and t.name not in ("tinyint", "smallint", "int", "bigint",
                                                              "decimal", "numeric"):
                raise SqlError(2749, f"Identity column '{cd['name']}' must be of data type int, bigint, smallint, "
                                     f"tinyint, or decimal or numeric with a scale of 0, and constrained to be "
                                     f"nonnullable.")
            nullable = cd["nullable"] if cd["nullable"] is not None else cd["identity"] is None
            col = Column(cd["name"], t, nullable, cd["identity"])
            if cd["default"] is not None:
                col.default = cd["default"]
            cols.append(col)
        table = db.create_table(schema, name, cols)
        self.changing(table, db, created=True)
        # computed columns take the type of their expression over an empty row
        for col in table.columns:
            if col.computed is not None:
                col.type, col.nullable = self.infer_type(col.computed_expr, TableScope([(table, None)]))
        reply.done()

    async def st_drop_table(self, st, reply, in_try):
        for parts in st["names"]:
            db, schema, name = self.resolve_name(parts)
            t = db.get(schema or "dbo", name)
            if t is None:
                if st["if_exists"]:
                    continue
                raise SqlError(3701, f"Cannot drop the table '{'.'.join(parts)}', because it does not exist or "
                                     f"you do not have permission.", state=5, severity=11)
            await self.server.wait_table_unlocked(self, t, self.lock_timeout)
            self.changing(t, db)
            db.drop_table(t)
        reply.done()

    async def st_drop_schema(self, st, reply, in_try):
        name = self.database.schema_name(st["name"])
        if name is None:
            if st["if_exists"]:
                reply.done()
                return
            raise SqlError(15151, f"Cannot drop the schema '{st['name']}', because it does not exist or you do "
                                  f"not have permission.")
        self.changing_schemas(self.database)
        del self.database.schemas[name]
        reply.done()

    async def st_truncate(self, st, reply, in_try):
        t = self.find_table(st["name"])
        self.changing(t)
        t.rows = []
        reply.done()

    # -- DML
    async def st_insert(self, st, reply, in_try):
        t = self.find_table(st["name"])
        if "select" in st:
            _cols, rows = self.run_select(st["select"])
            value_rows = [list(r) for r in rows]
        else:
            value_rows = [[self.eval(e, None) for e in row] for row in st["rows"]]
        targets = self.insert_targets(t, st["columns"])
        if st.get("default_values"):
            targets = []
        new_rows = []
        for vals in value_rows:
            if len(vals) != len(targets):
                raise SqlError(213 if st["columns"] is None else 110,
                               "Column name or number of supplied values does not match table definition."
                               if st["columns"] is None else
                               "There are fewer columns in the INSERT statement than values specified in the "
                               "VALUES clause. The number of values in the VALUES clause must match the number "
                               "of columns specified in the INSERT statement.")
            new_rows.append(self.build_row(t, targets, vals))
        self.commit_rows(t, new_rows)
        self.rowcount = len(new_rows)
        reply.done(curcmd=tk.CMD_INSERT, count=None if self.nocount else len(new_rows))

    def insert_targets(self, t, names):
        if names is None:
            return [i for i, c in enumerate(t.columns) if c.identity is None and c.computed is None]
        out = []
        for n in names:
            i = t.column_index(n)
            if i is None:
                raise SqlError(207, f"Invalid column name '{n}'.")
            c = t.columns[i]
            if c.computed is not None:
                raise SqlError(271, f"The column \"{c.name}\" cannot be modified because it is either a computed "
                                    f"column or is the result of a UNION operator.")
            if c.identity is not None:
                raise SqlError(544, f"Cannot insert explicit value for identity column in table '{t.name}' "
                                    f"when IDENTITY_INSERT is set to OFF.")
            out.append(i)
        return out

    def build_row(self, t, targets, vals, *, bulk=False):
        """A full stored row from values for the target column indexes (conversions applied)."""
        row = [None] * len(t.columns)
        given = dict(zip(targets, vals))
        for i, c in enumerate(t.columns):
            if c.computed is not None:
                continue
            if c.identity is not None:
                continue
            if i in given:
                v = given[i]
            elif c.default is not None:
                v = self.eval(c.default, None)
            else:
                v = None
            try:
                v = coerce(v, c.type)
            except StringTruncation:
                if bulk:
                    raise SqlError(4815, f"Received an invalid column length from the bcp client for colid "
                                         f"{targets.index(i) + 1 if i in targets else i + 1}.")
                raise SqlError(2628, f"String or binary data would be truncated in table "
                                     f"'{self.database.name}.{t.schema}.{t.name}', column '{c.name}'. Truncated "
                                     f"value: '{str(v)[:40]}'.", state=1)
            if v is None and not c.nullable:
                raise SqlError(515, f"Cannot insert the value NULL into column '{c.name}', table "
                                    f"'{self.database.name}.{t.schema}.{t.name}'; column does not allow nulls. "
                                    f"INSERT fails.", state=2)
            row[i] = v
        return row

    def commit_rows(self, t, rows):
        self.changing(t)
        ident = next((i for i, c in enumerate(t.columns) if c.identity is not None), None)
        for row in rows:
            if ident is not None:
                row[ident] = t.identity_next
                t.identity_next += t.columns[ident].identity[1]
            self.fill_computed(t, row)
            t.rows.append(tuple(row))

    def fill_computed(self, t, row):
        for i, c in enumerate(t.columns):
            if c.computed is not None:
                scope = TableScope([(t, None)])
                scope.bind([row])
                row[i] = self.eval(c.computed_expr, scope)

    async def st_delete(self, st, reply, in_try):
        t = self.find_table(st["name"])
        keep, gone = [], 0
        scope = TableScope([(t, None)])
        for r in t.rows:
            scope.bind([r])
            if st["where"] is None or self.truth(self.eval(st["where"], scope)):
                gone += 1
            else:
                keep.append(r)
        self.changing(t)
        t.rows = keep
        self.rowcount = gone
        reply.done(curcmd=tk.CMD_DELETE, count=None if self.nocount else gone)

    async def st_update(self, st, reply, in_try):
        t = self.find_table(st["name"])
        scope = TableScope([(t, None)])
        idx = []
        for col, _e in st["sets"]:
            i = t.column_index(col)
            if i is None:
                raise SqlError(207, f"Invalid column name '{col}'.")
            idx.append(i)
        out, n = [], 0
        for r in t.rows:
            scope.bind([r])
            if st["where"] is None or self.truth(self.eval(st["where"], scope)):
                new = list(r)
                for i, (_c, e) in zip(idx, st["sets"]):
                    try:
                        new[i] = coerce(self.eval(e, scope), t.columns[i].type)
                    except StringTruncation:
                        raise SqlError(2628, "String or binary data would be truncated.")
                    if new[i] is None and not t.columns[i].nullable:
                        raise SqlError(515, f"Cannot insert the value NULL into column '{t.columns[i].name}'.")
                self.fill_computed(t, new)
                out.append(tuple(new))
                n += 1
            else:
                out.append(r)
        self.changing(t)
        t.rows = out
        self.rowcount = n
        reply.done(curcmd=tk.CMD_UPDATE, count=None if self.nocount else n)

    async def st_insert_bulk(self, st, reply, in_try):
        plan = self.plan_bulk(st)
        self.server.begin_bulk(self, plan)
        reply.done()

    def plan_bulk(self, st):
        t = self.find_table(st["name"])
        cols = []
        for cd in st["columns"]:
            i = t.column_index(cd["name"])
            if i is None:
                raise SqlError(207, f"Invalid column name '{cd['name']}'.")
            cols.append(i)
        if not st["columns"]:
            cols = [i for i, c in enumerate(t.columns) if c.computed is None and c.identity is None]
        for i in cols:
            c = t.columns[i]
            if c.computed is not None:
                raise SqlError(4406, f"Update or insert of view or function '{t.name}' failed because it "
                                     f"contains a derived or constant field.")
        keep_identity = any(h.upper().startswith("KEEP_IDENTITY") for h in st["hints"])
        declared = [make_type(*cd["type"]) for cd in st["columns"]] if st["columns"] else [None] * len(cols)
        return BulkPlan(self.database, t, cols, st["hints"], keep_identity, st["text"], declared)

    # -- procedures
    async def st_exec(self, st, reply, in_try):
        proc = st["proc"]
        name = proc[-1].lower()
        args = []
        for pname, value, out in st["args"]:
            v = None if value == ("default",) else self.eval(value, None)
            args.append((pname, v))
        status = await self.call_procedure(name, args, reply)
        if st["ret"]:
            key = st["ret"].lower()
            if key not in self.vars:
                raise SqlError(137, f"Must declare the scalar variable \"{st['ret']}\".", severity=15)
            t, _ = self.vars[key]
            self.vars[key] = (t, self.assign(status, t))
        reply.add(tk.returnstatus(status))
        reply.done(token=tk.DONEPROC)

    async def st_exec_string(self, st, reply, in_try):
        text = self.eval(st["expr"], None)
        for s in sqlparse.parse(str(text)):
            await self.execute(s, reply, in_try)

    async def call_procedure(self, name, args, reply):
        named = {}
        positional = []
        for pname, v in args:
            if pname:
                named[pname.lower().lstrip("@")] = v
            else:
                positional.append(v)

        def arg(key, pos, default=None):
            if key in named:
                return named[key]
            if pos < len(positional):
                return positional[pos]
            return default

        if name == "sp_getapplock":
            return await self.server.get_applock(
                self, arg("resource", 0), arg("lockmode", 1), arg("lockowner", 2, "Transaction"),
                arg("locktimeout", 3, -1))
        if name == "sp_releaseapplock":
            return self.server.release_applock(self, arg("resource", 0), arg("lockowner", 1, "Transaction"))
        if name == "sp_rename":
            self.sp_rename(arg("objname", 0), arg("newname", 1), arg("objtype", 2))
            reply.add(tk.info(15477, "Caution: Changing any part of an object name could break scripts and "
                                     "stored procedures.", 1, 10, proc="sp_rename"))
            return 0
        if name == "sp_executesql":
            stmt = arg("stmt", 0)
            for s in sqlparse.parse(str(stmt)):
                await self.execute(s, reply, False)
            return 0
        raise SqlError(2812, f"Could not find stored procedure '{name}'.", state=62)

    def sp_rename(self, objname, newname, objtype):
        if objname is None or newname is None:
            raise SqlError(15248, "Either the parameter @objname is ambiguous or the claimed @objtype (OBJECT) "
                                  "is wrong.", state=1, severity=11)
        if objtype is not None and str(objtype).upper() not in ("OBJECT",):
            raise SqlError(15249, f"Error: Explicit @objtype '{objtype}' is unrecognized.", severity=11)
        parts = parse_object_name(str(objname))
        db, schema, name = self.resolve_name(parts)
        t = db.get(schema or "dbo", name)
        if t is None:
            raise SqlError(15248, "Either the parameter @objname is ambiguous or the claimed @objtype (OBJECT) "
                                  "is wrong.", severity=11)
        self.changing(t, db)
        db.rename_table(t, str(newname))

    # -- SELECT
    async def st_select(self, st, reply, in_try):
        cols, rows = self.run_select(st["select"])
        if self.fmtonly:
            rows = []
        reply.add(tk.colmetadata(cols))
        use_nbc = self.server.config.nbcrow
        for r in rows:
            reply.add(tk.nbcrow(cols, r) if use_nbc and None in r else tk.row(cols, r))
        self.rowcount = len(rows)
        reply.done(curcmd=tk.CMD_SELECT, count=None if self.nocount else len(rows))

    def sources(self, sel):
        """Sources as (Table-like, alias) pairs."""
        out = []
        for src in sel["from"]:
            if "sub" in src:
                cols, rows = self.run_select(src["sub"])
                out.append((VirtualTable(src["alias"], [Column(n, t, bool(f & tk.F_NULLABLE)) for n, t, f in cols],
                                         rows), src["alias"]))
                continue
            out.append((self.source_table(src["name"]), src["alias"]))
        return out

    def source_table(self, parts):
        db, schema, name = self.resolve_name(parts)
        if schema and fold(schema) in ("sys", "information_schema"):
            vt = system_view(self, db, fold(schema), fold(name))
            if vt is None:
                raise SqlError(208, f"Invalid object name '{'.'.join(parts)}'.")
            return vt
        if name.startswith("#"):
            schema = "#temp"
        t = db.get(schema or "dbo", name)
        if t is None:
            raise SqlError(208, f"Invalid object name '{'.'.join(p for p in parts)}'.")
        return t

    def run_select(self, sel, outer=None):
        sources = self.sources(sel)
        scope = TableScope(sources, outer)
        # output columns
        items = []
        for item in sel["items"]:
            if item[0] == "*":
                found = False
                for idx, (t, alias) in enumerate(sources):
                    if item[1] is not None and fold(item[1]) not in (fold(alias or ""), fold(t.name)):
                        continue
                    for ci, c in enumerate(t.columns):
                        items.append((("colidx", idx, ci), c.name, c))
                    found = True
                if not found:
                    if not sources:
                        raise SqlError(263, "Must specify table to select from.", severity=16)
                    raise SqlError(107, f"The column prefix '{item[1]}' does not match with a table name or alias "
                                        f"name used in the query.")
            else:
                expr, alias = item[0], item[1]
                label = alias if alias is not None else (expr[1][-1] if expr[0] == "col" else "")
                items.append((expr, label, None))
        aggregate = any(has_aggregate(e) for e, _l, _c in items if e[0] != "colidx")
        # rows
        combos = self.joined_rows(sources, sel, scope)
        if sel["order"] and not aggregate and not sel["group"]:
            for e, desc in reversed(sel["order"]):
                def key(combo, e=e):
                    scope.bind(combo)
                    v = self.eval(self.order_target(e, items), scope)
                    return (v is not None, sort_key(v))
                combos.sort(key=key, reverse=desc)
        # types
        col_meta = []
        for e, label, col in items:
            if col is not None:
                col_meta.append((label, col.type, col.flags))
            else:
                t, nullable = self.infer_type(e, scope)
                col_meta.append((label, t, tk.F_NULLABLE if nullable else 0))
        out = []
        if sel["group"]:
            groups = {}
            for combo in combos:
                scope.bind(combo)
                groups.setdefault(tuple(sort_key(self.eval(g, scope)) for g in sel["group"]), []).append(combo)
            group_list = list(groups.values())
            for e, desc in reversed(sel["order"]):
                def group_key(group, e=e):
                    scope.group = group
                    scope.bind(group[0])
                    v = self.eval(self.order_target(e, items), scope)
                    return (v is not None, sort_key(v))
                group_list.sort(key=group_key, reverse=desc)
            for group in group_list:
                scope.group = group
                scope.bind(group[0])
                out.append([group[0][e[1]][e[2]] if e[0] == "colidx" else self.eval(e, scope)
                            for e, _l, _c in items])
            scope.group = None
        elif aggregate:
            scope.group = combos
            scope.bind(combos[0] if combos else [None] * len(sources))
            out.append([self.eval(e, scope) if e[0] != "colidx" else None for e, _l, _c in items])
        else:
            for combo in combos:
                scope.bind(combo)
                out.append([combo[e[1]][e[2]] if e[0] == "colidx" else self.eval(e, scope)
                            for e, _l, _c in items])
        if sel["distinct"]:
            seen, uniq = set(), []
            for r in out:
                k = tuple(sort_key(v) for v in r)
                if k not in seen:
                    seen.add(k)
                    uniq.append(r)
            out = uniq
        if sel["top"] is not None:
            out = out[:max(0, int(self.eval(sel["top"], None)))]
        # final values follow the declared column type
        final = []
        for r in out:
            final.append(tuple(v if t is None else self.assign(v, t) for v, (_n, t, _f) in zip(r, col_meta)))
        return col_meta, final

    def order_target(self, e, items):
        if e[0] == "lit" and isinstance(e[1], int):
            return items[e[1] - 1][0] if items[e[1] - 1][0][0] != "colidx" else ("col", [items[e[1] - 1][1]])
        if e[0] == "col" and len(e[1]) == 1:
            for expr, label, _c in items:
                if label and fold(label) == fold(e[1][0]) and expr[0] != "colidx":
                    return expr
        return e

    def joined_rows(self, sources, sel, scope):
        if not sources:
            combos = [[]]
        else:
            combos = [[r] for r in sources[0][0].rows]
            for idx in range(1, len(sources)):
                t = sources[idx][0]
                src = sel["from"][idx]
                nxt = []
                for combo in combos:
                    matched = False
                    for r in t.rows:
                        cand = combo + [r]
                        if src["on"] is not None:
                            scope.bind(cand + [None] * (len(sources) - len(cand)))
                            if not self.truth(self.eval(src["on"], scope)):
                                continue
                        nxt.append(cand)
                        matched = True
                    if not matched and src["join"] == "left":
                        nxt.append(combo + [tuple([None] * len(t.columns))])
                combos = nxt
        if sel["where"] is not None:
            keep = []
            for combo in combos:
                scope.bind(combo)
                if self.truth(self.eval(sel["where"], scope)):
                    keep.append(combo)
            combos = keep
        return combos

    # -- expressions
    @staticmethod
    def truth(v):
        return v is True or (v is not None and v is not False and v != 0)

    def eval(self, e, scope):
        op = e[0]
        if op == "lit":
            return e[1]
        if op == "var":
            key = e[1].lower()
            if key not in self.vars:
                raise SqlError(137, f"Must declare the scalar variable \"{e[1]}\".", severity=15)
            return self.vars[key][1]
        if op == "col":
            if scope is None:
                raise SqlError(207, f"Invalid column name '{e[1][-1]}'.")
            return scope.value(e[1])
        if op == "and":
            a = self.eval(e[1], scope)
            if a is False:
                return False
            b = self.eval(e[2], scope)
            if b is False:
                return False
            return None if a is None or b is None else True
        if op == "or":
            a = self.eval(e[1], scope)
            if a is True:
                return True
            b = self.eval(e[2], scope)
            if b is True:
                return True
            return None if a is None or b is None else False
        if op == "not":
            v = self.eval(e[1], scope)
            return None if v is None else not v
        if op == "cmp":
            return compare(e[1], self.eval(e[2], scope), self.eval(e[3], scope))
        if op == "isnull":
            v = self.eval(e[1], scope)
            return (v is not None) if e[2] else (v is None)
        if op == "like":
            v, p = self.eval(e[1], scope), self.eval(e[2], scope)
            if v is None or p is None:
                return None
            return like(str(v), str(p))
        if op == "between":
            v, lo, hi = (self.eval(x, scope) for x in e[1:])
            a, b = compare(">=", v, lo), compare("<=", v, hi)
            return None if a is None or b is None else a and b
        if op == "in":
            v = self.eval(e[1], scope)
            res = False
            for item in e[2]:
                c = compare("=", v, self.eval(item, scope))
                if c:
                    return True
                if c is None:
                    res = None
            return res
        if op == "in_select":
            v = self.eval(e[1], scope)
            _cols, rows = self.run_select(e[2], scope)
            return any(compare("=", v, r[0]) for r in rows)
        if op == "exists":
            _cols, rows = self.run_select(e[1], scope)
            return bool(rows)
        if op == "scalar":
            _cols, rows = self.run_select(e[1], scope)
            if len(rows) > 1:
                raise SqlError(512, "Subquery returned more than 1 value. This is not permitted when the subquery "
                                    "follows =, !=, <, <= , >, >= or when the subquery is used as an expression.")
            return rows[0][0] if rows else None
        if op == "case":
            operand = self.eval(e[1], scope) if e[1] is not None else None
            for cond, val in e[2]:
                hit = compare("=", operand, self.eval(cond, scope)) if e[1] is not None else \
                    self.truth(self.eval(cond, scope))
                if hit:
                    return self.eval(val, scope)
            return self.eval(e[3], scope)
        if op == "cast":
            v = self.eval(e[1], scope)
            t = make_type(e[2][0], e[2][1])
            try:
                return self.assign(v, t)
            except SqlError:
                if e[3]:
                    return None
                raise
        if op == "neg":
            v = self.eval(e[1], scope)
            if isinstance(v, decimal.Decimal):
                return v.copy_negate()
            return None if v is None else -v
        if op == "bitnot":
            v = self.eval(e[1], scope)
            return None if v is None else ~int(v)
        if op == "binop":
            return arith(e[1], self.eval(e[2], scope), self.eval(e[3], scope))
        if op == "collate":
            return self.eval(e[1], scope)
        if op == "func":
            return self.call_function(e[1], e[2], scope)
        if op == "star":
            return 1
        raise SqlError(40000, f"expression '{op}' is not supported by this test server")

    def call_function(self, name, args, scope):
        if name in ("count", "count_big", "min", "max", "sum", "avg"):
            group = scope.group if scope is not None and scope.group is not None else None
            if group is None:
                raise SqlError(40000, f"{name} outside an aggregate query is not supported by this test server")
            values = []
            for combo in group:
                scope.bind(combo)
                values.append(1 if args[0][0] == "star" else self.eval(args[0], scope))
            values = [v for v in values if v is not None]
            if name in ("count", "count_big"):
                return len(values)
            if not values:
                return None
            if name == "min":
                return min(values, key=sort_key)
            if name == "max":
                return max(values, key=sort_key)
            if name == "sum":
                return sum(values)
            return sum(values) / len(values) if isinstance(values[0], float) else \
                type(values[0])(sum(values) / len(values)) if not isinstance(values[0], int) else \
                int(sum(values) / len(values))
        a = [self.eval(x, scope) for x in args]
        if name == "object_id":
            if not a or a[0] is None:
                return None
            parts = parse_object_name(str(a[0]))
            db, schema, tname = self.resolve_name(parts)
            if tname.startswith("#"):
                schema = "#temp"
            t = db.get(schema or "dbo", tname)
            if t is None:
                return None
            if len(a) > 1 and a[1] is not None and str(a[1]).strip().upper() not in ("U",):
                return None
            return t.object_id
        if name == "object_name":
            t = self.database.by_object_id(a[0])
            return t.name if t else None
        if name == "@@trancount":
            return self.trancount
        if name == "@@version":
            return VERSION_TEXT
        if name == "@@spid":
            return self.spid
        if name == "@@rowcount":
            return self.rowcount
        if name == "@@error":
            return self.error_number
        if name == "@@servername":
            return "QUORVEL-TEST"
        if name in ("@@options", "@@textsize", "@@lock_timeout", "@@max_precision"):
            return {"@@options": 5496, "@@textsize": 2147483647, "@@lock_timeout": self.lock_timeout,
                    "@@max_precision": 38}[name]
        if name == "@@language":
            return "us_english"
        if name in ("@@identity", "scope_identity"):
            return None
        if name == "db_name":
            return self.database.name
        if name == "db_id":
            return 5
        if name in ("suser_sname", "suser_name", "user_name", "current_user", "system_user", "original_login"):
            return self.user or "dbo"
        if name == "schema_name":
            if not a:
                return "dbo"
            for s, i in self.database.schemas.items():
                if i == a[0]:
                    return s
            return None
        if name == "schema_id":
            return self.database.schemas.get(self.database.schema_name(a[0] if a else "dbo") or "", None)
        if name in ("isnull",):
            return a[0] if a[0] is not None else a[1]
        if name == "coalesce":
            return next((v for v in a if v is not None), None)
        if name == "nullif":
            return None if compare("=", a[0], a[1]) else a[0]
        if name == "len":
            return None if a[0] is None else len(str(a[0]).rstrip(" "))
        if name == "datalength":
            v = a[0]
            if v is None:
                return None
            if isinstance(v, str):
                return len(v.encode("utf-16-le", "surrogatepass"))
            if isinstance(v, (bytes, bytearray)):
                return len(v)
            return 8
        if name in ("upper", "lower"):
            return None if a[0] is None else (str(a[0]).upper() if name == "upper" else str(a[0]).lower())
        if name in ("ltrim", "rtrim", "trim"):
            return None if a[0] is None else {"ltrim": str.lstrip, "rtrim": str.rstrip, "trim": str.strip}[name](
                str(a[0]), " ")
        if name == "abs":
            return None if a[0] is None else abs(a[0])
        if name in ("getdate", "current_timestamp", "sysdatetime", "getutcdate", "sysutcdatetime"):
            now = datetime.datetime.now()
            return DateTime2.from_datetime(now) if name.startswith("sys") else now
        if name == "sysdatetimeoffset":
            return DateTimeOffset.from_datetime(datetime.datetime.now(datetime.timezone.utc))
        if name == "newid":
            return uuid.uuid4()
        if name == "quotename":
            return None if a[0] is None else "[" + str(a[0]).replace("]", "]]") + "]"
        if name == "serverproperty":
            return {"productversion": "16.0.1000.6", "edition": "Developer Edition (64-bit)",
                    "engineedition": 3, "productlevel": "RTM", "servername": "QUORVEL-TEST",
                    "collation": "SQL_Latin1_General_CP1_CI_AS", "ishadrenabled": 0}.get(str(a[0]).lower())
        if name in ("error_number", "error_message", "error_state", "error_severity", "error_line",
                    "error_procedure"):
            c = self.caught
            if c is None:
                return None
            return {"error_number": c.number, "error_message": c.message, "error_state": c.state,
                    "error_severity": c.severity, "error_line": c.line, "error_procedure": None}[name]
        if name == "xact_state":
            return 0 if not self.trancount else (-1 if self.tran_doomed else 1)
        if name == "concat":
            return "".join("" if v is None else str(v) for v in a)
        if name in ("left", "right", "substring"):
            s = a[0]
            if s is None:
                return None
            if name == "left":
                return s[:a[1]]
            if name == "right":
                return s[-a[1]:] if a[1] else s[:0]
            return s[a[1] - 1:a[1] - 1 + a[2]]
        raise SqlError(195, f"'{name}' is not a recognized built-in function name.", severity=15)

    def infer_type(self, e, scope):
        """(SqlType, nullable) of an expression."""
        op = e[0]
        if op == "lit":
            v, kind = e[1], e[2]
            if v is None:
                return SqlType("int"), True
            if kind in ("varchar", "nvarchar"):
                n = len(v.encode("utf-16-le", "surrogatepass")) // 2 if kind == "nvarchar" else len(
                    v.encode("cp1252", "replace"))
                return SqlType(kind, max(n, 1) if n <= (4000 if kind == "nvarchar" else 8000) else MAX,
                               collation=coll.DEFAULT), False
            if kind == "decimal":
                digits = v.as_tuple()
                scale = max(0, -digits.exponent)
                precision = max(len(digits.digits), scale, 1)
                return SqlType("numeric", precision=min(precision, 38), scale=scale), False
            if kind == "varbinary":
                return SqlType("varbinary", max(len(v), 1) if len(v) <= 8000 else MAX), False
            return SqlType(kind), False
        if op == "cast":
            return make_type(e[2][0], e[2][1]), True
        if op == "col":
            c = scope.column(e[1]) if scope is not None else None
            if c is not None:
                return c.type, c.nullable
        if op == "var":
            entry = self.vars.get(e[1].lower())
            if entry and entry[0] is not None:
                return entry[0], True
            if entry is not None:
                return value_type(entry[1]), True
        if op == "case":
            branches = [v for _c, v in e[2]] + [e[3]]
            types = [self.infer_type(b, scope) for b in branches if not (b[0] == "lit" and b[1] is None)]
            nullable = any(b[0] == "lit" and b[1] is None for b in branches) or any(n for _t, n in types)
            if types:
                return types[0][0], nullable
            return SqlType("int"), True
        if op in ("and", "or", "not", "cmp", "isnull", "like", "exists", "in", "between", "in_select"):
            return SqlType("bit"), False
        if op == "func":
            name = e[1]
            fixed = {"count": ("int", False), "count_big": ("bigint", False), "@@trancount": ("int", False),
                     "@@spid": ("smallint", False), "@@rowcount": ("int", False), "@@error": ("int", False),
                     "object_id": ("int", True), "len": ("int", True), "datalength": ("int", True),
                     "db_id": ("smallint", True), "schema_id": ("int", True), "newid": ("uniqueidentifier", False),
                     "getdate": ("datetime", False), "current_timestamp": ("datetime", False),
                     "getutcdate": ("datetime", False), "error_number": ("int", True),
                     "error_state": ("int", True), "error_severity": ("int", True), "xact_state": ("smallint", False),
                     "@@options": ("int", False), "@@textsize": ("int", False),
                     "@@max_precision": ("tinyint", False), "@@lock_timeout": ("int", False)}
            if name in fixed:
                n, nullable = fixed[name]
                return SqlType(n), nullable
            if name in ("sysdatetime", "sysutcdatetime"):
                return SqlType("datetime2", scale=7), False
            if name == "sysdatetimeoffset":
                return SqlType("datetimeoffset", scale=7), False
            if name in ("min", "max", "isnull", "coalesce", "abs", "nullif"):
                if e[2] and e[2][0][0] != "star":
                    t, _n = self.infer_type(e[2][0], scope)
                    return t, True
            if name in ("sum",):
                t, _n = self.infer_type(e[2][0], scope)
                if t.name in ("tinyint", "smallint", "int"):
                    return SqlType("int"), True
                if t.name in ("decimal", "numeric"):
                    return SqlType("decimal", precision=38, scale=t.scale), True
                return t, True
            if name in ("@@version", "error_message"):
                return SqlType("nvarchar", 4000, collation=coll.DEFAULT), True
            return SqlType("nvarchar", 4000, collation=coll.DEFAULT), True
        if op in ("binop", "neg", "scalar"):
            try:
                v = self.eval(e, scope) if op != "scalar" else None
            except Exception:
                v = None
            if op == "scalar":
                cols, _rows = self.run_select(e[1], scope)
                return cols[0][1], True
            return value_type(v), True
        return SqlType("nvarchar", 4000, collation=coll.DEFAULT), True


def _truncate(v, t):
    if isinstance(v, str):
        return v[:t.length] if t.length != MAX else v
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)[:t.length]
    return v


def value_type(v):
    k = kind_of(v)
    if k in ("int", "bigint", "bit", "float", "uniqueidentifier", "date", "datetime"):
        return SqlType(k)
    if k == "decimal":
        t = v.as_tuple()
        scale = max(0, -t.exponent)
        return SqlType("decimal", precision=min(38, max(len(t.digits), scale, 1)), scale=scale)
    if k == "nvarchar":
        return SqlType("nvarchar", 4000 if len(v) <= 4000 else MAX, collation=coll.DEFAULT)
    if k == "varbinary":
        return SqlType("varbinary", 8000 if len(v) <= 8000 else MAX)
    if k in ("time", "datetime2", "datetimeoffset"):
        return SqlType(k, scale=7)
    return SqlType("int")


def has_aggregate(e):
    if not isinstance(e, tuple):
        return False
    if e[0] == "func" and e[1] in ("count", "count_big", "min", "max", "sum", "avg"):
        return True
    if e[0] in ("exists", "scalar", "in_select"):
        return False
    return any(has_aggregate(x) for x in e[1:] if isinstance(x, tuple)) or any(
        has_aggregate(y) for x in e[1:] if isinstance(x, list) for y in x if isinstance(y, tuple))


def sort_key(v):
    if v is None:
        return (0,)
    if isinstance(v, str):
        return (1, v.casefold().rstrip(" "))
    if isinstance(v, DateTimeOffset):
        return (2, v.utc_ticks())
    if isinstance(v, bool):
        return (3, int(v))
    if isinstance(v, (int, float, decimal.Decimal)):
        return (3, v)
    return (4, v)


def compare(op, a, b):
    if a is None or b is None:
        return None
    if isinstance(a, str) and isinstance(b, str):
        a, b = a.casefold().rstrip(" "), b.casefold().rstrip(" ")
    elif isinstance(a, str) != isinstance(b, str):
        # implicit conversion of the text side to the other side's type
        try:
            if isinstance(a, str):
                a = coerce(a, value_type(b))
            else:
                b = coerce(b, value_type(a))
        except (SqlError, StringTruncation):
            raise SqlError(245, f"Conversion failed when converting the varchar value to data type "
                                f"{kind_of(b if isinstance(a, str) else a)}.")
    if isinstance(a, DateTimeOffset) and isinstance(b, DateTimeOffset):
        a, b = a.utc_ticks(), b.utc_ticks()
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
    try:
        return {"=": a == b, "<>": a != b, "<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]
    except TypeError:
        raise SqlError(402, f"The data types {kind_of(a)} and {kind_of(b)} are incompatible in the {op} "
                            f"operator.")


def arith(op, a, b):
    with decimal.localcontext(decimal.Context(prec=80, rounding=decimal.ROUND_HALF_UP)):
        return _arith(op, a, b)


def _arith(op, a, b):
    if a is None or b is None:
        return None
    if op == "+" and (isinstance(a, str) or isinstance(b, str)):
        return str(a) + str(b)
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
    elif isinstance(a, decimal.Decimal) or isinstance(b, decimal.Decimal):
        a, b = decimal.Decimal(a), decimal.Decimal(b)
    try:
        if op == "+":
            return a + b
        if op == "-":
            return a - b
        if op == "*":
            return a * b
        if op == "/":
            if b == 0:
                raise SqlError(8134, "Divide by zero error encountered.")
            if isinstance(a, int) and isinstance(b, int):
                q = abs(a) // abs(b)
                return q if (a >= 0) == (b >= 0) else -q
            return a / b
        if op == "%":
            if b == 0:
                raise SqlError(8134, "Divide by zero error encountered.")
            return a % b
        if op == "&":
            return int(a) & int(b)
        if op == "|":
            return int(a) | int(b)
        if op == "^":
            return int(a) ^ int(b)
    except TypeError:
        raise SqlError(402, f"The data types {kind_of(a)} and {kind_of(b)} are incompatible in the {op} "
                            f"operator.")
    raise SqlError(40000, f"operator {op}")


def like(s, pattern):
    regex = ""
    i = 0
    while i < len(pattern):
        ch = pattern[i]
        if ch == "%":
            regex += ".*"
        elif ch == "_":
            regex += "."
        elif ch == "[":
            j = pattern.find("]", i + 1)
            if j == -1:
                regex += re.escape(ch)
            else:
                inner = pattern[i + 1:j]
                regex += "[" + ("^" + inner[1:] if inner.startswith("^") else inner) + "]"
                i = j
        else:
            regex += re.escape(ch)
        i += 1
    return re.fullmatch(regex, s, re.I | re.S) is not None


def parse_object_name(text):
    """Parts of a possibly bracket-quoted multipart name such as [dbo].[o'brien] or dbo.t."""
    parts, cur, i = [], "", 0
    text = text.strip()
    while i < len(text):
        ch = text[i]
        if ch == "[":
            j = i + 1
            buf = ""
            while j < len(text):
                if text[j] == "]":
                    if j + 1 < len(text) and text[j + 1] == "]":
                        buf += "]"
                        j += 2
                        continue
                    break
                buf += text[j]
                j += 1
            cur += buf
            i = j + 1
        elif ch == '"':
            j = text.find('"', i + 1)
            cur += text[i + 1:j if j != -1 else len(text)]
            i = (j if j != -1 else len(text)) + 1
        elif ch == ".":
            parts.append(cur)
            cur = ""
            i += 1
        else:
            cur += ch
            i += 1
    parts.append(cur.strip() if not text.endswith("]") else cur)
    return parts


class BulkPlan:
    def __init__(self, database, table, columns, hints, keep_identity, text, declared=None):
        self.database = database
        self.table = table
        self.columns = columns  # target column indexes in INSERT BULK order
        self.declared = declared or [None] * len(columns)  # the column list's SqlTypes (None: not declared)
        self.hints = hints
        self.keep_identity = keep_identity
        self.text = text


class VirtualTable:
    def __init__(self, name, columns, rows):
        self.name = name
        self.schema = "sys"
        self.columns = columns
        self.rows = rows

    def column_index(self, name):
        for i, c in enumerate(self.columns):
            if fold(c.name) == fold(name):
                return i
        return None


class TableScope:
    def __init__(self, sources, outer=None):
        self.sources = sources  # [(table, alias)]
        self.outer = outer
        self.current = None
        self.group = None

    def bind(self, combo):
        self.current = combo

    def _find(self, parts):
        col = parts[-1]
        qual = parts[-2] if len(parts) >= 2 else None
        hits = []
        for idx, (t, alias) in enumerate(self.sources):
            if qual is not None and fold(qual) not in (fold(alias or ""), fold(t.name)) and not (
                    alias is None and fold(qual) == fold(t.name)):
                continue
            if qual is not None and alias is not None and fold(qual) != fold(alias):
                continue
            ci = t.column_index(col)
            if ci is not None:
                hits.append((idx, ci))
        if len(hits) > 1:
            raise SqlError(209, f"Ambiguous column name '{col}'.")
        return hits[0] if hits else None

    def value(self, parts):
        hit = self._find(parts)
        if hit is None:
            if self.outer is not None:
                return self.outer.value(parts)
            raise SqlError(207, f"Invalid column name '{parts[-1]}'.")
        idx, ci = hit
        row = self.current[idx] if self.current is not None and idx < len(self.current) else None
        return None if row is None else row[ci]

    def column(self, parts):
        hit = self._find(parts)
        if hit is None:
            return self.outer.column(parts) if self.outer is not None else None
        return self.sources[hit[0]][0].columns[hit[1]]


def system_view(session, db, schema, name):
    nv = lambda n: SqlType("nvarchar", n, collation=coll.DEFAULT)  # noqa: E731
    sysname = nv(128)
    if schema == "sys" and name in ("tables", "objects", "all_objects"):
        cols = [Column("name", sysname, False), Column("object_id", SqlType("int"), False),
                Column("principal_id", SqlType("int")), Column("schema_id", SqlType("int"), False),
                Column("parent_object_id", SqlType("int"), False), Column("type", SqlType("char", 2,
                                                                                           collation=coll.DEFAULT)),
                Column("type_desc", nv(60)), Column("is_ms_shipped", SqlType("bit"), False),
                Column("temporal_type", SqlType("tinyint"))]
        rows = [(t.name, t.object_id, None, db.schemas.get(t.schema, 1), 0, "U ", "USER_TABLE", False, 0)
                for t in db.tables.values() if t.schema != "#temp"]
        return VirtualTable(name, cols, rows)
    if schema == "sys" and name == "schemas":
        cols = [Column("name", sysname, False), Column("schema_id", SqlType("int"), False),
                Column("principal_id", SqlType("int"))]
        return VirtualTable(name, cols, [(s, i, 1) for s, i in db.schemas.items() if s != "#temp"])
    if schema == "sys" and name == "columns":
        cols = [Column("object_id", SqlType("int"), False), Column("name", sysname),
                Column("column_id", SqlType("int"), False), Column("system_type_id", SqlType("tinyint"), False),
                Column("max_length", SqlType("smallint"), False), Column("precision", SqlType("tinyint"), False),
                Column("scale", SqlType("tinyint"), False), Column("collation_name", sysname),
                Column("is_nullable", SqlType("bit")), Column("is_identity", SqlType("bit"), False),
                Column("is_computed", SqlType("bit"), False)]
        rows = []
        for t in db.tables.values():
            for i, c in enumerate(t.columns, 1):
                ty = c.type
                maxlen = -1 if ty.length == MAX else (ty.length * (2 if ty.is_unicode else 1)
                                                      if ty.length is not None else 0)
                rows.append((t.object_id, c.name, i, 0, maxlen, ty.precision or 0, ty.scale or 0,
                             ty.collation.name if ty.collation else None, c.nullable, c.identity is not None,
                             c.computed is not None))
        return VirtualTable(name, cols, rows)
    if schema == "information_schema" and name == "tables":
        cols = [Column("TABLE_CATALOG", sysname), Column("TABLE_SCHEMA", sysname), Column("TABLE_NAME", sysname),
                Column("TABLE_TYPE", SqlType("varchar", 10, collation=coll.DEFAULT))]
        return VirtualTable(name, cols, [(db.name, t.schema, t.name, "BASE TABLE") for t in db.tables.values()
                                         if t.schema != "#temp"])
    if schema == "information_schema" and name == "columns":
        cols = [Column("TABLE_CATALOG", sysname), Column("TABLE_SCHEMA", sysname), Column("TABLE_NAME", sysname),
                Column("COLUMN_NAME", sysname), Column("ORDINAL_POSITION", SqlType("int")),
                Column("IS_NULLABLE", SqlType("varchar", 3, collation=coll.DEFAULT)),
                Column("DATA_TYPE", nv(128))]
        rows = []
        for t in db.tables.values():
            for i, c in enumerate(t.columns, 1):
                rows.append((db.name, t.schema, t.name, c.name, i, "YES" if c.nullable else "NO", c.type.name))
        return VirtualTable(name, cols, rows)
    return None


def matches(pattern, text):
    """Fault patterns: a regular expression searched case-insensitively, or a glob when it starts with 'glob:'."""
    if pattern.startswith("glob:"):
        return fnmatch.fnmatch(text.lower(), pattern[5:].lower())
    return re.search(pattern, text, re.I | re.S) is not None
