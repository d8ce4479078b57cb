"""A local S3 server (moto in server mode) for tests, with real credential checks.

Python tests use the `moto_s3` fixture (tests/conftest.py); C++ tests run this file:

    python3 tests/moto_s3_server.py [--upload DIR=PREFIX]...

prints one JSON line {"endpoint", "bucket", "access_key_id", "secret_access_key", "region"} once the
server is ready and the uploads are done, then serves until its standard input closes.
"""

import argparse
import json
import os
import pathlib
import socket
import subprocess
import sys
import time

BUCKET = "quorvel-tests"
REGION = "us-east-1"
# The setup calls made before authentication is enforced: user, access key, policy.
_SETUP_ACTIONS = 3
_ALLOW_ALL = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MotoS3:
    """One moto server on a free port, an IAM user whose key it checks, and one bucket.

    With `tls` (certificate, key and the CA that signed them, as paths) it serves HTTPS; `env` adds to
    the server process's environment (e.g. an OPENSSL_CONF of its own)."""

    def __init__(self, tls=None, env=None):
        self.port = None
        self.process = None
        self.access_key_id = None
        self.secret_access_key = None
        self.tls = tls
        self.env = env or {}

    @property
    def endpoint(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def start(self, timeout=30.0):
        env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT=str(_SETUP_ACTIONS), **self.env)
        for name in [k for k in env if k.startswith("AWS_")]:
            del env[name]
        for attempt in range(5):
            self.port = free_port()
            tls = ["--ssl-cert", str(self.tls[0]), "--ssl-key", str(self.tls[1])] if self.tls else []
            self.process = subprocess.Popen(
                [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port), *tls],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ready(timeout):
                break
            self.stop()
        else:
            raise RuntimeError("moto server did not start")
        import boto3

        iam = boto3.client("iam", endpoint_url=self.endpoint, region_name=REGION, verify=self._verify(),
                           aws_access_key_id="setup", aws_secret_access_key="setup")
        iam.create_user(UserName="quorvel")
        key = iam.create_access_key(UserName="quorvel")["AccessKey"]
        iam.put_user_policy(UserName="quorvel", PolicyName="all", PolicyDocument=_ALLOW_ALL)
        self.access_key_id = key["AccessKeyId"]
        self.secret_access_key = key["SecretAccessKey"]
        self.client().create_bucket(Bucket=BUCKET)
        return self

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def client(self):
        import boto3

        return boto3.client("s3", endpoint_url=self.endpoint, region_name=REGION, verify=self._verify(),
                            aws_access_key_id=self.access_key_id, aws_secret_access_key=self.secret_access_key)

    def _verify(self):
        return str(self.tls[2]) if self.tls else None

    def upload(self, directory, prefix):
        """Uploads every file under directory to s3://BUCKET/prefix/...; returns that URL."""
        directory = pathlib.Path(directory)
        prefix = prefix.strip("/")
        client = self.client()
        for path in sorted(directory.rglob("*")):
            if path.is_file():
                client.upload_file(str(path), BUCKET, f"{prefix}/{path.relative_to(directory).as_posix()}")
        return f"s3://{BUCKET}/{prefix}/"

    def options(self, **extra):
        """Storage options that reach this server with valid credentials."""
        opts = {"endpoint": self.endpoint, "region": REGION, **({} if self.tls else {"allow_http": "true"}),
                "aws_access_key_id": self.access_key_id, "aws_secret_access_key": self.secret_access_key}
        opts.update(extra)
        return opts

    def description(self):
        return {"endpoint": self.endpoint, "bucket": BUCKET, "region": REGION,
                "access_key_id": self.access_key_id, "secret_access_key": self.secret_access_key}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upload", action="append", default=[], metavar="DIR=PREFIX")
    args = parser.parse_args()
    server = MotoS3().start()
    try:
        for item in args.upload:
            directory, _, prefix = item.partition("=")
            server.upload(directory, prefix)
        print(json.dumps(server.description()), flush=True)
        sys.stdin.read()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
