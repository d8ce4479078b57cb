"""The TDS 7.4 test server: connections, PRELOGIN/TLS, LOGIN7, requests, bulk load, inspection."""
import asyncio
import dataclasses
import itertools
import socket
import ssl
import struct
import time
import warnings

from . import engine, ntlm, sink
from . import tokens as tk
from .collation import DEFAULT as DEFAULT_COLLATION
from .errors import ProtocolError, SqlError
from .faults import Faults
from .sqltypes import Incomplete, read_table_name, read_type_info, coerce, StringTruncation
from .storage import Database, fold

# packet types
PT_BATCH, PT_RPC, PT_TABULAR, PT_ATTENTION, PT_BULK, PT_FEDAUTH, PT_TM, PT_LOGIN7, PT_SSPI, PT_PRELOGIN = (
    0x01, 0x03, 0x04, 0x06, 0x07, 0x08, 0x0E, 0x10, 0x11, 0x12)
ST_EOM, ST_IGNORE, ST_RESET = 0x01, 0x02, 0x08

ENC_OFF, ENC_ON, ENC_NOT_SUP, ENC_REQ = 0, 1, 2, 3
ENC_NAMES = {"off": ENC_OFF, "on": ENC_ON, "not_supported": ENC_NOT_SUP, "required": ENC_REQ}

MAX_MESSAGE = 256 * 1024 * 1024  # bound on one request assembled in memory
MAX_PACKET_LOG = 10_000


@dataclasses.dataclass
class ServerConfig:
    host: str = "127.0.0.1"
    port: int = 0
    logins: dict = dataclasses.field(default_factory=lambda: {"sa": "Passw0rd!"})
    windows_users: list = dataclasses.field(default_factory=list)  # (domain, user, password)
    fedauth_tokens: set = dataclasses.field(default_factory=set)
    encryption: str = "off"  # off | on | required | not_supported
    tls_cert: str | None = None
    tls_key: str | None = None
    # TLS beyond what SQL Server does for TDS 7.x, to see how clients cope: the versions offered
    # (ssl.TLSVersion names, e.g. "TLSv1_3"), the session tickets sent after a TLS 1.3 handshake (None: Python's default), and an
    # OpenSSL cipher list for TLS 1.2 in place of the default.
    tls_min_version: str = "TLSv1_2"
    tls_max_version: str = "TLSv1_2"
    tls_tickets: int | None = None
    tls_ciphers: str | None = None
    default_database: str = "master"
    sink: bool = False  # bulk loads are counted, not stored
    sink_native: bool = True  # use the C++ row scanner when it is built
    nbcrow: bool = False  # send rows holding NULLs as NBCROW tokens, as SQL Server may
    server_name: str = "QUORVEL-TEST"
    netbios_domain: str = "QUORVEL"


@dataclasses.dataclass
class ConnectionInfo:
    id: int
    peer: str
    prelogin: dict = dataclasses.field(default_factory=dict)
    encryption: str = ""  # negotiated: off (login only) | on | not_supported
    tls: bool = False
    tls_version: str | None = None
    tls_cipher: str | None = None
    tls_error: str | None = None  # why the handshake failed, as the server's OpenSSL says
    auth: str | None = None  # sql | ntlm | fedauth
    user: str | None = None
    domain: str | None = None
    database: str | None = None
    app_name: str | None = None
    hostname: str | None = None
    tds_version: int | None = None
    packet_size: int = 4096
    login7: dict = dataclasses.field(default_factory=dict)
    logged_in: bool = False
    login_error: str | None = None
    closed: bool = False
    attentions: int = 0
    # protocol violations the server saw before it closed the connection (e.g. ATTENTION inside a
    # message the client had not finished: MS-TDS 2.2.1.7 wants IGNORE|EOM there)
    protocol_errors: list = dataclasses.field(default_factory=list)
    ntlm_mic: bool = False  # the NTLM AUTHENTICATE carried a MIC and it was verified
    # headers of received packets after TLS was removed: (type, status, length, spid, packet id, window);
    # the last MAX_PACKET_LOG are kept
    packets: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class RequestRecord:
    conn: int
    kind: str  # batch | rpc | bulk | attention
    text: str = ""
    proc: str | None = None
    params: list = dataclasses.field(default_factory=list)  # (name, value) pairs of an RPC
    packet_ids: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class BulkRecord:
    conn: int
    table: str
    statement: str
    hints: list
    columns: list  # client COLMETADATA: (name, sql type text, flags)
    rows: int = 0
    packets: int = 0
    error: str | None = None
    done_token: bool = False
    ignored: bool = False  # ended by a packet with status IGNORE|EOM: dropped, nothing stored


class Transport:
    """Reads and writes TDS packets over TCP, optionally through TLS (memory BIOs)."""

    def __init__(self, reader, writer, packet_log=None):
        self.reader, self.writer = reader, writer
        self.packet_log = packet_log if packet_log is not None else []
        self.tls = None
        self.inbio = self.outbio = None
        self.plain = bytearray()
        self.pushed = []

    async def read_exact(self, n):
        if self.tls is None:
            return await self.reader.readexactly(n)
        while len(self.plain) < n:
            try:
                data = self.tls.read(65536)
                if not data:
                    raise asyncio.IncompleteReadError(bytes(self.plain), n)
                self.plain += data
            except ssl.SSLWantReadError:
                raw = await self.reader.read(65536)
                if not raw:
                    raise asyncio.IncompleteReadError(bytes(self.plain), n)
                self.inbio.write(raw)
        out = bytes(self.plain[:n])
        del self.plain[:n]
        return out

    async def read_packet(self):
        if self.pushed:
            return self.pushed.pop(0)
        hdr = await self.read_exact(8)
        ptype, status, length, spid, pid, window = struct.unpack(">BBHHBB", hdr)
        self.packet_log.append((ptype, status, length, spid, pid, window))
        if len(self.packet_log) > MAX_PACKET_LOG:
            del self.packet_log[:len(self.packet_log) - MAX_PACKET_LOG]
        if length < 8:
            raise ProtocolError(f"packet length {length} below header size")
        payload = await self.read_exact(length - 8)
        return ptype, status, pid, payload

    def reset(self):
        """Ends the connection with a TCP reset: linger on, zero timeout, then close."""
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.transport.abort()

    def write(self, data):
        if self.tls is None:
            self.writer.write(data)
        else:
            self.tls.write(data)
            self.writer.write(self.outbio.read())

    async def drain(self):
        await self.writer.drain()


