"""Runs the real TDS clients (FreeTDS tools, tedious on node) against a test server."""
import os
import pathlib
import subprocess

from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER

SERVER_ALIAS = "quorvel"


def freetds_env(tmp_path, server, encryption="off", ca_file=None, host="127.0.0.1", packet_size=None):
    """Environment whose FREETDSCONF names the server as SERVER_ALIAS, TDS 7.4, UTF-8."""
    conf = pathlib.Path(tmp_path) / f"freetds-{server.port}-{encryption}.conf"
    lines = ["[global]", "    tds version = 7.4", "    client charset = UTF-8", "",
             f"[{SERVER_ALIAS}]", f"    host = {host}", f"    port = {server.port}", f"    encryption = {encryption}"]
    if ca_file:
        lines.append(f"    ca file = {ca_file}")
    if packet_size:
        lines.append(f"    initial block size = {packet_size}")
    conf.write_text("\n".join(lines) + "\n")
    env = dict(os.environ)
    env.update({"FREETDSCONF": str(conf), "TDSVER": "7.4", "LANG": "C.UTF-8"})
    env.pop("TDSDUMP", None)
    return env


def tsql(env, sql, user=LOGIN_USER, password=LOGIN_PASSWORD, timeout=30):
    """Runs statements through tsql (each batch ended by 'go'); returns the completed process."""
    script = sql if sql.rstrip().endswith("go") else sql + "\ngo\n"
    return subprocess.run(["tsql", "-S", SERVER_ALIAS, "-U", user, "-P", password, "-o", "q"],
                          input=script + "exit\n", env=env, capture_output=True, text=True, timeout=timeout)


def bsqldb(env, sql, tmp_path, user=LOGIN_USER, password=LOGIN_PASSWORD, timeout=30):
    script = pathlib.Path(tmp_path) / "bsqldb.sql"
    script.write_text(sql if sql.rstrip().endswith("go") else sql + "\ngo\n")
    return subprocess.run(["bsqldb", "-S", SERVER_ALIAS, "-U", user, "-P", password, "-i", str(script), "-q"],
                          env=env, capture_output=True, text=True, timeout=timeout)


def freebcp(env, table, direction, data_file, *mode, user=LOGIN_USER, password=LOGIN_PASSWORD, timeout=60):
    """freebcp TABLE in|out FILE -c|-n ...; remember freebcp may exit 0 even when the server refused the data."""
    return subprocess.run(["freebcp", table, direction, str(data_file), "-S", SERVER_ALIAS, "-U", user,
                           "-P", password, *mode], env=env, capture_output=True, text=True, timeout=timeout)


def tedious(server, steps=(), *, auth=None, encrypt=False, trust=False, ca_file=None, host="127.0.0.1",
            database="master", timeout=60, **options):
    """Runs tedious (installed by node_setup) with the given steps; returns the parsed JSON result."""
    import json

    from node_setup import HERE, node_modules
    auth = auth or {"type": "default", "options": {"userName": LOGIN_USER, "password": LOGIN_PASSWORD}}
    opts = {"port": server.port, "encrypt": encrypt, "trustServerCertificate": trust, "database": database,
            "connectTimeout": 15000, "requestTimeout": 30000}
    if ca_file:
        opts["caFile"] = str(ca_file)
    opts.update(options)
    plan = {"config": {"server": host, "authentication": auth, "options": opts}, "steps": list(steps)}
    env = dict(os.environ, NODE_PATH=str(node_modules()))
    proc = subprocess.run(["node", str(HERE / "peer.js")], input=json.dumps(plan), env=env, capture_output=True,
                          text=True, timeout=timeout)
    if not proc.stdout.strip():
        raise RuntimeError(f"tedious peer printed nothing (rc {proc.returncode}): {proc.stderr[-3000:]}")
    result = json.loads(proc.stdout)
    if "fatal" in result:
        raise RuntimeError(result["fatal"])
    return result
