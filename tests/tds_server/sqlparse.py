"""A parser for the T-SQL this server understands: enough for loaders, drivers and test setup.

The grammar is a practical subset: statements may end with ';' or simply follow each other.
Unknown syntax raises SqlError 102/156 like SQL Server's parser would.
"""
import decimal
import re

from .errors import SqlError

_TOKEN = re.compile(r"""
 (?P<ws>\s+|--[^\n]*|/\*.*?\*/)
|(?P<nstr>[Nn]'(?:[^']|'')*')
|(?P<str>'(?:[^']|'')*')
|(?P<qid>\[(?:[^\]]|\]\])*\])
|(?P<dqid>"(?:[^"]|"")*")
|(?P<hex>0[xX][0-9a-fA-F]*)
|(?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
|(?P<var>@@?[\w#$@]+)
|(?P<id>[^\W\d][\w#$@]*|[#_][\w#$@]*)
|(?P<op><>|!=|<=|>=|!<|!>|[=<>+\-*/%(),.;~&|^])
""", re.S | re.X)

RESERVED = {
    "add", "all", "alter", "and", "any", "as", "asc", "begin", "between", "by", "case", "check", "close",
    "collate", "column", "commit", "constraint", "create", "cross", "declare", "default", "delete", "desc",
    "distinct", "drop", "else", "end", "exec", "execute", "exists", "from", "full", "function", "goto",
    "group", "having", "if", "in", "index", "inner", "insert", "into", "is", "join", "key", "left", "like",
    "not", "null", "of", "on", "or", "order", "outer", "primary", "print", "proc", "procedure", "raiserror",
    "references", "return", "right", "rollback", "save", "select", "set", "table", "then", "top", "tran",
    "transaction", "truncate", "union", "update", "use", "values", "waitfor", "when", "where", "while",
    "with",
}


class Tok:
    __slots__ = ("kind", "value", "pos")

    def __init__(self, kind, value, pos):
        self.kind, self.value, self.pos = kind, value, pos

    def kw(self, *words):
        return self.kind == "id" and self.value.lower() in words

    def __repr__(self):
        return f"{self.kind}:{self.value!r}"


MAX_IDENTIFIER = 128  # sysname: nvarchar(128), UTF-16 code units


def utf16_units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def _sysname(name):
    """An identifier as the parser takes it: over 128 UTF-16 code units is SQL Server's error 103,
    which fails the whole batch before any of it runs."""
    if utf16_units(name) <= MAX_IDENTIFIER:
        return name
    shown, units = [], 0
    for ch in name:  # the first 128 code units, whole characters only
        units += utf16_units(ch)
        if units > MAX_IDENTIFIER:
            break
        shown.append(ch)
    raise SqlError(103, f"The identifier that starts with '{''.join(shown)}' is too long. Maximum length is "
                        f"{MAX_IDENTIFIER}.", state=4, severity=15)


def tokenize(text):
    out = []
    pos = 0
    n = len(text)
    while pos < n:
        m = _TOKEN.match(text, pos)
        if not m:
            if text[pos] == "'" or text[pos:pos + 2] in ("N'", "n'"):
                rest = text[pos:].split("'", 1)[1]
                raise SqlError(105, f"Unclosed quotation mark after the character string '{rest}'.", severity=15)
            raise SqlError(102, f"Incorrect syntax near '{text[pos:pos + 10]}'.", severity=15)
        kind = m.lastgroup
        raw = m.group()
        if kind == "ws":
            if raw.startswith("/*") and not raw.endswith("*/"):
                raise SqlError(113, "Missing end comment mark '*/'.", severity=15)
        elif kind == "nstr":
            out.append(Tok("str", (raw[2:-1].replace("''", "'"), True), pos))
        elif kind == "str":
            out.append(Tok("str", (raw[1:-1].replace("''", "'"), False), pos))
        elif kind == "qid":
            out.append(Tok("qid", _sysname(raw[1:-1].replace("]]", "]")), pos))
        elif kind == "dqid":
            out.append(Tok("qid", _sysname(raw[1:-1].replace('""', '"')), pos))
        elif kind == "id":
            out.append(Tok(kind, _sysname(raw), pos))
        else:
            out.append(Tok(kind, raw, pos))
        pos = m.end()
    out.append(Tok("eof", "", n))
    return out


