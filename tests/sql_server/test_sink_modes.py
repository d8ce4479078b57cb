"""Each load mode end to end against the test server, with every validation mode."""
import pytest

from sinke2e import CREATE_TARGET, expected_rows, run_load

OLD_ROWS = [(100000 + i, "old", 1.0, True) for i in range(4)]


def seed_target(server, table="t"):
    server.execute(CREATE_TARGET.format(t=f"[dbo].[{table}]"))
    for row in OLD_ROWS:
        server.execute(f"INSERT INTO [dbo].[{table}] VALUES ({row[0]}, N'old', 1.0, 1)")


def timing_names(report):
    return [(t["phase_name"], t["status"]) for t in report["phase_timings"]]


@pytest.mark.parametrize("validation", ["disabled", "validate_if_possible", "require"])
def test_append_existing(tds_server, validation):
    seed_target(tds_server)
    result = run_load(tds_server, "t", "append_existing", validation)
    report = result["ok"]
    assert sorted(tds_server.rows("t")) == sorted(OLD_ROWS + expected_rows())
    assert report["output_row_count"] == {"kind": "exact", "count": 30} or report["output_row_count"]["count"] == 30
    assert report["cleanup"] == "not_applicable"
    assert report["partial_write_possible"] is False
    names = [n for n, _ in timing_names(report)]
    assert names == ["sql_server_connection", "prepare_target_lifecycle", "initialize_writer", "poll_batch_stream",
                     "validate_batch_schema", "write_batch", "finalize", "validation"]
    if validation == "disabled":
        assert report["validation_status"]["status"] == "disabled"
    else:
        assert report["validation_status"]["status"] == "passed"
        assert report["target_row_count_before_write"]["count"] == 4
        assert report["target_row_count"]["count"] == 34
