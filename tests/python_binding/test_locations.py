"""A location names its table by its path alone: a query or fragment never changes which objects are
read, and a percent-escape in the path names the object key (or file name) it encodes. Each case puts
a parent table at dir/ and a child at dir/tbl/ (or a decoy where a cut path would land) with other
columns and rows, loads the location into the TDS test server and checks that the child's rows
arrived. Both stores: local files and S3 (the moto server)."""
import json
import shutil

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quorvel
from tds_server.fixtures import LOGIN_PASSWORD, LOGIN_USER, tds_server, tds_server_factory  # noqa: F401

DATA_FILE = "part-00000.parquet"  # the same name in every table, so a wrong log finds a file


def write_table(root, column, values):
    """A one-file Delta table with one long column; returns its directory."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "_delta_log").mkdir(exist_ok=True)
    pq.write_table(pa.table({column: pa.array(values, pa.int64())}), root / DATA_FILE)
    schema = {"type": "struct", "fields": [{"name": column, "type": "long", "nullable": True, "metadata": {}}]}
    actions = [
        {"protocol": {"minReaderVersion": 1, "minWriterVersion": 2}},
        {"metaData": {"id": column, "format": {"provider": "parquet", "options": {}},
                      "schemaString": json.dumps(schema), "partitionColumns": [], "configuration": {},
                      "createdTime": 0}},
        {"add": {"path": DATA_FILE, "partitionValues": {}, "size": (root / DATA_FILE).stat().st_size,
                 "modificationTime": 0, "dataChange": True, "stats": json.dumps({"numRecords": len(values)})}},
    ]
    (root / "_delta_log" / f"{0:020d}.json").write_text("".join(json.dumps(a) + "\n" for a in actions))
    return root


CHILD = list(range(5000, 5010))      # 10 rows in column `id`
PARENT = list(range(1000))           # 1,000 rows in column `parent_id`
DECOY = list(range(7000, 7003))      # 3 rows in column `decoy_id`, where a path cut at "?" or "#" lands


def build_tree(base):
    """dir/ (parent), dir/tbl/ (child), a/ (decoy), a?b/tbl/ and a#b/tbl/ (children)."""
    write_table(base / "dir", "parent_id", PARENT)
    write_table(base / "dir" / "tbl", "id", CHILD)
    write_table(base / "a", "decoy_id", DECOY)
    write_table(base / "a?b" / "tbl", "id", CHILD)
    write_table(base / "a#b" / "tbl", "id", CHILD)
    return base


# (location suffix after the tree's root, as a user writes it)
URL_CASES = ["dir/tbl?sig=X", "dir/tbl?a=1&b=2", "dir/tbl/?sig=X", "dir/tbl#frag", "dir/tbl?x=1#frag",
             "a%3Fb/tbl", "a%3Fb/tbl/", "a%23b/tbl", "a%3Fb/tbl?sig=X"]


def conn(server):
    return f"server=tcp:127.0.0.1,{server.port};user id={LOGIN_USER};password={LOGIN_PASSWORD};database=master"


def load(server, location, storage_options=None):
    """Registers the location and loads it into dbo.t; returns (column names, sorted values)."""
    session = quorvel.Session(default_mssql_connection_string=conn(server))
    table = session.delta_lake(location, storage_options=storage_options, name="src")
    table.write_to_mssql(schema="dbo", table="t", load_mode="replace")
    columns = [c.name for c in server.table("t").columns]
    return columns, sorted(row[0] for row in server.rows("t"))


@pytest.fixture(scope="module")
def local_tree(tmp_path_factory):
    return build_tree(tmp_path_factory.mktemp("locations"))


@pytest.fixture(scope="module")
def s3_tree(moto_s3, tmp_path_factory):
    base = build_tree(tmp_path_factory.mktemp("s3-locations"))
    prefix = "locations"
    client = moto_s3.client()
    for path in sorted(base.rglob("*")):
        if path.is_file():
            client.upload_file(str(path), "quorvel-tests", f"{prefix}/{path.relative_to(base).as_posix()}")
    return f"s3://quorvel-tests/{prefix}/"


@pytest.mark.parametrize("suffix", URL_CASES)
def test_s3_location_reads_the_table_its_path_names(tds_server, moto_s3, s3_tree, suffix):
    assert load(tds_server, s3_tree + suffix, moto_s3.options()) == (["id"], CHILD)


@pytest.mark.parametrize("suffix", URL_CASES)
def test_file_url_reads_the_table_its_path_names(tds_server, local_tree, suffix):
    assert load(tds_server, f"file://{local_tree}/{suffix}") == (["id"], CHILD)


@pytest.mark.parametrize("suffix", ["a?b/tbl", "a#b/tbl", "dir/tbl"])
def test_plain_path_takes_every_character_literally(tds_server, local_tree, suffix):
    # A path is no URL: "?" and "#" are characters of a directory name.
    assert load(tds_server, f"{local_tree}/{suffix}") == (["id"], CHILD)


def test_parent_table_is_read_where_named(tds_server, moto_s3, s3_tree, local_tree):
    # The other side of each case: the parent and the decoy load as themselves.
    assert load(tds_server, s3_tree + "dir?sig=X", moto_s3.options()) == (["parent_id"], PARENT)
    assert load(tds_server, f"file://{local_tree}/a#frag") == (["decoy_id"], DECOY)


@pytest.mark.parametrize("suffix, shown", [("a%3Fb/none", "a%3Fb/none/_delta_log/"),
                                           ("a%23b/none", "a%23b/none/_delta_log/"),
                                           ("none?sig=X", "none/_delta_log/")])
def test_snapshot_failure_names_the_path_as_given(moto_s3, s3_tree, suffix, shown):
    with pytest.raises(quorvel.QuorvelError) as info:
        quorvel.Session().delta_lake(s3_tree + suffix, storage_options=moto_s3.options(), name="src")
    assert info.value.kind == "delta_snapshot_load"
    assert f"{s3_tree}{shown}" in info.value.message, info.value.message
    assert "sig" not in info.value.message


def test_a_failed_read_names_the_file_and_why(tds_server, moto_s3, tmp_path):
    # The data file goes away after registration: the write fails while reading, and says so.
    local = write_table(tmp_path / "gone", "id", CHILD)
    client = moto_s3.client()
    for path in sorted(local.rglob("*")):
        if path.is_file():
            client.upload_file(str(path), "quorvel-tests", f"gone/{path.relative_to(local).as_posix()}")
    cases = [(str(local), None, lambda: (local / DATA_FILE).unlink()),
             ("s3://quorvel-tests/gone", moto_s3.options(),
              lambda: client.delete_object(Bucket="quorvel-tests", Key=f"gone/{DATA_FILE}"))]
    for location, options, remove in cases:
        session = quorvel.Session(default_mssql_connection_string=conn(tds_server))
        table = session.delta_lake(location, storage_options=options, name="src")
        remove()
        with pytest.raises(quorvel.QuorvelError) as info:
            table.write_to_mssql(schema="dbo", table="t", load_mode="replace")
        message = info.value.message
        assert info.value.phase == "poll_batch_stream", message
        tail = message.split("during poll batch stream: ", 1)[1]
        assert DATA_FILE in tail, message
        assert "not found" in tail, message
    shutil.rmtree(local)