class Parser:
    def __init__(self, text):
        self.text = text
        self.toks = tokenize(text)
        self.i = 0

    # -- token helpers
    @property
    def t(self):
        return self.toks[self.i]

    def peek(self, k=1):
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self):
        tok = self.toks[self.i]
        self.i += 1
        return tok

    def error(self, tok=None):
        tok = tok or self.t
        if tok.kind == "eof":
            return SqlError(102, "Incorrect syntax near the end of the input.", severity=15)
        shown = tok.value if tok.kind != "str" else tok.value[0]
        if tok.kind == "id" and tok.value.lower() in RESERVED:
            return SqlError(156, f"Incorrect syntax near the keyword '{tok.value}'.", severity=15)
        return SqlError(102, f"Incorrect syntax near '{shown}'.", severity=15)

    def accept(self, *words):
        if self.t.kw(*words):
            return self.next()
        return None

    def expect(self, *words):
        tok = self.accept(*words)
        if tok is None:
            raise self.error()
        return tok

    def accept_op(self, op):
        if self.t.kind == "op" and self.t.value == op:
            return self.next()
        return None

    def expect_op(self, op):
        if not self.accept_op(op):
            raise self.error()

    def ident(self):
        tok = self.t
        if tok.kind == "qid" or (tok.kind == "id" and tok.value.lower() not in RESERVED):
            self.i += 1
            return tok.value
        raise self.error()

    def any_ident(self):
        tok = self.t
        if tok.kind in ("qid", "id"):
            self.i += 1
            return tok.value
        raise self.error()

    def multipart(self):
        parts = [self.ident()]
        while self.t.kind == "op" and self.t.value == "." :
            self.next()
            if self.t.kind == "op" and self.t.value == ".":
                parts.append("")
                continue
            parts.append(self.any_ident())
        if len(parts) > 4:
            raise self.error()
        return parts

    # -- statements
    def parse_batch(self):
        stmts = []
        while True:
            while self.accept_op(";"):
                pass
            if self.t.kind == "eof":
                return stmts
            stmts.append(self.statement())

    def statement(self):
        tok = self.t
        start = tok.pos
        st = self._statement()
        end = self.t.pos
        st["text"] = self.text[start:end].strip()
        return st

    def _statement(self):
        t = self.t
        if t.kind != "id":
            raise self.error()
        w = t.value.lower()
        if w == "select" or (w == "with" and False):
            return {"kind": "select", "select": self.select()}
        if w == "set":
            return self.set_stmt()
        if w == "begin":
            nxt = self.peek()
            if nxt.kw("try"):
                return self.try_stmt()
            if nxt.kw("tran", "transaction", "distributed"):
                self.next()
                self.accept("distributed")
                self.next()
                self._tran_name()
                return {"kind": "begin_tran"}
            self.next()
            body = self.block_until("end")
            self.expect("end")
            return {"kind": "block", "body": body}
        if w in ("commit", "rollback"):
            self.next()
            self.accept("tran", "transaction", "work")
            self._tran_name()
            return {"kind": w}
        if w == "save":
            self.next()
            self.expect("tran", "transaction")
            self._tran_name()
            return {"kind": "noop"}
        if w == "declare":
            return self.declare()
        if w in ("exec", "execute"):
            return self.exec_stmt()
        if w == "if":
            self.next()
            cond = self.expr()
            then = self.statement()
            while self.accept_op(";"):
                pass
            other = None
            if self.accept("else"):
                other = self.statement()
            return {"kind": "if", "cond": cond, "then": then, "else": other}
        if w == "while":
            self.next()
            cond = self.expr()
            body = self.statement()
            return {"kind": "while", "cond": cond, "body": body}
        if w == "throw":
            self.next()
            if self.t.kind in ("num", "var") or (self.t.kind == "op" and self.t.value == "-"):
                num = self.expr()
                self.expect_op(",")
                msg = self.expr()
                self.expect_op(",")
                state = self.expr()
                return {"kind": "throw", "args": (num, msg, state)}
            return {"kind": "throw", "args": None}
        if w == "raiserror":
            self.next()
            self.expect_op("(")
            args = [self.expr()]
            while self.accept_op(","):
                args.append(self.expr())
            self.expect_op(")")
            if self.accept("with"):
                self.any_ident()
                while self.accept_op(","):
                    self.any_ident()
            return {"kind": "raiserror", "args": args}
        if w == "print":
            self.next()
            return {"kind": "print", "expr": self.expr()}
        if w == "create":
            return self.create()
        if w == "drop":
            return self.drop()
        if w == "insert":
            return self.insert()
        if w == "truncate":
            self.next()
            self.expect("table")
            return {"kind": "truncate", "name": self.multipart()}
        if w == "delete":
            self.next()
            top = None
            if self.accept("top"):
                self.expect_op("(")
                top = self.expr()
                self.expect_op(")")
            self.accept("from")
            name = self.multipart()
            where = self.expr() if self.accept("where") else None
            return {"kind": "delete", "name": name, "where": where, "top": top}
        if w == "update":
            self.next()
            name = self.multipart()
            self.expect("set")
            sets = []
            while True:
                col = self.multipart()[-1]
                self.expect_op("=")
                sets.append((col, self.expr()))
                if not self.accept_op(","):
                    break
            where = self.expr() if self.accept("where") else None
            return {"kind": "update", "name": name, "sets": sets, "where": where}
        if w == "use":
            self.next()
            return {"kind": "use", "db": self.ident()}
        if w == "return":
            self.next()
            val = None
            if self.t.kind in ("num", "var") or self.t.kind == "op" and self.t.value in ("-", "("):
                val = self.expr()
            return {"kind": "return", "expr": val}
        if w == "waitfor":
            self.next()
            self.expect("delay")
            return {"kind": "waitfor", "expr": self.expr()}
        raise SqlError(156 if w in RESERVED else 102,
                       f"Incorrect syntax near the keyword '{t.value}'." if w in RESERVED
                       else f"Incorrect syntax near '{t.value}'.", severity=15)

    def _tran_name(self):
        if self.t.kind in ("qid", "var") or (self.t.kind == "id" and self.t.value.lower() not in RESERVED
                                             and not self._starts_statement(self.t)):
            self.next()

    @staticmethod
    def _starts_statement(tok):
        return tok.kw("select", "set", "begin", "commit", "rollback", "declare", "exec", "execute", "if",
                      "throw", "print", "create", "drop", "insert", "truncate", "delete", "update", "use",
                      "end", "else", "return", "while", "waitfor", "raiserror", "save")

    def block_until(self, *words):
        body = []
        while True:
            while self.accept_op(";"):
                pass
            if self.t.kind == "eof":
                raise self.error()
            if self.t.kw(*words):
                return body
            body.append(self.statement())

    def try_stmt(self):
        body = self.begin_end_block("try")
        while self.accept_op(";"):
            pass
        catch = self.begin_end_block("catch")
        return {"kind": "try", "body": body, "catch": catch}

    def begin_end_block(self, word):
        """BEGIN <word> statements END <word>, as TRY and CATCH blocks are written."""
        self.expect("begin")
        self.expect(word)
        statements = []
        while True:
            while self.accept_op(";"):
                pass
            if self.t.kw("end") and self.peek().kw(word):
                break
            if self.t.kind == "eof":
                raise self.error()
            statements.append(self.statement())
        self.next()
        self.next()
        return statements

    def set_stmt(self):
        self.expect("set")
        if self.t.kind == "var":
            var = self.next().value
            op = self.t.value if self.t.kind == "op" else None
            if op in ("+", "-", "*", "/") and self.peek().kind == "op" and self.peek().value == "=":
                self.next()
                self.next()
                return {"kind": "set_var", "var": var, "expr": ("binop", op, ("var", var), self.expr())}
            self.expect_op("=")
            return {"kind": "set_var", "var": var, "expr": self.expr()}
        names = [self.any_ident().lower()]
        while self.accept_op(","):
            names.append(self.any_ident().lower())
        if names[0] == "transaction":
            # SET TRANSACTION ISOLATION LEVEL ...
            while self.t.kind == "id" and not self._starts_statement(self.t):
                self.next()
            return {"kind": "set_option", "names": names, "value": None}
        tok = self.t
        if tok.kind in ("num", "str", "var", "qid") or tok.kw("on", "off") or (
                tok.kind == "id" and not self._starts_statement(tok)):
            self.next()
            value = tok.value
            if tok.kind == "op" and tok.value == "-":
                value = "-" + self.next().value
        elif tok.kind == "op" and tok.value == "-":
            self.next()
            value = "-" + self.next().value
        else:
            raise self.error()
        return {"kind": "set_option", "names": names, "value": value}

    def declare(self):
        self.expect("declare")
        decls = []
        while True:
            if self.t.kind != "var":
                raise self.error()
            var = self.next().value
            self.accept("as")
            if self.t.kw("table"):
                raise SqlError(102, "table variables are not supported by this test server", severity=15)
            typ = self.type_spec()
            init = self.expr() if self.accept_op("=") else None
            decls.append((var, typ, init))
            if not self.accept_op(","):
                break
        return {"kind": "declare", "decls": decls}

    def type_spec(self):
        name = self.any_ident()
        if self.t.kw("precision") and name.lower() == "double":
            self.next()
            name = "float"
        if name.lower() in ("sys", "dbo") and self.accept_op("."):
            name = self.any_ident()
        args = []
        if self.accept_op("("):
            while True:
                tok = self.next()
                if tok.kind == "num":
                    args.append(int(tok.value))
                elif tok.kw("max"):
                    args.append("max")
                else:
                    raise self.error(tok)
                if not self.accept_op(","):
                    break
            self.expect_op(")")
        return (name, args)

    def exec_stmt(self):
        self.next()
        ret = None
        if self.t.kind == "var" and self.peek().kind == "op" and self.peek().value == "=":
            ret = self.next().value
            self.next()
        if self.accept_op("("):
            text = self.expr()
            self.expect_op(")")
            return {"kind": "exec_string", "expr": text}
        if self.t.kind == "var":
            proc = [self.next().value]
        else:
            proc = self.multipart()
        args = []
        if not (self.t.kind == "eof" or (self.t.kind == "op" and self.t.value == ";")
                or self._starts_statement(self.t)):
            while True:
                name = None
                if self.t.kind == "var" and self.peek().kind == "op" and self.peek().value == "=":
                    name = self.next().value
                    self.next()
                if self.t.kw("default"):
                    self.next()
                    value = ("default",)
                else:
                    value = self.expr()
                out = bool(self.accept("output", "out"))
                args.append((name, value, out))
                if not self.accept_op(","):
                    break
        return {"kind": "exec", "ret": ret, "proc": proc, "args": args}

    def create(self):
        self.expect("create")
        if self.accept("schema"):
            name = self.ident()
            if self.accept("authorization"):
                self.ident()
            return {"kind": "create_schema", "name": name}
        if not self.t.kw("table"):
            raise SqlError(343, f"Unknown object type '{self.t.value}' used in a CREATE, DROP, or ALTER "
                                f"statement.", severity=15)
        self.next()
        name = self.multipart()
        self.expect_op("(")
        cols = []
        while True:
            if self.t.kw("constraint", "primary", "unique", "check", "foreign", "index"):
                self._skip_constraint()
            else:
                cols.append(self.column_def())
            if not self.accept_op(","):
                break
        self.expect_op(")")
        if self.accept("on"):
            self.any_ident()
        return {"kind": "create_table", "name": name, "columns": cols}

    def _skip_constraint(self):
        self._skip_balanced(stop_at_comma=True)

    def _skip_balanced(self, stop_at_comma=False):
        """Skips tokens up to the unmatched ")" (or a top-level "," when asked), leaving it unread."""
        depth = 0
        while True:
            tok = self.t
            if tok.kind == "eof":
                raise self.error()
            if tok.kind == "op" and tok.value == "(":
                depth += 1
            elif tok.kind == "op" and tok.value == ")":
                if depth == 0:
                    return
                depth -= 1
            elif stop_at_comma and tok.kind == "op" and tok.value == "," and depth == 0:
                return
            self.next()

    def column_def(self):
        name = self.ident()
        col = {"name": name, "type": None, "nullable": None, "identity": None, "computed": None,
               "collation": None, "default": None}
        if self.accept("as"):
            start = self.t.pos
            col["computed"] = self.expr()
            col["computed_text"] = self.text[start:self.t.pos].strip()
            self.accept("persisted")
            return col
        col["type"] = self.type_spec()
        while True:
            if self.accept("null"):
                col["nullable"] = True
            elif self.t.kw("not") and self.peek().kw("null"):
                self.next()
                self.next()
                col["nullable"] = False
            elif self.accept("identity"):
                seed, inc = 1, 1
                if self.accept_op("("):
                    seed = self._signed_int()
                    self.expect_op(",")
                    inc = self._signed_int()
                    self.expect_op(")")
                col["identity"] = (seed, inc)
            elif self.accept("collate"):
                col["collation"] = self.any_ident()
            elif self.accept("default"):
                col["default"] = self.primary()
            elif self.accept("constraint"):
                self.ident()
            elif self.accept("primary", "unique"):
                self.accept("key")
                self.accept("clustered", "nonclustered")
            elif self.t.kw("check"):
                self.next()
                self.expect_op("(")
                self.expr()
                self.expect_op(")")
            elif self.accept("sparse", "rowguidcol"):
                pass
            else:
                return col

    def _signed_int(self):
        neg = bool(self.accept_op("-"))
        tok = self.next()
        if tok.kind != "num":
            raise self.error(tok)
        return -int(tok.value) if neg else int(tok.value)

    def drop(self):
        self.expect("drop")
        if self.accept("schema"):
            if_exists = bool(self.t.kw("if") and self.next() and self.expect("exists"))
            return {"kind": "drop_schema", "name": self.ident(), "if_exists": if_exists}
        if not self.t.kw("table"):
            raise SqlError(343, f"Unknown object type '{self.t.value}' used in a CREATE, DROP, or ALTER "
                                f"statement.", severity=15)
        self.next()
        if_exists = False
        if self.t.kw("if") and self.peek().kw("exists"):
            self.next()
            self.next()
            if_exists = True
        names = [self.multipart()]
        while self.accept_op(","):
            names.append(self.multipart())
        return {"kind": "drop_table", "names": names, "if_exists": if_exists}

    def insert(self):
        self.expect("insert")
        if self.t.kw("bulk"):
            self.next()
            return self.insert_bulk()
        self.accept("into")
        name = self.multipart()
        cols = None
        if self.t.kind == "op" and self.t.value == "(":
            self.next()
            cols = [self.ident()]
            while self.accept_op(","):
                cols.append(self.ident())
            self.expect_op(")")
        if self.accept("default"):
            self.expect("values")
            return {"kind": "insert", "name": name, "columns": cols, "rows": [[]], "default_values": True}
        if self.t.kw("select"):
            return {"kind": "insert", "name": name, "columns": cols, "select": self.select()}
        self.expect("values")
        rows = []
        while True:
            self.expect_op("(")
            row = [self.expr()]
            while self.accept_op(","):
                row.append(self.expr())
            self.expect_op(")")
            rows.append(row)
            if not self.accept_op(","):
                break
        return {"kind": "insert", "name": name, "columns": cols, "rows": rows}

    def insert_bulk(self):
        name = self.multipart()
        cols = []
        if self.accept_op("("):
            while True:
                cname = self.any_ident()
                typ = self.type_spec()
                collation = None
                nullable = None
                while True:
                    if self.accept("collate"):
                        collation = self.any_ident()
                    elif self.accept("null"):
                        nullable = True
                    elif self.t.kw("not") and self.peek().kw("null"):
                        self.next()
                        self.next()
                        nullable = False
                    else:
                        break
                cols.append({"name": cname, "type": typ, "collation": collation, "nullable": nullable})
                if not self.accept_op(","):
                    break
            self.expect_op(")")
        hints = []
        if self.accept("with"):
            self.expect_op("(")
            start = self.t.pos
            self._skip_balanced()
            hint_text = self.text[start:self.t.pos]
            hints = [h.strip() for h in hint_text.split(",") if h.strip()]
            self.expect_op(")")
        return {"kind": "insert_bulk", "name": name, "columns": cols, "hints": hints}

    # -- SELECT
    def select(self):
        self.expect("select")
        sel = {"distinct": False, "top": None, "items": [], "from": [], "where": None, "order": [],
               "group": []}
        if self.accept("distinct"):
            sel["distinct"] = True
        else:
            self.accept("all")
        if self.accept("top"):
            if self.accept_op("("):
                sel["top"] = self.expr()
                self.expect_op(")")
            else:
                tok = self.next()
                if tok.kind != "num":
                    raise self.error(tok)
                sel["top"] = ("lit", int(tok.value))
            self.accept("percent")
        while True:
            sel["items"].append(self.select_item())
            if not self.accept_op(","):
                break
        if self.accept("into"):
            raise SqlError(102, "SELECT INTO is not supported by this test server", severity=15)
        if self.accept("from"):
            sel["from"].append(self.table_source(None))
            while True:
                if self.accept_op(","):
                    sel["from"].append(self.table_source("cross"))
                elif self.t.kw("inner", "join", "left", "cross"):
                    kind = "inner"
                    if self.accept("left"):
                        self.accept("outer")
                        kind = "left"
                    elif self.accept("cross"):
                        kind = "cross"
                    else:
                        self.accept("inner")
                    self.expect("join")
                    src = self.table_source(kind)
                    if kind != "cross":
                        self.expect("on")
                        src["on"] = self.expr()
                    sel["from"].append(src)
                else:
                    break
        if self.accept("where"):
            sel["where"] = self.expr()
        if self.t.kw("group"):
            self.next()
            self.expect("by")
            sel["group"].append(self.expr())
            while self.accept_op(","):
                sel["group"].append(self.expr())
        if self.t.kw("order"):
            self.next()
            self.expect("by")
            while True:
                e = self.expr()
                desc = False
                if self.accept("desc"):
                    desc = True
                else:
                    self.accept("asc")
                sel["order"].append((e, desc))
                if not self.accept_op(","):
                    break
        if self.t.kw("option"):
            self.next()
            self.expect_op("(")
            while not self.accept_op(")"):
                if self.t.kind == "eof":
                    raise self.error()
                self.next()
        if self.t.kw("for"):
            raise SqlError(102, "FOR XML/JSON is not supported by this test server", severity=15)
        return sel

    def select_item(self):
        if self.t.kind == "op" and self.t.value == "*":
            self.next()
            return ("*", None)
        if self.t.kind in ("id", "qid") and self.peek().kind == "op" and self.peek().value == "." and \
                self.peek(2).kind == "op" and self.peek(2).value == "*":
            q = self.next().value
            self.next()
            self.next()
            return ("*", q)
        # alias = expr form
        if self.t.kind in ("id", "qid", "str") and self.peek().kind == "op" and self.peek().value == "=" and \
                not (self.t.kind == "id" and self.t.value.lower() in RESERVED):
            alias = self.t.value if self.t.kind != "str" else self.t.value[0]
            self.next()
            self.next()
            return (self.expr(), alias)
        start = self.t.pos
        e = self.expr()
        text = self.text[start:self.t.pos].strip()
        alias = None
        if self.accept("as"):
            alias = self.any_ident() if self.t.kind != "str" else self.next().value[0]
        elif self.t.kind == "qid" or (self.t.kind == "id" and self.t.value.lower() not in RESERVED
                                      and not self._starts_statement(self.t)):
            alias = self.next().value
        elif self.t.kind == "str":
            alias = self.next().value[0]
        return (e, alias, text) if alias is None else (e, alias)

    def table_source(self, join):
        if self.accept_op("("):
            if self.t.kw("select"):
                sub = self.select()
                self.expect_op(")")
                self.accept("as")
                alias = self.ident()
                return {"sub": sub, "alias": alias, "join": join, "on": None}
            raise self.error()
        name = self.multipart()
        alias = None
        if self.accept("as"):
            alias = self.ident()
        elif self.t.kind == "qid" or (self.t.kind == "id" and self.t.value.lower() not in RESERVED
                                      and not self._starts_statement(self.t)
                                      and not self.t.kw("inner", "left", "cross", "join", "on", "where",
                                                        "order", "group", "option", "with")):
            alias = self.next().value
        if self.t.kw("with") and self.peek().kind == "op" and self.peek().value == "(":
            self.next()
            self.next()
            while not self.accept_op(")"):
                if self.t.kind == "eof":
                    raise self.error()
                self.next()
        return {"name": name, "alias": alias, "join": join, "on": None}

    # -- expressions
    def expr(self):
        return self.or_expr()

    def or_expr(self):
        e = self.and_expr()
        while self.accept("or"):
            e = ("or", e, self.and_expr())
        return e

    def and_expr(self):
        e = self.not_expr()
        while self.accept("and"):
            e = ("and", e, self.not_expr())
        return e

    def not_expr(self):
        if self.accept("not"):
            return ("not", self.not_expr())
        return self.comparison()

    def comparison(self):
        e = self.additive()
        while True:
            t = self.t
            if t.kind == "op" and t.value in ("=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"):
                self.next()
                op = {"!=": "<>", "!<": ">=", "!>": "<="}.get(t.value, t.value)
                e = ("cmp", op, e, self.additive())
            elif t.kw("is"):
                self.next()
                neg = bool(self.accept("not"))
                self.expect("null")
                e = ("isnull", e, neg)
            elif t.kw("not") and self.peek().kw("like", "in", "between"):
                self.next()
                e = ("not", self._postfix(e))
            elif t.kw("like", "in", "between"):
                e = self._postfix(e)
            else:
                return e

    def _postfix(self, e):
        if self.accept("like"):
            return ("like", e, self.additive())
        if self.accept("between"):
            lo = self.additive()
            self.expect("and")
            return ("between", e, lo, self.additive())
        self.expect("in")
        self.expect_op("(")
        if self.t.kw("select"):
            sub = self.select()
            self.expect_op(")")
            return ("in_select", e, sub)
        items = [self.expr()]
        while self.accept_op(","):
            items.append(self.expr())
        self.expect_op(")")
        return ("in", e, items)

    def additive(self):
        e = self.term()
        while self.t.kind == "op" and self.t.value in ("+", "-", "&", "|", "^"):
            op = self.next().value
            e = ("binop", op, e, self.term())
        return e

    def term(self):
        e = self.unary()
        while self.t.kind == "op" and self.t.value in ("*", "/", "%"):
            op = self.next().value
            e = ("binop", op, e, self.unary())
        return e

    def unary(self):
        if self.accept_op("-"):
            inner = self.unary()
            if inner[0] == "lit" and isinstance(inner[1], (int, float, decimal.Decimal)) and not isinstance(
                    inner[1], bool):
                v = inner[1]
                return ("lit", v.copy_negate() if isinstance(v, decimal.Decimal) else -v, *inner[2:])
            return ("neg", inner)
        if self.accept_op("+"):
            return self.unary()
        if self.accept_op("~"):
            return ("bitnot", self.unary())
        e = self.primary()
        if self.t.kw("collate"):
            self.next()
            e = ("collate", e, self.any_ident())
        return e

    def primary(self):
        t = self.t
        if t.kind == "num":
            self.next()
            v = t.value
            if "e" in v.lower():
                return ("lit", float(v), "float")
            if "." in v:
                return ("lit", decimal.Decimal(v), "decimal")
            iv = int(v)
            return ("lit", iv, "int" if iv < 2**31 else "bigint" if iv < 2**63 else "decimal")
        if t.kind == "str":
            self.next()
            s, national = t.value
            return ("lit", s, "nvarchar" if national else "varchar")
        if t.kind == "hex":
            self.next()
            h = t.value[2:]
            if len(h) % 2:
                h = "0" + h
            return ("lit", bytes.fromhex(h), "varbinary")
        if t.kind == "var":
            self.next()
            if t.value.startswith("@@"):
                return ("func", t.value.lower(), [])
            return ("var", t.value)
        if t.kind == "op" and t.value == "(":
            self.next()
            if self.t.kw("select"):
                sub = self.select()
                self.expect_op(")")
                return ("scalar", sub)
            e = self.expr()
            self.expect_op(")")
            return e
        if t.kw("null"):
            self.next()
            return ("lit", None, None)
        if t.kw("case"):
            return self.case()
        if t.kw("exists"):
            self.next()
            self.expect_op("(")
            sub = self.select()
            self.expect_op(")")
            return ("exists", sub)
        if t.kw("cast", "try_cast"):
            self.next()
            self.expect_op("(")
            e = self.expr()
            self.expect("as")
            typ = self.type_spec()
            self.expect_op(")")
            return ("cast", e, typ, t.value.lower() == "try_cast")
        if t.kw("convert", "try_convert"):
            self.next()
            self.expect_op("(")
            typ = self.type_spec()
            self.expect_op(",")
            e = self.expr()
            if self.accept_op(","):
                self.expr()
            self.expect_op(")")
            return ("cast", e, typ, t.value.lower() == "try_convert")
        if t.kind in ("id", "qid"):
            if t.kind == "id" and t.value.lower() in RESERVED and t.value.lower() not in ("left", "right"):
                raise self.error()
            parts = [self.next().value]
            while self.t.kind == "op" and self.t.value == "." and self.peek().kind in ("id", "qid"):
                self.next()
                parts.append(self.next().value)
            if self.t.kind == "op" and self.t.value == "(":
                self.next()
                fname = ".".join(p.lower() for p in parts)
                args = []
                if self.accept_op("*"):
                    args.append(("star",))
                elif not (self.t.kind == "op" and self.t.value == ")"):
                    self.accept("distinct")
                    args.append(self.expr())
                    while self.accept_op(","):
                        args.append(self.expr())
                self.expect_op(")")
                if self.t.kw("over"):
                    raise SqlError(102, "window functions are not supported by this test server", severity=15)
                return ("func", fname, args)
            return ("col", parts)
        raise self.error()

    def case(self):
        self.expect("case")
        operand = None
        if not self.t.kw("when"):
            operand = self.expr()
        whens = []
        while self.accept("when"):
            cond = self.expr()
            self.expect("then")
            whens.append((cond, self.expr()))
        other = self.expr() if self.accept("else") else ("lit", None, None)
        self.expect("end")
        return ("case", operand, whens, other)


def parse(text):
    return Parser(text).parse_batch()
