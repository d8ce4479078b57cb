"""The delta-snapshot tool reads tables from S3 (a local moto server): its JSON equals the one of
the same table on disk, whatever spelling the storage options use; failures name the location and
never a secret."""
import json
import subprocess

import pytest

from qv_testing import DELTA_TABLES
from table_formats.delta_kernel.snapshot_tool import TOOL

TABLES = [
    "delta-rs/delta-0.8.0-partitioned",
    "delta-rs/delta-0.8.0-special-partition",
    "delta-rs/simple_table_with_checkpoint",
    "kernel/v2-checkpoints-json-with-sidecars",
    "kernel/table-with-dv-small",
    "kernel/with-short-dv",
    "delta-rs/table_with_column_mapping",
    "kernel/partition_cm/name",
]


def run_tool(url, options=(), version=None):
    cmd = [str(TOOL), url]
    if version is not None:
        cmd += ["--version", str(version)]
    for key, value in options:
        cmd += ["--option", f"{key}={value}"]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert proc.returncode in (0, 1), proc.stderr
    return json.loads(proc.stdout), proc


@pytest.fixture(scope="module")
def uploaded(moto_s3):
    return {table: moto_s3.upload(DELTA_TABLES / table, f"tool/{table}") for table in TABLES}


def s3_options(server):
    # Mixed spellings and cases, as users write them.
    return [("endpoint", server.endpoint), ("allow_http", "true"), ("AWS_REGION", "us-east-1"),
            ("AWS_ACCESS_KEY_ID", server.access_key_id), ("secret_access_key", server.secret_access_key)]


def without_uri(out):
    return {k: v for k, v in out.items() if k != "table_uri"}


@pytest.mark.parametrize("table", TABLES)
def test_json_is_the_same_on_disk_and_in_s3(moto_s3, uploaded, table):
    local, _ = run_tool(str(DELTA_TABLES / table))
    remote, proc = run_tool(uploaded[table], s3_options(moto_s3))
    assert "error" not in remote, remote
    assert remote["table_uri"] == uploaded[table]
    assert without_uri(remote) == without_uri(local)


def test_older_version_and_other_option_spellings(moto_s3, uploaded):
    table = "delta-rs/simple_table_with_checkpoint"
    options = [("aws_endpoint_url", moto_s3.endpoint), ("aws_allow_http", "TRUE"), ("region", "us-east-1"),
               ("access_key_id", moto_s3.access_key_id), ("aws_secret_access_key", moto_s3.secret_access_key),
               ("aws_virtual_hosted_style_request", "false")]
    local, _ = run_tool(str(DELTA_TABLES / table), version=4)
    remote, _ = run_tool(uploaded[table].replace("s3://", "s3a://"), options, version=4)
    assert remote["version"] == 4
    assert without_uri(remote) == without_uri(local)


@pytest.mark.parametrize("case", ["wrong_secret", "missing_bucket", "missing_table", "plain_http_refused"])
def test_failures_name_the_location_and_no_secret(moto_s3, uploaded, case):
    table = "kernel/table-with-dv-small"
    url = uploaded[table]
    options = dict(s3_options(moto_s3))
    expected = url + "_delta_log/"
    if case == "wrong_secret":
        options["secret_access_key"] = "Wr0ngSecretValue/abc"
        expected_words = ["SignatureDoesNotMatch", expected]
    elif case == "missing_bucket":
        url = "s3://no-such-bucket-here/t/"
        expected_words = ["bucket 'no-such-bucket-here' does not exist"]
    elif case == "missing_table":
        url = url.replace(table, "absent/table")
        expected_words = [url]
    else:
        del options["allow_http"]
        expected_words = ["allow_http"]
    out, proc = run_tool(url, options.items())
    assert "error" in out, out
    for word in expected_words:
        assert word in out["error"], out
    for secret in (moto_s3.secret_access_key, options["secret_access_key"]):
        assert secret not in proc.stdout and secret not in proc.stderr


@pytest.mark.parametrize("host_form", ["path_style", "virtual_hosted"])
def test_https_s3_locations_with_an_endpoint(moto_s3, uploaded, host_form):
    table = "kernel/table-with-dv-small"
    key = uploaded[table].removeprefix("s3://quorvel-tests/")
    if host_form == "path_style":
        url = f"https://s3.us-east-1.amazonaws.com/quorvel-tests/{key}"
    else:
        url = f"https://quorvel-tests.s3.us-east-1.amazonaws.com/{key}"
    local, _ = run_tool(str(DELTA_TABLES / table))
    remote, _ = run_tool(url, s3_options(moto_s3))
    assert "error" not in remote, remote
    assert remote["table_uri"] == url
    assert without_uri(remote) == without_uri(local)