class TdsServer:
    """An in-memory SQL Server look-alike speaking TDS 7.4. Start with `await start()` or use ServerThread."""

    def __init__(self, config=None, **kwargs):
        self.config = config or ServerConfig(**kwargs)
        self.faults = Faults()
        self.databases = {}
        self.connections = []
        self.requests = []
        self.bulk_loads = []
        self.sink_rows = 0
        self.sink_bytes = 0
        self.applocks = {}  # fold(resource) -> [session, owner, count]
        self.bulk_locks = {}  # id(table) -> sessions (or linger tokens) loading into it
        self._lock_waiters = []
        self._conn_ids = itertools.count(1)
        self._held_replies = 0  # requests that matched hold_reply_pattern so far
        self._closed_replies = 0  # requests that matched close_before_reply so far
        self._gate_arrived = 0
        self._gate_open = None  # asyncio.Event, made in the server's loop
        self._server = None
        self._tasks = set()
        self._ssl_ctx = None
        self.port = None
        self.database(self.config.default_database)

    # -- lifecycle
    def hold_due(self):
        """Whether the reply to this matching request is held (the first hold_reply_after are not)."""
        self._held_replies += 1
        return self._held_replies > self.faults.hold_reply_after

    def close_due(self):
        """Whether the connection closes instead of this matching reply (the first N are answered)."""
        self._closed_replies += 1
        return self._closed_replies > self.faults.close_before_reply_after

    async def pass_gate(self):
        """Waits until gate_count requests matching gate_pattern have come, or gate_seconds have passed."""
        if self._gate_open is None:
            self._gate_open = asyncio.Event()
        self._gate_arrived += 1
        if self._gate_arrived >= self.faults.gate_count:
            self._gate_open.set()
        try:
            await asyncio.wait_for(self._gate_open.wait(), self.faults.gate_seconds)
        except TimeoutError:
            pass

    async def start(self):
        if self.config.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.config.tls_cert, self.config.tls_key)
            # TDS 7.x carries the handshake inside PRELOGIN packets; TLS 1.3 session tickets sent after
            # the handshake would not fit that framing, so stay on TLS 1.2 like SQL Server does for 7.x
            # unless a test asks for other versions (TLS 1.0 and 1.1 are deprecated, and meant).
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx.minimum_version = ssl.TLSVersion[self.config.tls_min_version]
                ctx.maximum_version = ssl.TLSVersion[self.config.tls_max_version]
            if self.config.tls_tickets is not None:
                ctx.num_tickets = self.config.tls_tickets
            if self.config.tls_ciphers is not None:
                ctx.set_ciphers(self.config.tls_ciphers)
            self._ssl_ctx = ctx
        self._server = await asyncio.start_server(self._serve, self.config.host, self.config.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        if self._server is not None:
            self._server.close()
        for t in list(self._tasks):
            t.cancel()
        for t in list(self._tasks):
            try:
                await t
            except BaseException:
                pass
        if self._server is not None:
            await self._server.wait_closed()

    # -- inspection
    def database(self, name=None):
        name = name or self.config.default_database
        for key, db in self.databases.items():
            if fold(key) == fold(name):
                return db
        db = Database(name)
        self.databases[name] = db
        return db

    def table(self, name, schema="dbo", database=None):
        return self.database(database).get(schema, name)

    def rows(self, name, schema="dbo", database=None):
        t = self.table(name, schema, database)
        if t is None:
            raise KeyError(f"no table {schema}.{name}")
        return list(t.rows)

    def statements(self, conn=None):
        return [r.text for r in self.requests if conn is None or r.conn == conn]

    # -- applocks (shared by all sessions)
    async def get_applock(self, session, resource, mode, owner, timeout):
        if resource is None or mode is None:
            return -999
        owner = str(owner or "Transaction").lower()
        if owner == "transaction" and session.trancount == 0:
            raise SqlError(50000, "You attempted to acquire a transactional application lock "
                                                     "without an active transaction.", state=1)
        key = str(resource).casefold()
        deadline = None if timeout is None or int(timeout) < 0 else time.monotonic() + int(timeout) / 1000
        waited = False
        while True:
            held = self.applocks.get(key)
            if held is None or held[0] is session:
                if held is None:
                    self.applocks[key] = [session, owner, 1]
                else:
                    held[2] += 1
                return 1 if waited else 0  # 1: granted after waiting for another holder
            waited = True
            if deadline is not None and time.monotonic() >= deadline:
                return -1
            fut = asyncio.get_running_loop().create_future()
            self._lock_waiters.append(fut)
            try:
                wait = None if deadline is None else max(0.0, deadline - time.monotonic())
                await asyncio.wait_for(fut, wait)
            except asyncio.TimeoutError:
                return -1
            finally:
                if fut in self._lock_waiters:
                    self._lock_waiters.remove(fut)

    def release_applock(self, session, resource, owner):
        key = str(resource).casefold()
        held = self.applocks.get(key)
        if held is None or held[0] is not session:
            raise SqlError(1223, f"Cannot release the application lock (Database Principal: 'public', Resource: "
                                 f"'{resource}') because it is not currently held.")
        held[2] -= 1
        if held[2] == 0:
            del self.applocks[key]
            self._wake_lock_waiters()
        return 0

    def release_locks(self, session, transaction_only):
        for key in [k for k, v in self.applocks.items()
                    if v[0] is session and (not transaction_only or v[1] == "transaction")]:
            del self.applocks[key]
        self._wake_lock_waiters()

    # -- the lock an open bulk load holds on its table (a DROP waits for it, SET LOCK_TIMEOUT bounds the wait)
    def hold_bulk_lock(self, session, table):
        self.bulk_locks.setdefault(id(table), set()).add(session)

    def release_bulk_locks(self, session, linger=0.0):
        """Releases the session's bulk locks; with `linger`, they stay held that much longer (a server
        that has not yet noticed the client is gone, or is still rolling the load back)."""
        for key, holders in list(self.bulk_locks.items()):
            if session in holders:
                holders.discard(session)
                if linger > 0:
                    token = object()
                    holders.add(token)
                    asyncio.get_running_loop().call_later(linger, self._end_linger, key, token)
                if not holders:
                    del self.bulk_locks[key]
        self._wake_lock_waiters()

    def _end_linger(self, key, token):
        holders = self.bulk_locks.get(key)
        if holders is not None:
            holders.discard(token)
            if not holders:
                del self.bulk_locks[key]
        self._wake_lock_waiters()

    async def wait_table_unlocked(self, session, table, lock_timeout_ms):
        """Waits until no other session loads into `table`; error 1222 after `lock_timeout_ms` (-1: forever)."""
        deadline = None if lock_timeout_ms < 0 else time.monotonic() + lock_timeout_ms / 1000
        while self.bulk_locks.get(id(table), set()) - {session}:
            if deadline is not None and time.monotonic() >= deadline:
                raise SqlError(1222, "Lock request time out period exceeded.", state=51)
            fut = asyncio.get_running_loop().create_future()
            self._lock_waiters.append(fut)
            try:
                await asyncio.wait_for(fut, None if deadline is None else max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                pass
            finally:
                if fut in self._lock_waiters:
                    self._lock_waiters.remove(fut)

    def _wake_lock_waiters(self):
        for fut in self._lock_waiters:
            if not fut.done():
                fut.set_result(None)

    # -- hooks used by sessions
    def on_statement(self, session, st):
        pass

    def begin_bulk(self, session, plan):
        session.pending_bulk = plan
        self.hold_bulk_lock(session, plan.table)

    # -- connection handling
    async def _serve(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        peer = writer.get_extra_info("peername")
        info = ConnectionInfo(next(self._conn_ids), f"{peer[0]}:{peer[1]}" if peer else "?")
        self.connections.append(info)
        conn = Connection(self, info, Transport(reader, writer, info.packets))
        try:
            await conn.run()
        except (asyncio.IncompleteReadError, ConnectionError, ProtocolError, ssl.SSLError, asyncio.CancelledError):
            pass
        except Exception as e:  # malformed input that slipped past a check: drop only this connection
            info.login_error = info.login_error or f"connection ended by {type(e).__name__}: {e}"
        finally:
            info.closed = True
            if conn.session is not None:
                conn.session.close()
            try:
                writer.close()
            except Exception:
                pass
            self._tasks.discard(task)


class Attention(Exception):
    pass


class Connection:
    def __init__(self, server, info, transport):
        self.server = server
        self.info = info
        self.t = transport
        self.session = None
        self.packet_size = 4096
        self.spid = 0
        self.client_prelogin = {}
        self.in_request = False

    @property
    def faults(self):
        return self.server.faults

    # -- output
    async def send(self, ptype, payload):
        size = self.faults.reply_packet_size or self.packet_size
        chunk = max(size - 8, 1)
        pid = 1
        pos = 0
        while True:
            part = payload[pos:pos + chunk]
            pos += chunk
            last = pos >= len(payload)
            hdr = struct.pack(">BBHHBB", ptype, ST_EOM if last else 0, len(part) + 8, self.spid, pid % 256, 0)
            self.t.write(hdr + part)
            pid += 1
            if last:
                break
        await self.t.drain()

    async def reply(self, data):
        await self.send(PT_TABULAR, data)

    async def read_message(self, first=None):
        """(type, status, payload) of one whole message."""
        ptype, status, _pid, payload = first or await self.t.read_packet()
        parts = [payload]
        total = len(payload)
        while not status & ST_EOM:
            p2, status, _pid, payload = await self.t.read_packet()
            if p2 == PT_ATTENTION:
                self.protocol_violation("ATTENTION inside an unfinished message; IGNORE|EOM ends a message "
                                        "not sent completely")
            total += len(payload)
            if total > MAX_MESSAGE:
                raise ProtocolError("message too large")
            parts.append(payload)
        return ptype, status, b"".join(parts)

    def protocol_violation(self, text):
        """Records the violation and ends the connection, as SQL Server does."""
        self.info.protocol_errors.append(text)
        raise ProtocolError(text)

    async def stall(self, seconds):
        """Sleep, but stop early when the client sends ATTENTION (which is then answered)."""
        if seconds <= 0:
            return
        reader = asyncio.ensure_future(self.t.read_packet())
        done, _ = await asyncio.wait({reader}, timeout=seconds)
        if reader in done:
            pkt = reader.result()
            if pkt[0] == PT_ATTENTION:
                raise Attention()
            self.t.pushed.append(pkt)
        else:
            reader.cancel()
            try:
                await reader
            except BaseException:
                pass

    # -- phases
    async def run(self):
        await self.prelogin()
        login = await self.login()
        if not login:
            return
        while True:
            try:
                pkt = await self.t.read_packet()
            except asyncio.IncompleteReadError:
                return
            try:
                self.in_request = True
                await self.dispatch(pkt)
            except Attention:
                self.info.attentions += 1
                self.server.requests.append(RequestRecord(self.info.id, "attention"))
                if self.in_request:
                    # the interrupted request's reply ends first (as when SQL Server had begun streaming it);
                    # clients read and drop everything up to the acknowledgement, and tedious waits for it
                    await self.reply(tk.done(tk.DONE_ERROR))
                await self.reply(tk.done(tk.DONE_ATTN))
            finally:
                self.in_request = False

    async def prelogin(self):
        ptype, status, payload = await self.read_message()
        if ptype != PT_PRELOGIN:
            raise ProtocolError(f"expected PRELOGIN, got packet type {ptype}")
        opts = parse_prelogin(payload)
        self.client_prelogin = opts
        self.info.prelogin = opts
        await self.stall(self.faults.stall_prelogin)
        client = opts.get("encryption", ENC_OFF)
        level = ENC_NAMES[self.server.config.encryption]
        if self.server._ssl_ctx is None:
            level = ENC_NOT_SUP
        # MS-TDS encryption negotiation, server side
        if level == ENC_NOT_SUP:
            answer, mode = ENC_NOT_SUP, "not_supported"
            if client in (ENC_ON, ENC_REQ):
                mode = "refused"
        elif level == ENC_OFF:
            if client == ENC_OFF:
                answer, mode = ENC_OFF, "off"
            elif client == ENC_NOT_SUP:
                answer, mode = ENC_NOT_SUP, "not_supported"
            else:
                answer, mode = ENC_ON, "on"
        else:  # on / required: the server insists
            if client == ENC_NOT_SUP:
                answer, mode = ENC_REQ, "refused"
            else:
                answer, mode = (ENC_REQ if level == ENC_REQ and client == ENC_OFF else ENC_ON), "on"
        self.info.encryption = mode
        options = [(0, bytes([16, 0, 0x03, 0xE8, 0, 0])), (1, bytes([answer])), (2, b"\0"), (3, b""), (4, b"\0")]
        if "fedauthrequired" in opts:
            options.append((6, b"\x01"))
        await self.send(PT_TABULAR, build_prelogin(options))
        if self.faults.close_after_prelogin or mode == "refused":
            raise ConnectionResetError("closed after PRELOGIN")
        if mode in ("off", "on"):
            await self.tls_handshake()

    async def tls_handshake(self):
        inbio, outbio = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = self.server._ssl_ctx.wrap_bio(inbio, outbio, server_side=True)
        first = True
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError as error:
                # The alert goes out as a server's would, so the client can say what went wrong.
                self.info.tls_error = error.reason or str(error)
                alert = outbio.read()
                if alert:
                    await self.send(PT_PRELOGIN, alert)
                raise
            out = outbio.read()
            if out:
                await self.send(PT_PRELOGIN, out)
            ptype, _status, payload = await self.read_message()
            if ptype != PT_PRELOGIN:
                raise ProtocolError(f"packet type {ptype} during the TLS handshake")
            if first and self.faults.close_during_tls:
                raise ConnectionResetError("closed during TLS")
            first = False
            inbio.write(payload)
        out = outbio.read()
        if out:
            await self.send(PT_PRELOGIN, out)
        self.t.tls, self.t.inbio, self.t.outbio = obj, inbio, outbio
        self.info.tls = True
        self.info.tls_version = obj.version()
        self.info.tls_cipher = obj.cipher()[0]

    async def login(self):
        ptype, status, payload = await self.read_message()
        if ptype != PT_LOGIN7:
            raise ProtocolError(f"expected LOGIN7, got packet type {ptype}")
        login = parse_login7(payload)
        self.info.login7 = {k: v for k, v in login.items() if k != "password"}
        self.info.tds_version = login["tds_version"]
        self.info.app_name = login["app_name"]
        self.info.hostname = login["hostname"]
        if self.faults.close_after_login7:
            raise ConnectionResetError("closed after LOGIN7")
        if self.info.encryption == "off":
            # login-only encryption: everything after LOGIN7 travels in the clear
            self.t.tls = None
            self.info.tls = False
        await self.stall(self.faults.stall_login)
        cfg = self.server.config
        requested = login["packet_size"]
        self.packet_size = requested if 512 <= requested <= 32767 else 4096 if requested == 0 else \
            max(512, min(requested, 32767))
        self.info.packet_size = self.packet_size
        feature_acks = []
        user = login["username"]
        failure = None
        if login["sspi"] is not None:
            self.info.auth = "ntlm"
            failure, user = await self.ntlm_login(login["sspi"])
        elif login["fedauth"] is not None:
            self.info.auth = "fedauth"
            fa = login["fedauth"]
            # the echo must match the FEDAUTHREQUIRED answer this server gave in PRELOGIN
            if fa.get("echo") != ("fedauthrequired" in self.client_prelogin):
                failure = "fFedAuthEcho does not match the PRELOGIN answer"
            elif fa.get("library") != 1:
                failure = "unsupported federated authentication library"
            elif fa["token"] not in cfg.fedauth_tokens:
                failure = "token rejected"
            user = "fedauth-user"
            feature_acks.append((0x02, b""))
        else:
            self.info.auth = "sql"
            if cfg.logins.get(user) != login["password"]:
                failure = "password mismatch"
        if self.faults.refuse_login:
            failure = "refused by fault injection"
        self.info.user = user
        if failure is not None:
            self.info.login_error = failure
            await self.reply(tk.error(18456, f"Login failed for user '{user}'.", 1, 14)
                             + tk.done(tk.DONE_ERROR))
            return False
        dbname = login["database"] or cfg.default_database
        self.session = engine.Session(self.server, dbname, user)
        self.session.pending_bulk = None
        self.spid = self.session.spid
        self.info.database = self.session.database.name
        self.info.logged_in = True
        announced = self.faults.announce_packet_size or self.packet_size
        if self.faults.announce_packet_size and 512 <= announced <= 32767:
            self.packet_size = announced
        out = [tk.env_text(tk.ENV_DATABASE, self.session.database.name, "master"),
               tk.info(5701, f"Changed database context to '{self.session.database.name}'.", 2, 0),
               tk.env_collation(DEFAULT_COLLATION.to_bytes()),
               tk.env_text(tk.ENV_LANGUAGE, "us_english", ""),
               tk.info(5703, "Changed language setting to us_english.", 1, 0),
               tk.loginack(min(login["tds_version"], 0x74000004) if login["tds_version"] >= 0x72090002
                           else login["tds_version"])]
        if feature_acks:
            out.append(tk.featureextack(feature_acks))
        out.append(tk.env_text(tk.ENV_PACKETSIZE, str(announced), "4096"))
        out.append(tk.done())
        await self.reply(b"".join(out))
        return True

    async def ntlm_login(self, negotiate):
        cfg = self.server.config
        challenge = ntlm.make_challenge(negotiate, cfg.netbios_domain, cfg.server_name)
        await self.reply(tk.sspi(challenge.message))
        ptype, _status, payload = await self.read_message()
        if ptype not in (PT_SSPI, PT_LOGIN7):
            raise ProtocolError(f"expected an SSPI message, got packet type {ptype}")
        result = ntlm.verify_authenticate(challenge, payload, cfg.windows_users)
        self.info.domain = result.domain
        self.info.ntlm_mic = result.mic_checked
        shown = f"{result.domain}\\{result.user}" if result.domain else (result.user or "")
        return (None if result.ok else result.reason), shown

    # -- requests
    async def dispatch(self, pkt):
        ptype = pkt[0]
        if ptype == PT_ATTENTION:
            self.in_request = False
            raise Attention()
        if ptype == PT_BULK:
            await self.bulk_load(pkt)
            return
        ptype, status, payload = await self.read_message(pkt)
        if status & ST_IGNORE:
            # the client ended a message it had not finished: drop it, answer with a single DONE
            # (no attention acknowledgement)
            await self.reply(tk.done())
            return
        if self.session.pending_bulk is not None:
            self.session.pending_bulk = None
            self.server.release_bulk_locks(self.session)
        if ptype == PT_BATCH:
            text = skip_all_headers(payload).decode("utf-16-le", "surrogatepass")
            rec = RequestRecord(self.info.id, "batch", text)
            self.server.requests.append(rec)
            await self.run_request(text, rec, rpc=None)
        elif ptype == PT_RPC:
            calls = parse_rpc(skip_all_headers(payload))
            for proc, params in calls:
                rec = RequestRecord(self.info.id, "rpc", "", proc, [(n, v) for n, _s, _t, v in params])
                if proc.lower().split(".")[-1] == "sp_executesql" and params:
                    rec.text = str(params[0][3])
                self.server.requests.append(rec)
                await self.run_request(rec.text, rec, rpc=(proc, params))
        elif ptype == PT_TM:
            await self.transaction_manager(skip_all_headers(payload))
        else:
            raise ProtocolError(f"unexpected packet type {ptype}")

    async def run_request(self, text, rec, rpc):
        f = self.faults
        match_text = text or (rpc[0] if rpc else "")
        if f.gate_pattern and engine.matches(f.gate_pattern, match_text):
            await self.server.pass_gate()
        if f.stall_pattern and engine.matches(f.stall_pattern, match_text):
            await self.stall(f.stall_seconds)
        rule = f.error_for(match_text)
        in_proc = rpc is not None
        reply = engine.Reply(in_proc=in_proc)
        if rule is not None:
            reply.add(tk.error(rule.number, rule.message, rule.state, rule.severity))
            reply.done(tk.DONE_ERROR, token=tk.DONEPROC if in_proc else tk.DONE)
            await self.reply(reply.serialize())
            return
        if rpc is None:
            await self.session.run_batch(text, reply)
            if not reply.has_tokens():
                reply.done()
        else:
            err = await self.run_rpc(rpc, reply)
            if err is None:
                reply.add(tk.returnstatus(0))
            reply.done(tk.DONE_ERROR if err is not None else 0, token=tk.DONEPROC)
        if f.close_before_reply and engine.matches(f.close_before_reply, match_text) and self.server.close_due():
            raise ConnectionResetError("closed before reply")
        data = reply.serialize()
        if f.malformed_reply and engine.matches(f.malformed_reply, match_text):
            data = malform(data, f.malformed_kind)
        if f.hold_reply_pattern and engine.matches(f.hold_reply_pattern, match_text) and self.server.hold_due():
            try:
                await self.stall(f.hold_reply_seconds)
            except Attention:
                # the request has run: its whole reply comes ahead of the acknowledgement
                await self.reply(data)
                self.in_request = False
                raise
        await self.reply(data)

    async def run_rpc(self, rpc, reply):
        proc, params = rpc
        session = self.session
        if proc.lower().split(".")[-1] == "sp_executesql":
            if not params:
                e = SqlError(201, "Procedure or function 'sp_executesql' expects parameter '@statement', which "
                                  "was not supplied.", state=4)
                reply.error(e)
                return e
            stmt = params[0][3]
            decl = params[1][3] if len(params) > 1 else ""
            names = declared_names(decl or "")
            bound = {}
            for i, (name, _status, wtype, value) in enumerate(params[2:]):
                key = name or (names[i][0] if i < len(names) else f"@P{i + 1}")
                dtype = names[i][1] if i < len(names) and not name else None
                if name:
                    dtype = next((t for n, t in names if n.lower() == name.lower()), None)
                t = dtype or wtype.sqltype
                try:
                    v = coerce(value, t) if t is not None else value
                except (SqlError, StringTruncation):
                    v = value
                bound[key.lower()] = (t, v)
            return await session.run_batch(str(stmt), reply, params=bound)
        # other procedures run like EXEC with the given parameters
        args = [(n or None, v) for n, _s, _t, v in params]
        session.vars = {}
        try:
            status = await session.call_procedure(proc.lower().split(".")[-1], args, reply)
        except engine.BatchAbort as a:
            reply.error(a.error)
            return a.error
        except SqlError as e:
            reply.error(e)
            return e
        reply.add(tk.returnstatus(status))
        return None

    async def transaction_manager(self, payload):
        kind = struct.unpack_from("<H", payload, 0)[0] if len(payload) >= 2 else -1
        reply = engine.Reply()
        try:
            if kind == 5:  # TM_BEGIN_XACT
                self.session.begin(reply)
            elif kind == 7:  # TM_COMMIT_XACT
                self.session.commit(reply)
            elif kind == 8:  # TM_ROLLBACK_XACT
                self.session.rollback(reply)
            elif kind == 0:  # TM_GET_DTC_ADDRESS
                pass
            else:
                raise SqlError(40000, f"transaction manager request {kind} is not supported by this test server")
            reply.done()
        except SqlError as e:
            reply.error(e)
            reply.done(tk.DONE_ERROR)
        await self.reply(reply.serialize())

    async def bulk_load(self, first):
        plan = self.session.pending_bulk
        self.session.pending_bulk = None
        sink_mode = self.server.config.sink
        rec = BulkRecord(self.info.id, plan.table.qualified if plan else "", plan.text if plan else "",
                         plan.hints if plan else [], [])
        self.server.bulk_loads.append(rec)
        self.server.requests.append(RequestRecord(self.info.id, "bulk", plan.text if plan else ""))
        decoder = BulkDecoder(sink_mode, native=self.server.config.sink_native,
                              check_columns=(lambda columns: check_bulk_columns(plan, columns)) if plan else None)
        error = None if plan is not None else SqlError(
            40000, "BulkLoad data without a preceding INSERT BULK statement")
        try:
            await self._bulk_message(first, plan, rec, decoder, error, sink_mode)
        finally:
            # the load's lock ends with its message (a connection that drops mid-load releases it when
            # its session closes, after the hold_bulk_lock_seconds fault)
            if plan is not None and rec.error != "connection dropped":
                self.server.release_bulk_locks(self.session)

    async def _bulk_message(self, first, plan, rec, decoder, error, sink_mode):
        pkt = first
        while True:
            ptype, status, _pid, payload = pkt
            if ptype == PT_ATTENTION:
                rec.error = "protocol violation: ATTENTION inside an unfinished BulkLoad message"
                self.protocol_violation("ATTENTION inside an unfinished BulkLoad message; IGNORE|EOM ends a "
                                        "message not sent completely")
            if ptype != PT_BULK:
                raise ProtocolError(f"packet type {ptype} inside a bulk load")
            rec.packets += 1
            limit = self.faults.close_bulk_after_packets
            if limit is not None and rec.packets >= limit:
                rec.error = "connection dropped"
                raise ConnectionResetError("closed during bulk load")
            limit = self.faults.reset_bulk_after_packets
            if limit is not None and rec.packets >= limit:
                rec.error = "connection dropped"
                self.t.reset()
                raise ConnectionResetError("reset during bulk load")
            if status & ST_IGNORE:
                break  # the client gave up the load: whatever this packet holds is ignored
            if error is None:
                try:
                    decoder.feed(payload)
                except SqlError as e:
                    error = e
                except ProtocolError as e:
                    error = SqlError(4804, f"While reading current row from host, a premature end-of-message "
                                           f"was encountered--an incoming data stream was interrupted when the "
                                           f"server expected to see more data. ({e})")
            if status & ST_EOM:
                break
            try:
                pkt = await self.t.read_packet()
            except (asyncio.IncompleteReadError, ConnectionError):
                rec.error = "connection dropped"
                raise
        reply = engine.Reply()
        if status & ST_IGNORE:
            # MS-TDS: a message ended with IGNORE|EOM is dropped and answered with a single DONE, no
            # attention acknowledgement
            rec.ignored = True
            reply.done()
            await self.reply(reply.serialize())
            return
        if error is None:
            try:
                decoder.finish()
            except (SqlError, ProtocolError) as e:
                error = e if isinstance(e, SqlError) else SqlError(4804, str(e))
        rec.columns = [(c[0], c[1].sqltype.sql_text() if c[1].sqltype else "null", c[2])
                       for c in decoder.columns or []]
        rec.done_token = decoder.done_seen
        count = 0
        if error is None and self.faults.bulk_reply_error is not None:
            rule = self.faults.bulk_reply_error
            error = SqlError(rule.number, rule.message, rule.state, rule.severity)
        if error is None:
            try:
                if sink_mode:
                    count = decoder.count
                    self.server.sink_rows += count
                    self.server.sink_bytes += decoder.bytes
                else:
                    count = self.store_bulk(plan, decoder)
            except SqlError as e:
                error = e
            except Exception as e:  # a gap of the test server must still reach the client as an error
                error = SqlError(40000, f"internal error of the TDS test server: {type(e).__name__}: {e}")
        await self.stall(self.faults.stall_bulk_reply)
        if error is not None:
            rec.error = f"{error.number}: {error.message}"
            reply.error(error)
            reply.done(tk.DONE_ERROR)
        else:
            rec.rows = count
            reply.done(curcmd=tk.CMD_INSERT, count=count)
        await self.reply(reply.serialize())

    def store_bulk(self, plan, decoder):
        t = plan.table
        if plan.database.get(t.schema, t.name) is not t:
            raise SqlError(208, f"Invalid object name '{t.name}'.")
        ncols = len(decoder.columns)
        targets = plan.columns
        if ncols != len(targets):
            raise SqlError(4804,
                           f"The column metadata of the bulk load has {ncols} column(s) but INSERT BULK "
                           f"named {len(targets)}.")
        ident = next((i for i, c in enumerate(t.columns) if c.identity is not None), None)
        rows = []
        for rownum, values in enumerate(decoder.rows, 1):
            vals = list(values)
            tg = list(targets)
            if ident is not None and ident in tg and not plan.keep_identity:
                k = tg.index(ident)
                del tg[k]
                del vals[k]
            try:
                row = self.session.build_row(t, [i for i in tg if i != ident], [v for i, v in zip(tg, vals)
                                                                                if i != ident], bulk=True)
            except SqlError as e:
                raise SqlError(e.number, e.message + f" (bulk row {rownum})", e.state, e.severity)
            if ident is not None and plan.keep_identity and ident in tg:
                row[ident] = coerce(vals[tg.index(ident)], t.columns[ident].type)
            rows.append(row)
        if ident is not None and plan.keep_identity and ident in targets:
            self.session.changing(t)
            for row in rows:
                self.session.fill_computed(t, row)
                t.rows.append(tuple(row))
        else:
            self.session.commit_rows(t, rows)
        return len(rows)


class BulkDecoder:
    """Decodes a BulkLoad message (COLMETADATA, ROW tokens, optional DONE) packet by packet."""

    def __init__(self, sink=False, native=True, check_columns=None):
        self.native = native
        self.check_columns = check_columns
        self.buf = bytearray()
        self.pos = 0
        self.columns = None  # (name, WireType, flags)
        self.rows = []
        self.count = 0
        self.bytes = 0
        self.sink = sink
        self.done_seen = False
        self.scanner = None

    def feed(self, data):
        self.bytes += len(data)
        buf = self.buf
        if self.pos > 65536:
            del buf[:self.pos]
            self.pos = 0
        buf += data
        while True:
            if self.scanner is not None and not self.done_seen:
                rows, self.pos, done = self.scanner.scan(buf, self.pos)
                self.count += rows
                if done:
                    self.done_seen = True
                if self.pos < len(buf) and self.done_seen:
                    raise ProtocolError("data after DONE")
                return
            start = self.pos
            try:
                self._step()
            except Incomplete:
                self.pos = start
                return
            if self.pos == start:
                return

    def _step(self):
        buf = self.buf
        if self.pos >= len(buf):
            return
        if self.done_seen:
            raise ProtocolError("data after DONE")
        token = buf[self.pos]
        if self.columns is None:
            if token != tk.COLMETADATA:
                raise ProtocolError(f"bulk load must start with COLMETADATA, got 0x{token:02X}")
            self.columns, self.pos = parse_colmetadata(buf, self.pos + 1)
            if self.check_columns is not None:
                self.check_columns(self.columns)
            self.readers = [c[1].reader for c in self.columns]
            if self.sink:
                layout = sink.layout_of(self.columns)
                if layout is not None:
                    self.scanner = sink.Scanner(layout, native=self.native)
            return
        if token == tk.ROW:
            pos = self.pos + 1
            vals = []
            try:
                for colid, r in enumerate(self.readers, 1):
                    v, pos = r(buf, pos)
                    vals.append(v)
            except SqlError as e:
                if e.number == 4815:
                    raise SqlError(4815, f"Received an invalid column length from the bcp client for colid "
                                         f"{colid}.", 1, 16)
                raise
            if not self.sink:
                self.rows.append(vals)
            self.count += 1
            self.pos = pos
            return
        if token == tk.DONE:
            if self.pos + 13 > len(buf):
                raise Incomplete()
            self.pos += 13
            self.done_seen = True
            return
        raise ProtocolError(f"unexpected token 0x{token:02X} in bulk load")

    def finish(self):
        if self.pos != len(self.buf):
            raise ProtocolError("bulk load message ends inside a token")
        if self.columns is None:
            raise ProtocolError("bulk load without COLMETADATA")


CHARACTER_TYPES = ("char", "varchar", "nchar", "nvarchar")


def check_bulk_columns(plan, columns):
    """The bulk data's column descriptions (the INSERT BULK column list's and the COLMETADATA's)
    against the target table, as SQL Server checks them: a column described as nullable for a NOT
    NULL table column, or as a type other than the table column's (character data aside, which the
    server converts), is refused with error 4816 when the data arrives."""
    t = plan.table
    for colid, ((_name, wt, flags), index, declared) in enumerate(zip(columns, plan.columns, plan.declared), 1):
        target = t.columns[index]
        refused = bool(flags & tk.F_NULLABLE) and not target.nullable
        for described in (wt.sqltype, declared):
            if described is not None and described.name not in CHARACTER_TYPES:
                refused = refused or not same_base_type(described.name, target.type.name)
        if refused:
            raise SqlError(4816, f"Invalid column type from bcp client for colid {colid}.", 2)


# Types that TDS describes with one n-type (INTN, FLTN, MONEYN, DATETIMN, DECIMALN/NUMERICN): a
# column list may name another member (the server converts), never another family.
TYPE_FAMILIES = {"tinyint": "int", "smallint": "int", "bigint": "int", "real": "float", "smallmoney": "money",
                 "smalldatetime": "datetime", "numeric": "decimal"}


def same_base_type(described, table):
    return TYPE_FAMILIES.get(described, described) == TYPE_FAMILIES.get(table, table)


def parse_colmetadata(buf, pos):
    if pos + 2 > len(buf):
        raise Incomplete()
    count = struct.unpack_from("<H", buf, pos)[0]
    pos += 2
    cols = []
    if count == 0xFFFF:
        return cols, pos
    for colid in range(1, count + 1):
        if pos + 6 > len(buf):
            raise Incomplete()
        _usertype, flags = struct.unpack_from("<IH", buf, pos)
        pos += 6
        try:
            wt, pos = read_type_info(buf, pos)
        except SqlError as e:
            if e.number != 4816:
                raise
            raise SqlError(4816, f"Invalid column type from bcp client for colid {colid}.", 2) from None
        if wt.code in (0x22, 0x23, 0x63):
            pos = read_table_name(buf, pos)
        if pos + 1 > len(buf):
            raise Incomplete()
        n = buf[pos]
        end = pos + 1 + 2 * n
        if end > len(buf):
            raise Incomplete()
        name = bytes(buf[pos + 1:end]).decode("utf-16-le", "surrogatepass")
        pos = end
        cols.append((name, wt, flags))
    return cols, pos


def skip_all_headers(payload):
    if len(payload) >= 4:
        total = struct.unpack_from("<I", payload, 0)[0]
        if 4 <= total <= len(payload) and total >= 4:
            # a plain text batch of old clients has no ALL_HEADERS; its first bytes are text
            if total == 4 or (len(payload) >= 10 and struct.unpack_from("<I", payload, 4)[0] <= total):
                return payload[total:]
    return payload


def parse_prelogin(payload):
    names = {0: "version", 1: "encryption", 2: "instopt", 3: "threadid", 4: "mars", 5: "traceid",
             6: "fedauthrequired", 7: "nonceopt"}
    out = {}
    pos = 0
    while True:
        if pos >= len(payload):
            raise ProtocolError("PRELOGIN option table without terminator")
        token = payload[pos]
        if token == 0xFF:
            break
        if pos + 5 > len(payload):
            raise ProtocolError("PRELOGIN option table truncated")
        off, length = struct.unpack_from(">HH", payload, pos + 1)
        pos += 5
        data = payload[off:off + length]
        if len(data) != length:
            raise ProtocolError("PRELOGIN option outside the payload")
        name = names.get(token, f"option_{token}")
        if name == "encryption":
            if length < 1:
                raise ProtocolError("empty ENCRYPTION option")
            out[name] = data[0]
        elif name in ("mars", "fedauthrequired"):
            out[name] = data[0] if data else 0
        elif name == "version" and length >= 6:
            out[name] = (struct.unpack(">I", data[:4])[0], struct.unpack(">H", data[4:6])[0])
        elif name == "threadid":
            out[name] = struct.unpack(">I", data)[0] if length == 4 else 0
        else:
            out[name] = bytes(data)
    return out


def build_prelogin(options):
    table = bytearray()
    data = bytearray()
    base = 5 * len(options) + 1
    for token, value in options:
        table += struct.pack(">BHH", token, base + len(data), len(value))
        data += value
    return bytes(table) + b"\xff" + bytes(data)


def unscramble(b):
    out = bytearray()
    for x in b:
        x ^= 0xA5
        out.append(((x & 0x0F) << 4) | (x >> 4))
    return bytes(out)


def parse_login7(p):
    if len(p) < 94:
        raise ProtocolError("LOGIN7 shorter than its fixed part")
    (length, tds_version, packet_size, prog_ver, pid, conn_id, flags1, flags2, type_flags, flags3, tz,
     lcid) = struct.unpack_from("<IIIIIIBBBBiI", p, 0)

    def text(off_pos, scramble=False):
        off, n = struct.unpack_from("<HH", p, off_pos)
        raw = p[off:off + 2 * n]
        if len(raw) != 2 * n:
            raise ProtocolError("LOGIN7 field outside the record")
        if scramble:
            raw = unscramble(raw)
        return raw.decode("utf-16-le", "surrogatepass")

    out = {
        "tds_version": tds_version, "packet_size": packet_size, "client_prog_ver": prog_ver, "client_pid": pid,
        "option_flags_1": flags1, "option_flags_2": flags2, "type_flags": type_flags, "option_flags_3": flags3,
        "hostname": text(36), "username": text(40), "password": text(44, True), "app_name": text(48),
        "server_name": text(52), "library": text(60), "language": text(64), "database": text(68),
        "sspi": None, "fedauth": None,
    }
    sspi_off, sspi_len = struct.unpack_from("<HH", p, 78)
    if sspi_len == 0xFFFF and len(p) >= 94:
        sspi_len = struct.unpack_from("<I", p, 90)[0]
    if flags2 & 0x80:
        out["sspi"] = bytes(p[sspi_off:sspi_off + sspi_len])
    if flags3 & 0x10:
        ext_off, _ext_len = struct.unpack_from("<HH", p, 56)
        if ext_off + 4 > len(p):
            raise ProtocolError("LOGIN7 extension offset outside the record")
        fpos = struct.unpack_from("<I", p, ext_off)[0]
        while fpos < len(p):
            fid = p[fpos]
            if fid == 0xFF:
                break
            flen = struct.unpack_from("<I", p, fpos + 1)[0]
            data = p[fpos + 5:fpos + 5 + flen]
            if len(data) != flen:
                raise ProtocolError("LOGIN7 feature outside the record")
            if fid == 0x02 and data:
                options = data[0]
                fa = {"library": options >> 1, "echo": bool(options & 1), "token": None, "nonce": None}
                if fa["library"] == 1 and len(data) >= 5:
                    tlen = struct.unpack_from("<I", data, 1)[0]
                    fa["token"] = data[5:5 + tlen].decode("utf-16-le", "surrogatepass")
                    rest = data[5 + tlen:]
                    if len(rest) >= 32:
                        fa["nonce"] = bytes(rest[:32])
                out["fedauth"] = fa
            fpos += 5 + flen
    return out


def parse_rpc(p):
    calls = []
    pos = 0
    while pos < len(p):
        n = struct.unpack_from("<H", p, pos)[0]
        pos += 2
        if n == 0xFFFF:
            pid = struct.unpack_from("<H", p, pos)[0]
            pos += 2
            proc = {1: "sp_cursor", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
                    15: "sp_unprepare"}.get(pid, f"proc#{pid}")
        else:
            proc = p[pos:pos + 2 * n].decode("utf-16-le", "surrogatepass")
            pos += 2 * n
        pos += 2  # option flags
        params = []
        while pos < len(p) and p[pos] not in (0x80, 0xFF, 0xFE):
            nlen = p[pos]
            name = p[pos + 1:pos + 1 + 2 * nlen].decode("utf-16-le", "surrogatepass")
            pos += 1 + 2 * nlen
            status = p[pos]
            pos += 1
            try:
                wt, pos = read_type_info(p, pos)
                value, pos = wt.reader(p, pos)
            except Incomplete:
                raise ProtocolError("RPC parameter runs past the message")
            params.append((name, status, wt, value))
        calls.append((proc, params))
        if pos < len(p):
            pos += 1
    return calls


def declared_names(decl):
    """[(name, SqlType)] from an sp_executesql parameter declaration such as '@P1 int,@P2 nvarchar(10)'."""
    from .sqlparse import Parser
    out = []
    if not decl.strip():
        return out
    parser = Parser(decl)
    while parser.t.kind != "eof":
        if parser.t.kind != "var":
            break
        name = parser.next().value
        typ = parser.type_spec()
        from .sqltypes import make_type
        try:
            t = make_type(typ[0], typ[1])
        except SqlError:
            t = None
        out.append((name, t))
        parser.accept("output", "out")
        if not parser.accept_op(","):
            break
    return out


def malform(data, kind):
    if kind == "truncated_colmetadata":
        i = data.find(bytes([tk.COLMETADATA]))
        return data[:i + 4] if i >= 0 else data[:3]
    if kind == "bad_done_length":
        return data[:-5]
    return b"\x01\x02\x03" + data  # 0x01 is no token of TDS


class ServerThread:
    """Runs a TdsServer on its own event loop thread, for synchronous tests and tools."""

    def __init__(self, **config):
        import threading
        self.server = TdsServer(ServerConfig(**config))
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True, name="tds-server")

    def start(self):
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self.server.start(), self.loop).result(10)
        return self

    def stop(self):
        try:
            asyncio.run_coroutine_threadsafe(self.server.stop(), self.loop).result(10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
            self.loop.close()

    def call(self, fn, *args, **kwargs):
        """Runs fn(*args) on the server's loop and returns its result (consistent snapshots)."""
        async def run():
            return fn(*args, **kwargs)
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(30)

    @property
    def host(self):
        return self.server.config.host

    @property
    def port(self):
        return self.server.port

    @property
    def faults(self):
        return self.server.faults

    def rows(self, name, schema="dbo", database=None):
        return self.call(self.server.rows, name, schema, database)

    def table(self, name, schema="dbo", database=None):
        return self.call(self.server.table, name, schema, database)

    def execute(self, sql, database=None):
        """Runs T-SQL directly on the server (setup from tests); raises SqlError on failure."""
        async def run():
            session = engine.Session(self.server, database or self.server.config.default_database, "setup")
            reply = engine.Reply()
            try:
                err = await session.run_batch(sql, reply)
            finally:
                session.close()
            if err is not None:
                raise err
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(30)

    @property
    def connections(self):
        return list(self.server.connections)

    @property
    def requests(self):
        return list(self.server.requests)

    @property
    def bulk_loads(self):
        return list(self.server.bulk_loads)

    def statements(self):
        return self.call(self.server.statements)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


