#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "table_formats/delta/kernel/snapshot.hpp"

namespace dk = quorvel::delta::kernel;
namespace fs = std::filesystem;

namespace {

// A classic checkpoint at version 0 whose one add carries only stats_parsed.
fs::path write_checkpoint_table(const std::string& name, const std::shared_ptr<arrow::DataType>& min_type,
                                const std::string& min_json) {
    fs::path root = fs::temp_directory_path() / ("qv_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "_delta_log");
    auto row_type = arrow::struct_({
        arrow::field("protocol", arrow::struct_({arrow::field("minReaderVersion", arrow::int32()),
                                                 arrow::field("minWriterVersion", arrow::int32())})),
        arrow::field("metaData", arrow::struct_({arrow::field("id", arrow::utf8()), arrow::field("schemaString", arrow::utf8())})),
        arrow::field("add", arrow::struct_({arrow::field("path", arrow::utf8()), arrow::field("size", arrow::int64()),
                                            arrow::field("stats_parsed", arrow::struct_({
                                                arrow::field("numRecords", arrow::int64()),
                                                arrow::field("minValues", arrow::struct_({arrow::field("t", min_type)})),
                                            }))})),
    });
    std::string schema = R"({\"type\":\"struct\",\"fields\":[{\"name\":\"t\",\"type\":\"timestamp\",\"nullable\":true,\"metadata\":{}}]})";
    std::string rows = R"([{"protocol":{"minReaderVersion":1,"minWriterVersion":2}},
        {"metaData":{"id":"t","schemaString":")" + schema + R"("}},
        {"add":{"path":"a.parquet","size":1,"stats_parsed":{"numRecords":4,"minValues":{"t":)" + min_json + "}}}}]";
    auto array = arrow::json::ArrayFromJSONString(row_type, rows);
    EXPECT_TRUE(array.ok()) << array.status().ToString();
    auto batch = arrow::RecordBatch::FromStructArray(*array);
    EXPECT_TRUE(batch.ok()) << batch.status().ToString();
    auto table = arrow::Table::FromRecordBatches({*batch});
    auto out = arrow::io::FileOutputStream::Open((root / "_delta_log" / "00000000000000000000.checkpoint.parquet").string());
    EXPECT_TRUE(out.ok());
    EXPECT_TRUE(parquet::arrow::WriteTable(**table, arrow::default_memory_pool(), *out, 1024).ok());
    EXPECT_TRUE((*out)->Close().ok());
    return root;
}

std::string only_file_stats(const fs::path& root) {
    auto url = dk::Url::parse("file://" + root.string() + "/");
    auto engine = dk::Engine::create(*url);
    auto snap = dk::Snapshot::load(*engine, std::nullopt);
    EXPECT_TRUE(snap) << snap.error().message;
    if (!snap || (*snap)->files().size() != 1) return "<no single file>";
    return (*snap)->files().front().stats.value_or("<none>");
}

}  // namespace

TEST(DeltaCheckpointStats, ParsedDateAndTimestampBoundsBecomeJsonText) {
    struct Case {
        const char* name;
        std::shared_ptr<arrow::DataType> type;
        const char* value;
        const char* expected;
    } cases[] = {
        {"ts_seconds", arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"), "86401",
         R"({"numRecords":4,"minValues":{"t":"1970-01-02T00:00:01.000000Z"}})"},
        {"ts_micros", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "-1",
         R"({"numRecords":4,"minValues":{"t":"1969-12-31T23:59:59.999999Z"}})"},
        // Milliseconds no microsecond count can hold: the bound is left out, not wrapped.
        {"ts_millis_huge_pos", arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), "9000000000000000000",
         R"({"numRecords":4,"minValues":{}})"},
        {"ts_millis_huge_neg", arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), "-9000000000000000000",
         R"({"numRecords":4,"minValues":{}})"},
        // Nor are times and dates outside the years a calendar date holds.
        {"ts_micros_min", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "-9223372036854775807",
         R"({"numRecords":4,"minValues":{}})"},
        {"date_far", arrow::date32(), "-2147483648", R"({"numRecords":4,"minValues":{}})"},
        {"date_first", arrow::date32(), "-719162", R"({"numRecords":4,"minValues":{"t":"0001-01-01"}})"},
    };
    for (const auto& c : cases) {
        fs::path root = write_checkpoint_table(c.name, c.type, c.value);
        EXPECT_EQ(only_file_stats(root), c.expected) << c.name;
        fs::remove_all(root);
    }
}
