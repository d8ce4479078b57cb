#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "observability/capture.hpp"
#include "table_formats/delta/kernel/scan.hpp"

namespace dk = quorvel::delta::kernel;
namespace obs = quorvel::observability;

TEST(DeltaStatisticsWarning, InvalidStatisticsAreReportedAndDropped) {
    auto capture = std::make_shared<obs::testing::CaptureSubscriber>();
    auto filter = obs::Filter::parse("quorvel::delta::kernel=warn");
    ASSERT_TRUE(filter);
    ASSERT_TRUE(obs::install_global_subscriber(capture, *filter));

    auto dir = std::filesystem::temp_directory_path() / ("qv-delta-stats-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "_delta_log");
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
    EXPECT_EQ((*files)[0].num_records, 4u);
    EXPECT_FALSE((*files)[1].num_records);

    auto events = capture->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    EXPECT_EQ(events[0].target, "quorvel::delta::kernel");
    EXPECT_EQ(events[0].text("path"), "bad.parquet");
    std::filesystem::remove_all(dir);
}
