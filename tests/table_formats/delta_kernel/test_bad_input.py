"""Broken logs and deletion vectors: each a clear error naming the file, never a crash."""
import pytest

from table_formats.delta_kernel import delta_reference as ref
from table_formats.delta_kernel.fixture_writer import Table, add, metadata, protocol
from table_formats.delta_kernel.snapshot_tool import snapshot


def base(tmp_path):
    t = Table(tmp_path / "t")
    t.commit(0, protocol(), metadata(), add("a.parquet", 3))
    return t


def dv_table(tmp_path):
    t = Table(tmp_path / "t")
    t.commit(0, protocol(3, 7, ["deletionVectors"]), metadata(), add("a.parquet", 10))
    return t


def error_of(t, version=None):
    out = snapshot(t.root, version)
    assert "error" in out, out
    return out["error"]


CASES = {
    "truncated json": (lambda t: t.raw_commit(1, '{"add":{"path":"b.parquet","size":1,'),
                       ["00000000000000000001.json", "invalid JSON", "line 1"]),
    "invalid json": (lambda t: t.raw_commit(1, '{"add":{"path":"b.parquet","size":1}}\nnot json\n'),
                     ["00000000000000000001.json", "invalid JSON", "line 2"]),
    "add without size": (lambda t: t.raw_commit(1, '{"add":{"path":"b.parquet"}}\n'),
                         ["00000000000000000001.json", "without a size"]),
    "gap in versions": (lambda t: (t.commit(1, add("b.parquet", 1)), t.commit(3, add("c.parquet", 1))),
                        ["missing commit file", "00000000000000000002.json"]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_broken_logs(tmp_path, case):
    make, expected = CASES[case]
    t = base(tmp_path)
    make(t)
    err = error_of(t)
    for text in expected:
        assert text in err, err
    assert str(t.log) in err


def test_missing_checkpoint_part_is_named(tmp_path):
    t = Table(tmp_path / "t")
    t.checkpoint_parts(2, 3, [1, 3], [("a.parquet", 1), ("b.parquet", 2), ("c.parquet", 3)])
    t.commit(3, add("d.parquet", 4))
    err = error_of(t)
    assert "00000000000000000002.checkpoint.0000000002.0000000003.parquet" in err, err
    assert "missing commit file" in err and "00000000000000000000.json" in err


def test_incomplete_checkpoint_falls_back_to_commits(tmp_path):
    t = base(tmp_path)
    t.commit(1, add("b.parquet", 2))
    t.commit(2, add("c.parquet", 3))
    t.checkpoint_parts(2, 3, [1, 2], [("a.parquet", 3), ("b.parquet", 2), ("c.parquet", 3)])
    # A name claiming billions of parts is just another incomplete checkpoint.
    (t.log / f"{2:020d}.checkpoint.{1:010d}.{9999999999:010d}.parquet").write_bytes(b"")
    out = snapshot(t.root)
    assert sorted(f["path"] for f in out["files"]) == ["a.parquet", "b.parquet", "c.parquet"]


def test_complete_multi_part_checkpoint(tmp_path):
    t = Table(tmp_path / "t")
    t.checkpoint_parts(2, 3, [1, 2, 3], [("a.parquet", 1), ("b.parquet", 2), ("c.parquet", 3), ("d.parquet", 4)])
    t.commit(3, {"remove": {"path": "b.parquet", "dataChange": True}}, add("e.parquet", 5))
    out = snapshot(t.root)
    assert out["version"] == 3
    assert sorted((f["path"], f["num_records"]) for f in out["files"]) == [
        ("a.parquet", 1), ("c.parquet", 3), ("d.parquet", 4), ("e.parquet", 5)]
    assert "missing commit file" in error_of(t, 1)


def test_deletion_vector_file_is_read(tmp_path):
    t = dv_table(tmp_path)
    dv = t.dv_file([0, 5, 9])
    t.commit(1, {"remove": {"path": "a.parquet", "dataChange": True}}, add("a.parquet", 10, dv))
    out = snapshot(t.root)
    [f] = out["files"]
    assert f["dv_cardinality"] == 3
    assert ref.dv_positions(t.root, f["deletion_vector"]) == [0, 5, 9]
    # The older version still sees the file without its vector.
    [old] = snapshot(t.root, 0)["files"]
    assert old["dv_cardinality"] is None


def test_missing_deletion_vector_file_is_named(tmp_path):
    t = dv_table(tmp_path)
    dv = t.dv_file([1])
    path = ref.dv_file_path(t.root, {"storage_type": "u", "path_or_inline_dv": dv["pathOrInlineDv"]})
    path.unlink()
    t.commit(1, add("a.parquet", 10, dv))
    err = error_of(t)
    assert f"file not found: {path}" in err and "a.parquet" in err, err


def test_deletion_vector_checksum_mismatch_is_named(tmp_path):
    t = dv_table(tmp_path)
    dv = t.dv_file([1, 2], corrupt_crc=True)
    t.commit(1, add("a.parquet", 10, dv))
    err = error_of(t)
    path = ref.dv_file_path(t.root, {"storage_type": "u", "path_or_inline_dv": dv["pathOrInlineDv"]})
    assert "checksum mismatch" in err and str(path) in err, err


def test_deletion_vector_size_mismatch_is_named(tmp_path):
    t = dv_table(tmp_path)
    dv = t.dv_file([1, 2])
    dv["sizeInBytes"] -= 1
    t.commit(1, add("a.parquet", 10, dv))
    err = error_of(t)
    assert "deletion vector file" in err and "the descriptor says" in err, err
    dv["sizeInBytes"] += 100
    t.commit(1, add("a.parquet", 10, dv))
    err = error_of(t)
    assert "deletion vector file" in err and "beyond the end" in err, err


def test_unsupported_reader_feature_is_named(tmp_path):
    t = Table(tmp_path / "t")
    t.commit(0, protocol(3, 7, ["deletionVectors", "futureFeature"]), metadata())
    assert "unsupported Delta reader feature 'futureFeature'" in error_of(t)


def test_not_a_table(tmp_path):
    (tmp_path / "empty").mkdir()
    assert "no Delta log found" in snapshot(tmp_path / "empty")["error"]
    assert "Path does not exist" in snapshot(tmp_path / "nope")["error"]


def test_checkpoint_deletion_vector_size_beyond_32_bits_is_refused(tmp_path):
    """A 64-bit sizeInBytes in a checkpoint is refused, not truncated to one that happens to fit."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from table_formats.delta_kernel.fixture_writer import checkpoint_schema

    t = dv_table(tmp_path)
    dv = t.dv_file([0, 5])
    dv_type = pa.struct([("storageType", pa.string()), ("pathOrInlineDv", pa.string()), ("offset", pa.int64()),
                         ("sizeInBytes", pa.int64()), ("cardinality", pa.int64())])
    base = checkpoint_schema()
    add_type = pa.struct(list(base.field("add").type) + [pa.field("deletionVector", dv_type)])
    protocol_type = pa.struct([("minReaderVersion", pa.int32()), ("minWriterVersion", pa.int32()),
                               ("readerFeatures", pa.list_(pa.string())), ("writerFeatures", pa.list_(pa.string()))])
    schema = pa.schema([pa.field("protocol", protocol_type), base.field("metaData"), pa.field("add", add_type)])
    rows = [
        protocol(3, 7, ["deletionVectors"]),
        {"metaData": metadata()["metaData"] | {"configuration": []}},
        {"add": {"path": "a.parquet", "size": 100, "modificationTime": 0, "dataChange": True,
                 "stats": '{"numRecords":10}', "deletionVector": dv | {"sizeInBytes": dv["sizeInBytes"] + (1 << 32)}}},
    ]
    t.commit(1, {"commitInfo": {}})
    pq.write_table(pa.Table.from_pylist(rows, schema=schema), t.log / f"{1:020d}.checkpoint.parquet")
    err = error_of(t)
    assert "sizeInBytes out of 32-bit range" in err and "00000000000000000001.checkpoint.parquet" in err, err


def checkpointed_table(tmp_path):
    """Checkpoints at 2 and 4; the commits before 3 are gone, so only a checkpoint reaches them."""
    t = base(tmp_path)
    t.commit(1, add("b.parquet", 2))
    t.commit(2, add("f.parquet", 6))
    t.checkpoint(2, [("a.parquet", 3), ("b.parquet", 2), ("f.parquet", 6)])
    t.commit(3, {"remove": {"path": "a.parquet", "dataChange": True}}, add("c.parquet", 4))
    t.commit(4, add("d.parquet", 5))
    t.checkpoint(4, [("b.parquet", 2), ("c.parquet", 4), ("d.parquet", 5), ("f.parquet", 6)])
    t.commit(5, {"remove": {"path": "f.parquet", "dataChange": True}}, add("e.parquet", 1))
    for v in range(3):
        (t.log / f"{v:020d}.json").unlink()
    return t


@pytest.mark.parametrize("hint", [
    None,
    '{"version":2,"size":3}',      # stale: a newer checkpoint exists
    '{"version":4,"size":4}',      # current
    '{"version":9,"size":4}',      # names a checkpoint that does not exist
    '{"version":3,"size":4}',      # names a version that has no checkpoint
    '{"version":"x"}', "not json", "",
])
def test_last_checkpoint_is_only_a_hint(tmp_path, hint):
    t = checkpointed_table(tmp_path)
    if hint is not None:
        t.last_checkpoint(hint)
    expected = {5: ["b.parquet", "c.parquet", "d.parquet", "e.parquet"],
                4: ["b.parquet", "c.parquet", "d.parquet", "f.parquet"],
                3: ["b.parquet", "c.parquet", "f.parquet"],
                2: ["a.parquet", "b.parquet", "f.parquet"]}
    for version, files in expected.items():
        out = snapshot(t.root, None if version == 5 else version)
        assert "error" not in out, (version, out)
        assert out["version"] == version
        assert sorted(f["path"] for f in out["files"]) == files, version
        assert sorted(files) == sorted(k[0] for k in ref.replay(t.root, version))
    # Older than every checkpoint, with its commits gone: nothing can rebuild it.
    assert "missing commit file" in error_of(t, 1)


def test_files_are_reconciled_by_their_decoded_path(tmp_path):
    """A path is a URI: a remove spelled with other escapes still removes the file it names."""
    t = base(tmp_path)
    t.commit(1, add("x%3Dy/b%20c.parquet", 2), add("d%25e.parquet", 4))
    t.checkpoint(1, [("a.parquet", 3), ("x%3Dy/b%20c.parquet", 2), ("d%25e.parquet", 4)])
    t.commit(2, {"remove": {"path": "x=y/b c.parquet", "dataChange": True}}, add("f g.parquet", 1))
    t.commit(3, {"remove": {"path": "f%20g.parquet", "dataChange": True}},
         {"remove": {"path": "d%e.parquet", "dataChange": True}})
    for version, files in {1: ["a.parquet", "d%25e.parquet", "x%3Dy/b%20c.parquet"],
                           2: ["a.parquet", "d%25e.parquet", "f g.parquet"],
                           3: ["a.parquet"]}.items():
        out = snapshot(t.root, version)
        assert sorted(f["path"] for f in out["files"]) == files, (version, out)
        assert sorted(k[0] for k in ref.replay(t.root, version)) == files


def test_commits_hide_checkpoint_files_by_logical_key(tmp_path):
    # Checkpoint files stay in their columns while the commits after the checkpoint are replayed
    # over them: a file is the decoded path plus its deletion vector.
    t = Table(tmp_path / "t")
    t.checkpoint(2, [("a%20b.parquet", 1), ("c.parquet", 2), ("d.parquet", 3), ("e%3D1.parquet", 4), ("f.parquet", 5)])
    dv = {"storageType": "i", "pathOrInlineDv": "wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L", "sizeInBytes": 40,
          "cardinality": 6}
    t.commit(3, {"remove": {"path": "a b.parquet", "dataChange": True}},     # same file as a%20b.parquet
             {"remove": {"path": "d.parquet", "deletionVector": dv, "dataChange": True}},  # another logical file
             add("c.parquet", 20))                                          # the newer add wins
    t.commit(4, {"remove": {"path": "e=1.parquet", "dataChange": True}}, add("g.parquet", 7))
    out = snapshot(t.root)
    assert [(f["path"], f["num_records"]) for f in out["files"]] == [
        ("d.parquet", 3), ("f.parquet", 5), ("c.parquet", 20), ("g.parquet", 7)]
    # Before the commits, the checkpoint alone.
    assert [f["path"] for f in snapshot(t.root, 2)["files"]] == [
        "a%20b.parquet", "c.parquet", "d.parquet", "e%3D1.parquet", "f.parquet"]
