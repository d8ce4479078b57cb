"""A network namespace of its own holding the TDS test server and a SQL Server Browser in front of it,
for connection strings of the `localhost\\INSTANCE` form: their Browser is asked on UDP port 1434,
which cannot be chosen, so each host gets a loopback of its own rather than share the machine's.
Prints one JSON line {"netns", "port", "instance"} once both serve, then serves until its standard
input closes. Processes join it with `nsenter --net=NETNS`.

    python3 named_instance_host.py INSTANCE
"""
import fcntl
import json
import os
import socket
import struct
import sys
import threading

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER
from tds_server.process import ServerProcess

BROWSER_PORT = 1434
CLNT_UCAST_INST = 0x04
SVR_RESP = 0x05
SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCSIFADDR = 0x8913, 0x8914, 0x8916
IFF_UP = 0x1


def loopback_up():
    """Brings `lo` up and gives it a second address: a lookup that asks only for families the host has
    an address of (AI_ADDRCONFIG, as the Browser's does) does not count 127.0.0.1 itself."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH14s", b"lo", 0, b""))[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))
        address = struct.pack("16sH2s4s8s", b"lo:1", socket.AF_INET, b"", socket.inet_aton("127.0.0.2"), b"")
        fcntl.ioctl(s, SIOCSIFADDR, address)


def svr_resp(instance, port):
    text = (f"ServerName;QVHOST;InstanceName;{instance};IsClustered;No;Version;16.0.1000.6;"
            f"tcp;{port};;").encode("ascii")
    return bytes([SVR_RESP]) + struct.pack("<H", len(text)) + text


def serve_browser(sock, instance, port):
    """Answers CLNT_UCAST_INST for `instance` (any letter case) as the Browser does; other requests
    get no answer."""
    while True:
        try:
            request, sender = sock.recvfrom(2048)
        except OSError:
            return
        if len(request) > 1 and request[0] == CLNT_UCAST_INST:
            asked = request[1:].split(b"\0", 1)[0].decode("ascii", "replace")
            if asked.lower() == instance.lower():
                sock.sendto(svr_resp(instance, port), sender)


def main():
    instance = sys.argv[1]
    os.unshare(os.CLONE_NEWNET)
    loopback_up()
    server = ServerProcess(logins={LOGIN_USER: LOGIN_PASSWORD})  # a child: it shares the namespace
    browser = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    browser.bind(("127.0.0.1", BROWSER_PORT))
    threading.Thread(target=serve_browser, args=(browser, instance, server.port), daemon=True).start()
    print(json.dumps({"netns": f"/proc/{os.getpid()}/ns/net", "port": server.port, "instance": instance}),
          flush=True)
    sys.stdin.read()
    browser.close()
    server.stop()


if __name__ == "__main__":
    main()
