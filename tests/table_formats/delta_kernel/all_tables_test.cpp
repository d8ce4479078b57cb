// Loads every real table through the library (also under the sanitizers): snapshot, scan and
// deletion vectors either succeed or fail with an error that says what and where.
#include <gtest/gtest.h>

#include <filesystem>

#include "table_formats/delta/kernel/deletion_vector.hpp"
#include "table_formats/delta/kernel/scan.hpp"

namespace dk = quorvel::delta::kernel;
namespace fs = std::filesystem;

TEST(DeltaAllTables, LoadScanAndReadDeletionVectors) {
    fs::path root = fs::path(QV_SHARED_DIR) / "delta-tables";
    ASSERT_TRUE(fs::exists(root));
    int loaded = 0, refused = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.path().filename() != "_delta_log") continue;
        std::string table = entry.path().parent_path().string();
        auto location = dk::parse_table_location(table);
        ASSERT_TRUE(location) << table;
        auto engine = dk::Engine::create(*location);
        ASSERT_TRUE(engine) << table;
        auto snap = dk::Snapshot::load(*engine, std::nullopt);
        if (!snap) {
            ++refused;
            EXPECT_FALSE(snap.error().message.empty()) << table;
            continue;
        }
        auto schema = (*snap)->arrow_schema();
        ASSERT_TRUE(schema) << table << ": " << schema.error().message;
        auto scan = dk::ScanBuilder(*snap).build();
        ASSERT_TRUE(scan) << table << ": " << scan.error().message;
        auto files = (*scan)->scan_files();
        ASSERT_TRUE(files) << table << ": " << files.error().message;
        EXPECT_EQ(files->size(), (*snap)->files().size()) << table;
        for (const auto& f : *files) {
            if (!f.deletion_vector) continue;
            auto rows = dk::read_deletion_vector(**engine, *f.deletion_vector);
            if (rows) {
                EXPECT_EQ(static_cast<int64_t>(rows->size()), f.deletion_vector->cardinality) << table;
            } else {
                EXPECT_EQ(rows.error().kind, dk::ErrorKind::NotFound) << table << ": " << rows.error().message;
            }
        }
        ++loaded;
    }
    EXPECT_GT(loaded, 100);
    EXPECT_LT(refused, 15);
}
