"""Command line: python3 tests/tds_server --host H --port P --login USER:PASSWORD [options]."""
import argparse
import os
import asyncio
import pathlib
import signal
import sys

if __package__ in (None, ""):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
    __package__ = "tds_server"

from tds_server.server import ServerConfig, TdsServer  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(prog="tds_server", description="In-memory TDS 7.4 test server")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port (printed)")
    p.add_argument("--login", action="append", default=[], metavar="USER:PASSWORD",
                   help="SQL login; may be repeated")
    p.add_argument("--windows-user", action="append", default=[], metavar="DOMAIN\\USER:PASSWORD",
                   help="account for NTLM logins; may be repeated")
    p.add_argument("--fedauth-token", action="append", default=[], metavar="TOKEN",
                   help="access token accepted by FEDAUTH logins; may be repeated")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--encryption", choices=["off", "on", "required", "not_supported"], default="off")
    p.add_argument("--database", default="master", help="default database")
    p.add_argument("--sink", action="store_true", help="count bulk-loaded rows without storing them")
    p.add_argument("--control", action="store_true",
                   help="read JSON commands on stdin and answer on stdout (see control.py); EOF stops the server")
    return p.parse_args(argv)


def config_from(args):
    logins = {}
    for item in args.login:
        user, sep, password = item.partition(":")
        if not sep:
            raise SystemExit(f"--login needs USER:PASSWORD, got {item!r}")
        logins[user] = password
    windows = []
    for item in args.windows_user:
        who, sep, password = item.partition(":")
        domain, _, user = who.rpartition("\\")
        windows.append((domain, user, password))
    if args.tls_cert and not args.tls_key:
        raise SystemExit("--tls-cert needs --tls-key")
    return ServerConfig(host=args.host, port=args.port, logins=logins, windows_users=windows,
                        fedauth_tokens=set(args.fedauth_token), encryption=args.encryption,
                        tls_cert=args.tls_cert, tls_key=args.tls_key, default_database=args.database,
                        sink=args.sink)


async def serve(config, control=False):
    server = TdsServer(config)
    await server.start()
    print(f"listening on {config.host}:{server.port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if control:
        from tds_server.control import serve_control
        task = asyncio.ensure_future(serve_control(server, stop))
    await stop.wait()
    await server.stop()
    if control:
        task.cancel()


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    asyncio.run(serve(config_from(args), control=args.control))
    if args.control:
        os._exit(0)  # the stdin reader thread may still be blocked


if __name__ == "__main__":
    main()
