/*
 * Loads small Delta tables from a temporary directory and checks that unusable statistics are
 * dropped with one warning while the files themselves stay listed. One table takes its files from
 * a JSON commit, the other from a Parquet checkpoint whose statistics column is damaged on disk.
 * Both tests share one process-wide capture subscriber, so each empties it first, then loads a
 * snapshot, asks for the files and only then takes the events.
 */
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "observability/capture.hpp"
#include "table_formats/delta/kernel/scan.hpp"

namespace dk = quorvel::delta::kernel;
namespace obs = quorvel::observability;

namespace {

// The process-wide subscriber, installed once for every test of this binary.
std::shared_ptr<obs::testing::CaptureSubscriber> capture_warnings() {
    // The static local runs the lambda on the first call only, so the install, which is expected
    // to return true, is not tried again by the second test. The discarded take() below drops
    // events left by earlier work, which the exact event counts in the tests rely on.
    static auto capture = [] {
        auto c = std::make_shared<obs::testing::CaptureSubscriber>();
        auto filter = obs::Filter::parse("quorvel::delta::kernel=warn");
        EXPECT_TRUE(filter);
        EXPECT_TRUE(obs::install_global_subscriber(c, *filter));
        return c;
    }();
    (void)capture->take();
    return capture;
}

}  // namespace

TEST(DeltaStatisticsWarning, InvalidStatisticsAreReportedAndDropped) {
    auto capture = capture_warnings();

    // The process id keeps test runs that share the temporary directory apart.
    auto dir = std::filesystem::temp_directory_path() / ("qv-delta-stats-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "_delta_log");
    // A commit holds one JSON action per line, and schemaString and stats are JSON text inside
    // JSON strings, hence the escaped quotes. The stream is a temporary that closes at the end of
    // the statement, so the commit is complete on disk before the snapshot is loaded. The two
    // Parquet files are never created: the listing needs only the log.
    std::ofstream(dir / "_delta_log" / "00000000000000000000.json")
        << R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})" "\n"
        << R"({"metaData":{"id":"t","format":{"provider":"parquet","options":{}},"schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"id\",\"type\":\"long\",\"nullable\":true,\"metadata\":{}}]}","partitionColumns":[],"configuration":{}}})" "\n"
        << R"({"add":{"path":"good.parquet","partitionValues":{},"size":1,"modificationTime":0,"dataChange":true,"stats":"{\"numRecords\":4}"}})" "\n"
        << R"({"add":{"path":"bad.parquet","partitionValues":{},"size":1,"modificationTime":0,"dataChange":true,"stats":"{\"numRecords\":-4}"}})" "\n";
    auto engine = dk::Engine::create(*dk::parse_table_location(dir.string()));
    auto snap = dk::Snapshot::load(*engine, std::nullopt);
    ASSERT_TRUE(snap) << snap.error().message;
    auto files = (*dk::ScanBuilder(*snap).build())->scan_files();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    // A count of -4 costs the file its statistics but not its place: both files are listed, in log
    // order.
    EXPECT_EQ((*files)[0].num_records, 4u);
    EXPECT_FALSE((*files)[1].num_records);

    auto events = capture->take();
    // Exactly one event also shows that the file with valid statistics caused none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    EXPECT_EQ(events[0].target, "quorvel::delta::kernel");
    EXPECT_EQ(events[0].text("path"), "bad.parquet");
    std::filesystem::remove_all(dir);
}

// A checkpoint whose statistics column cannot be decoded still loads (statistics are decoded only
// when the files are asked for): its files go without statistics, with one warning naming the file.
TEST(DeltaStatisticsWarning, UnreadableCheckpointStatisticsAreReportedAndDropped) {
    auto capture = capture_warnings();
    auto dir = std::filesystem::temp_directory_path() / ("qv-delta-cpstats-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left, so that no older log is
    // loaded.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "_delta_log");
    auto checkpoint = dir / "_delta_log" / "00000000000000000000.checkpoint.parquet";
    // A checkpoint has one struct column per kind of action. Each row below fills one of them and
    // leaves the others null.
    auto row_type = arrow::struct_({
        arrow::field("protocol", arrow::struct_({arrow::field("minReaderVersion", arrow::int32()),
                                                 arrow::field("minWriterVersion", arrow::int32())})),
        arrow::field("metaData", arrow::struct_({arrow::field("id", arrow::utf8()), arrow::field("schemaString", arrow::utf8())})),
        arrow::field("add", arrow::struct_({arrow::field("path", arrow::utf8()), arrow::field("size", arrow::int64()),
                                            arrow::field("stats", arrow::utf8())})),
    });
    std::string rows = R"([{"protocol":{"minReaderVersion":1,"minWriterVersion":2}},
        {"metaData":{"id":"t","schemaString":"{\"type\":\"struct\",\"fields\":[]}"}},
        {"add":{"path":"a.parquet","size":1,"stats":"{\"numRecords\":4}"}},
        {"add":{"path":"b.parquet","size":2,"stats":"{\"numRecords\":5}"}}])";
    auto array = arrow::json::ArrayFromJSONString(row_type, rows);
    ASSERT_TRUE(array.ok()) << array.status().ToString();
    // Turns the children of the struct array into top-level columns, the layout the checkpoint
    // needs.
    auto table = arrow::Table::FromRecordBatches({*arrow::RecordBatch::FromStructArray(*array)});
    {
        auto out = arrow::io::FileOutputStream::Open(checkpoint.string());
        ASSERT_TRUE(out.ok());
        // Without a dictionary the strings lie in the data page itself, so the header overwritten
        // below is one the reader has to pass to reach them. The row group limit of 1024 is far
        // above the four rows, so row group 0 holds the whole table.
        auto props = parquet::WriterProperties::Builder().disable_dictionary()->compression(parquet::Compression::UNCOMPRESSED)->build();
        ASSERT_TRUE(parquet::arrow::WriteTable(**table, arrow::default_memory_pool(), *out, 1024, props).ok());
        ASSERT_TRUE((*out)->Close().ok());
    }
    // Overwrite the page header of the add.stats column chunk.
    int64_t offset = -1;
    {
        auto reader = parquet::ParquetFileReader::OpenFile(checkpoint.string());
        auto group = reader->metadata()->RowGroup(0);
        // Parquet stores each leaf of a struct as a column chunk of its own, so the column is
        // found by its dotted path. If it is not there, offset stays -1 and the assertion below
        // stops the test before anything is written.
        for (int c = 0; c < group->num_columns(); ++c) {
            if (group->ColumnChunk(c)->path_in_schema()->ToDotString() == "add.stats") offset = group->ColumnChunk(c)->data_page_offset();
        }
    }
    ASSERT_GE(offset, 0);
    {
        // Opening for both in and out keeps the existing content; out alone would truncate the
        // file. Only eight bytes at the start of the page header change, so the footer and the
        // other columns, paths and sizes among them, remain readable.
        std::fstream f(checkpoint, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    }

    auto engine = dk::Engine::create(*dk::parse_table_location(dir.string()));
    auto snap = dk::Snapshot::load(*engine, std::nullopt);
    ASSERT_TRUE(snap) << snap.error().message;
    // The count is checked before files() is called, so it has to be right without any decoded
    // statistics.
    EXPECT_EQ((*snap)->num_files(), 2u);
    // Built once, whichever thread asks first.
    std::vector<const std::vector<dk::AddFile>*> seen(4);
    {
        std::vector<std::jthread> threads;
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slot of a vector that is already full size, so no lock is needed, and the
        // closing brace joins the threads before the slots are read.
        for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &(*snap)->files(); });
    }
    // Equal addresses show that every caller got the same vector and not a copy of its own.
    for (auto* files : seen) EXPECT_EQ(files, &(*snap)->files());
    const auto& files = (*snap)->files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "a.parquet");
    EXPECT_EQ(files[1].size, 2);
    // Both rows lose their statistics, since they share the damaged column chunk.
    EXPECT_FALSE(files[0].stats);
    EXPECT_FALSE(files[1].stats);

    auto events = capture->take();
    // One event for two files and four threads: the warning is given per checkpoint, not per row
    // or per caller.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    EXPECT_NE(events[0].text("message").find(checkpoint.string()), std::string::npos) << events[0].text("message");
    std::filesystem::remove_all(dir);
}
