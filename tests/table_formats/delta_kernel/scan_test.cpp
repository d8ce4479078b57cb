/*
 * Runs Delta scans end to end: a table is loaded into a snapshot, a builder turns the snapshot and
 * a predicate into a scan, and the scan lists the files left after pruning. Later tests read those
 * files in the physical schema and apply each file's transform to reach the logical schema.
 * Expected results come from a second source, such as the raw log texts or a direct Parquet read,
 * so that the scan is not checked against itself. Some tables are shared fixtures on disk, others
 * are written to a temporary directory as a log without data files.
 */
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "table_formats/delta/kernel/scan.hpp"
#include "table_formats/delta/kernel/parquet_reader.hpp"
#include "table_formats/delta/kernel/protocol.hpp"
#include "table_formats/delta/kernel/stats.hpp"

namespace dk = quorvel::delta::kernel;

namespace {

std::shared_ptr<const dk::Snapshot> load(const std::string& table, std::optional<uint64_t> version = std::nullopt) {
    auto root = dk::parse_table_location(std::string(QV_SHARED_DIR) + "/delta-tables/" + table);
    EXPECT_TRUE(root) << root.error().message;
    auto engine = dk::Engine::create(*root);
    auto snap = dk::Snapshot::load(*engine, version);
    EXPECT_TRUE(snap) << snap.error().message;
    return *snap;
}

// A set makes the comparisons independent of the order in which a scan returns its files.
std::set<std::string> paths(const std::vector<dk::ScanFile>& files) {
    std::set<std::string> out;
    for (const auto& f : files) out.insert(f.path);
    return out;
}

}  // namespace

TEST(DeltaScan, PartitionPredicatePrunesByRecordedValues) {
    auto snap = load("delta-rs/delta-0.8.0-partitioned");
    // Expected from the recorded partition texts, not from the scan's typed values.
    std::set<std::string> expected;
    for (const auto& f : snap->files()) {
        if (f.partition_values.at("year") == "2021") expected.insert(f.path);
    }
    ASSERT_FALSE(expected.empty());
    // Together with the check above, this requires a real split: if no file or every file matched,
    // a scan that dropped or kept everything could pass.
    ASSERT_LT(expected.size(), snap->files().size());
    auto scan = dk::ScanBuilder(snap)
                    .with_predicate(dk::equal(dk::column("year"), dk::literal(std::make_shared<arrow::StringScalar>("2021"))))
                    .build();
    ASSERT_TRUE(scan) << scan.error().message;
    auto files = (*scan)->scan_files();
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(paths(*files), expected);
    for (const auto& f : *files) {
        ASSERT_TRUE(f.transform);
        EXPECT_EQ(f.partition_values.at("year"), "2021");
    }
    // Partition columns are produced by the transform, not read from the files.
    EXPECT_EQ((*scan)->physical_schema()->GetFieldIndex("year"), -1);
    EXPECT_NE((*scan)->logical_schema()->GetFieldIndex("year"), -1);
    // The predicate touches only the partition column, so choosing files settles it and nothing
    // remains to test against rows in the files.
    EXPECT_EQ((*scan)->physical_predicate(), nullptr);
}

TEST(DeltaScan, StatisticsSkipOnlyInTheStatisticsAwareForm) {
    auto snap = load("delta-rs/COVID-19_NYT");
    // Bounds from the files' own statistics text: keep files whose max "cases" exceeds the
    // smallest max.
    int64_t threshold = INT64_MAX;
    for (const auto& f : snap->files()) {
        ASSERT_TRUE(f.stats);
        // The smallest maximum guarantees a file to skip. With maxima 10, 20 and 30 the threshold
        // is 10, so "cases > 10" rules out the first file and keeps the other two.
        threshold = std::min(threshold, nlohmann::json::parse(*f.stats)["maxValues"]["cases"].get<int64_t>());
    }
    std::set<std::string> expected;
    for (const auto& f : snap->files()) {
        if (nlohmann::json::parse(*f.stats)["maxValues"]["cases"].get<int64_t>() > threshold) expected.insert(f.path);
    }
    auto pred = dk::greater_than(dk::column("cases"), dk::literal(std::make_shared<arrow::Int64Scalar>(threshold)));
    auto plain = dk::ScanBuilder(snap).with_predicate(pred).build();
    ASSERT_TRUE(plain);
    // Without with_statistics the same predicate skips nothing here, although the bounds would
    // prove some files useless.
    EXPECT_EQ((*plain)->scan_files()->size(), snap->files().size());
    auto aware = dk::ScanBuilder(snap).with_predicate(pred).with_statistics(true).build();
    ASSERT_TRUE(aware);
    auto files = (*aware)->scan_files();
    ASSERT_TRUE(files);
    EXPECT_EQ(paths(*files), expected);
    EXPECT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), snap->files().size());
    // "cases" is stored in the files, and file bounds cannot settle single rows, so the scan still
    // carries a predicate for the reader.
    ASSERT_TRUE((*aware)->physical_predicate());
}

TEST(DeltaScan, ColumnMappingUsesPhysicalNamesAndFieldIds) {
    auto snap = load("delta-rs/table_with_column_mapping");
    ASSERT_NE(snap->column_mapping_mode(), dk::ColumnMappingMode::None);
    auto scan = dk::ScanBuilder(snap).build();
    ASSERT_TRUE(scan);
    const auto& logical = (*scan)->logical_schema();
    const auto& physical = (*scan)->physical_schema();
    // Partition columns appear only on the logical side, which accounts for the whole difference
    // in width.
    ASSERT_EQ(logical->num_fields(), physical->num_fields() + static_cast<int>(snap->partition_columns().size()));
    // p walks the physical schema and moves on only for columns stored in the files. For logical
    // columns a, part, b with part as partition column, a pairs with physical 0 and b with
    // physical 1.
    int p = 0;
    for (int i = 0; i < logical->num_fields(); ++i) {
        const dk::StructField* f = snap->schema()->field(logical->field(i)->name());
        ASSERT_NE(f, nullptr);
        // Checked before the partition test below, because partition columns carry their field id
        // in the logical schema too.
        EXPECT_EQ(logical->field(i)->metadata()->Get(dk::kParquetFieldIdKey).ValueOrDie(), std::to_string(*f->column_mapping_id()));
        if (std::ranges::count(snap->partition_columns(), f->name)) continue;
        EXPECT_EQ(physical->field(p)->name(), *f->column_mapping_physical_name());
        EXPECT_EQ(physical->field(p)->metadata()->Get(dk::kParquetFieldIdKey).ValueOrDie(), std::to_string(*f->column_mapping_id()));
        ++p;
    }
    auto files = (*scan)->scan_files();
    ASSERT_TRUE(files);
    for (const auto& f : *files) EXPECT_TRUE(f.transform);
}

TEST(DeltaScan, UnknownColumnsAreErrors) {
    auto snap = load("delta-rs/simple_table");
    // An unknown name is caught by build(), before files are listed, both in the projection and in
    // a predicate.
    EXPECT_FALSE(dk::ScanBuilder(snap).with_columns({"nope"}).build());
    EXPECT_FALSE(dk::ScanBuilder(snap).with_predicate(dk::is_null(dk::column("nope"))).build());
    // A predicate that is false for every row is still valid: the scan builds and lists no files,
    // rather than failing.
    auto always_false = dk::ScanBuilder(snap).with_predicate(dk::boolean_literal(false)).build();
    ASSERT_TRUE(always_false);
    EXPECT_TRUE((*always_false)->scan_files()->empty());
}

TEST(DeltaScan, EscapedPathsResolveToTheDataFiles) {
    auto snap = load("delta-rs/delta-0.8.0-special-partition");
    ASSERT_FALSE(snap->files().empty());
    for (const auto& f : snap->files()) {
        // Paths in the log are percent-encoded and must be decoded exactly once. Left as it is,
        // "A%252FA" names no directory; decoded twice, it becomes "A/A", which is two nested
        // directories.
        auto key = snap->engine()->resolve(f.path);
        ASSERT_TRUE(key) << key.error().message;
        // "x=A%252FA/..." is the directory "x=A%2FA" on disk.
        EXPECT_EQ(key->find("%25"), std::string::npos) << *key;
        auto exists = snap->engine()->store->exists(*key);
        ASSERT_TRUE(exists);
        EXPECT_TRUE(*exists) << *key;
    }
    auto values = snap->partition_values(snap->files().front());
    ASSERT_TRUE(values);
    // The recorded value is the plain "A/A"; the escaping belongs to the directory name alone.
    EXPECT_EQ((*values)[0].second->ToString(), "A/A");
}

TEST(DeltaScan, TruncatedTimestampStatisticsDoNotDropMatchingFiles) {
    // The file holding ids 3 and 4 records max ts_col 00:00:04.000 while its row 4 holds
    // 00:00:04.000500 (statistics are truncated to milliseconds).
    auto snap = load("kernel/timestamp-truncation-stats");
    auto utc = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    // Literals count microseconds since the epoch, so 4000500 is 00:00:04.000500 and 4000000 is
    // 00:00:04 exactly.
    auto ts = [&](int64_t us) { return dk::literal(std::make_shared<arrow::TimestampScalar>(us, utc)); };
    // Taken as exact, a maximum of 4.000 s would refute both predicates: it is below 4.000500 and
    // not above 4.000000. Row 4 satisfies both, so skipping its file would lose a row.
    for (auto pred : {dk::equal(dk::column("ts_col"), ts(4000500)), dk::greater_than(dk::column("ts_col"), ts(4000000))}) {
        auto scan = dk::ScanBuilder(snap).with_predicate(pred).with_statistics(true).build();
        ASSERT_TRUE(scan);
        auto files = (*scan)->scan_files();
        ASSERT_TRUE(files);
        std::set<int64_t> min_ids;
        // Files are told apart by their smallest id, so 3 stands for the file with ids 3 and 4.
        for (const auto& f : *files) min_ids.insert(nlohmann::json::parse(*f.stats)["minValues"]["id"].get<int64_t>());
        EXPECT_TRUE(min_ids.contains(3)) << pred->to_string();
        // The file that starts at id 1 must still go, which shows that the allowance for
        // truncation has not switched skipping off.
        EXPECT_FALSE(min_ids.contains(1)) << pred->to_string();
    }
}

TEST(DeltaScan, ParsedCheckpointStatisticsSkipFiles) {
    // The checkpoint stores statistics only as stats_parsed: five files, each with min = max =
    // its id (1..5).
    auto snap = load("kernel/v1-single-part-struct-stats-only");
    auto pred = dk::equal(dk::column("id"), dk::literal(std::make_shared<arrow::Int64Scalar>(3)));
    auto scan = dk::ScanBuilder(snap).with_predicate(pred).with_statistics(true).build();
    ASSERT_TRUE(scan);
    auto files = (*scan)->scan_files();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    // Although the checkpoint holds structs, the scan file offers its statistics as text that the
    // ordinary parser accepts. Columns are then looked up by a list of names.
    auto stats = dk::parse_file_statistics(*files->front().stats);
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(*stats->min({"id"}), 3);
    EXPECT_EQ(*stats->max({"value"}), "value_3");
    EXPECT_EQ(stats->nulls({"value"}), 0);
}

namespace {

// Reads the file with Arrow's own Parquet reader, bypassing the kernel, to serve as the reference.
// ValueOrDie aborts the test program if a step fails.
std::shared_ptr<arrow::Table> read_directly(const std::string& file) {
    auto in = arrow::io::ReadableFile::Open(file).ValueOrDie();
    auto reader = parquet::arrow::OpenFile(in, arrow::default_memory_pool()).ValueOrDie();
    return reader->ReadTable().ValueOrDie();
}

}  // namespace

TEST(DeltaScan, DataFilesReadInThePhysicalShapeThenTransform) {
    // Between them the tables cover renamed columns, partition columns that are absent from the
    // files, and files whose stored type may be narrower than the table's.
    for (const char* table : {"delta-rs/table_with_column_mapping", "delta-rs/delta-0.8.0-partitioned", "kernel/type-widening"}) {
        auto snap = load(table);
        auto scan = dk::ScanBuilder(snap).build();
        ASSERT_TRUE(scan) << table;
        auto files = (*scan)->scan_files();
        ASSERT_TRUE(files && !files->empty()) << table;
        for (const auto& f : *files) {
            auto key = snap->engine()->resolve(f.path);
            ASSERT_TRUE(key);
            auto batches = dk::read_data_file(*snap->engine(), f.path, (*scan)->physical_schema());
            ASSERT_TRUE(batches) << table << ": " << batches.error().message;
            // The same columns read straight from the file by their physical names.
            auto direct = read_directly(*key);
            // Counts the rows of earlier batches and so gives the offset of the current batch in
            // the directly read table.
            int64_t rows = 0;
            for (const auto& b : *batches) {
                ASSERT_TRUE(b->schema()->Equals(*(*scan)->physical_schema()));
                auto logical = dk::apply_transform(f.transform, b, (*scan)->logical_schema());
                ASSERT_TRUE(logical) << table << ": " << logical.error().message;
                EXPECT_EQ((*logical)->num_rows(), b->num_rows());
                // Passing false leaves metadata out of the comparison, so names, types and
                // nullability decide.
                EXPECT_TRUE((*logical)->schema()->Equals(*(*scan)->logical_schema(), false));
                for (int c = 0; c < b->num_columns(); ++c) {
                    auto expected = direct->GetColumnByName(b->schema()->field(c)->name());
                    ASSERT_TRUE(expected) << table << " " << b->schema()->field(c)->name();
                    auto slice = expected->Slice(rows, b->num_rows());
                    // The slice may span several chunks, so it is joined into one array first. The
                    // conversion then brings the file's stored type to the type of the batch,
                    // since Equals fails on arrays of different types.
                    auto as_type = dk::convert_array(arrow::Concatenate(slice->chunks()).ValueOrDie(), b->column(c)->type());
                    ASSERT_TRUE(as_type);
                    EXPECT_TRUE((*as_type)->Equals(*b->column(c))) << table << " column " << b->schema()->field(c)->name();
                }
                // Must follow the column comparisons, which still need the offset of this batch's
                // first row.
                rows += b->num_rows();
            }
            // Per-batch checks cannot notice rows missing at the end; the total can.
            EXPECT_EQ(rows, direct->num_rows()) << table;
        }
    }
}

TEST(DeltaScan, MissingNonNullableColumnIsAnError) {
    auto snap = load("delta-rs/simple_table");
    // The last argument makes "absent" non-nullable. No value can stand in for it, so reading has
    // to fail.
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("absent", arrow::int32(), false)});
    auto batches = dk::read_data_file(*snap->engine(), snap->files().front().path, schema);
    ASSERT_FALSE(batches);
    EXPECT_NE(batches.error().message.find("non-nullable column 'absent' is missing"), std::string::npos);
    // Same columns, but "absent" is nullable now, so the reader fills it with nulls and keeps the
    // file's row count.
    auto nullable = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("absent", arrow::int32())});
    auto ok = dk::read_data_file(*snap->engine(), snap->files().front().path, nullable);
    ASSERT_TRUE(ok) << ok.error().message;
    for (const auto& b : *ok) EXPECT_EQ(b->column(1)->null_count(), b->num_rows());
}

TEST(DeltaScan, ProtocolCheckCanBeLeftToTheCaller) {
    auto root = dk::parse_table_location(std::string(QV_SHARED_DIR) + "/delta-tables/spark/variant-stats-no-checkpoint");
    auto engine = dk::Engine::create(*root);
    // By default loading checks the protocol and refuses a table that needs an unsupported reader
    // feature, naming that feature.
    auto refused = dk::Snapshot::load(*engine, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, dk::ErrorKind::Unsupported);
    EXPECT_NE(refused.error().message.find("unsupported Delta reader feature 'variantType'"), std::string::npos);

    auto loaded = dk::Snapshot::load(*engine, std::nullopt, dk::LoadOptions{.require_read_support = false});
    ASSERT_TRUE(loaded) << loaded.error().message;
    const auto& features = (*loaded)->protocol().reader_features;
    ASSERT_TRUE(features);
    EXPECT_NE(std::ranges::find(*features, "variantType"), features->end());
    // The option only moves the check: a caller who turns it off can run it later on the loaded
    // protocol and gets the same refusal.
    EXPECT_FALSE(dk::check_read_supported((*loaded)->protocol()));
    // The variant column has no Arrow form here.
    EXPECT_FALSE((*loaded)->arrow_schema());
}

namespace {

// A one-column table of files that exist only in the log, each with its statistics text.
std::shared_ptr<const dk::Snapshot> stats_table(const std::string& name, const std::string& type,
                                                const std::vector<std::pair<std::string, std::string>>& files) {
    namespace fs = std::filesystem;
    // The name and process id keep tables of different tests and of parallel runs apart.
    fs::path root = fs::temp_directory_path() / ("qv_" + name + "_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, so that no old log entry
    // joins the new table.
    fs::remove_all(root);
    fs::create_directories(root / "_delta_log");
    // The log stores the schema as a string, so this object is dumped to text first and then
    // escaped again inside the metaData action.
    nlohmann::json schema = {{"type", "struct"},
                             {"fields", {{{"name", "c"}, {"type", type}, {"nullable", true}, {"metadata", nlohmann::json::object()}}}}};
    std::ofstream log(root / "_delta_log" / "00000000000000000000.json");
    log << nlohmann::json{{"protocol", {{"minReaderVersion", 1}, {"minWriterVersion", 2}}}}.dump() << "\n";
    log << nlohmann::json{{"metaData", {{"id", "t"}, {"format", {{"provider", "parquet"}, {"options", nlohmann::json::object()}}},
                                        {"schemaString", schema.dump()}, {"partitionColumns", nlohmann::json::array()},
                                        {"configuration", nlohmann::json::object()}}}}.dump() << "\n";
    // One add action per line. stats is passed as text, not as an object, so the log holds the
    // given statistics unchanged once unescaped.
    for (const auto& [path, stats] : files) {
        log << nlohmann::json{{"add", {{"path", path}, {"partitionValues", nlohmann::json::object()}, {"size", 1},
                                       {"modificationTime", 0}, {"dataChange", true}, {"stats", stats}}}}.dump() << "\n";
    }
    // Closing flushes the buffered lines; loading before this could see a partial commit.
    log.close();
    auto location = dk::parse_table_location(root.string());
    EXPECT_TRUE(location) << location.error().message;
    auto engine = dk::Engine::create(*location);
    auto snap = dk::Snapshot::load(*engine, std::nullopt);
    EXPECT_TRUE(snap) << snap.error().message;
    fs::remove_all(root);  // the snapshot holds what the scan needs
    return *snap;
}

// Returns the paths that survive skipping by statistics. If listing fails, the failure is recorded
// and the set is empty.
std::set<std::string> kept(const std::shared_ptr<const dk::Snapshot>& snap, const dk::ExprPtr& pred) {
    auto scan = dk::ScanBuilder(snap).with_predicate(pred).with_statistics(true).build();
    EXPECT_TRUE(scan) << scan.error().message;
    auto files = (*scan)->scan_files();
    EXPECT_TRUE(files) << files.error().message;
    return files ? paths(*files) : std::set<std::string>{};
}

}  // namespace

TEST(DeltaScan, IntegerBoundsNoLongHoldsNeverSkip) {
    // 2^64 - 1 is no long: read as a bound it would wrap to -1 and prove "c > 5" false.
    auto snap = stats_table("long_bounds", "long",
                            {{"a.parquet", R"({"numRecords":1,"minValues":{"c":18446744073709551615},"maxValues":{"c":18446744073709551615}})"},
                             {"b.parquet", R"({"numRecords":1,"minValues":{"c":1},"maxValues":{"c":3}})"}});
    auto pred = dk::greater_than(dk::column("c"), dk::literal(std::make_shared<arrow::Int64Scalar>(5)));
    // b.parquet has a maximum of 3, so it cannot hold a value above 5 and is skipped. a.parquet
    // has no usable bound and stays, which also shows that one bad bound does not disable skipping
    // for other files.
    EXPECT_EQ(kept(snap, pred), (std::set<std::string>{"a.parquet"}));
}

TEST(DeltaScan, StringMaximaAreCutOffPrefixesNotUpperBounds) {
    // Writers cut string statistics to a prefix: a file whose recorded maximum is "abc" may hold
    // "abcd", so only the minimum (a prefix is never above its string) can skip.
    auto snap = stats_table("string_bounds", "string",
                            {{"a.parquet", R"({"numRecords":2,"minValues":{"c":"abc"},"maxValues":{"c":"abc"}})"},
                             {"b.parquet", R"({"numRecords":2,"minValues":{"c":"x"},"maxValues":{"c":"xyz"}})"}});
    auto str = [](const char* v) { return dk::literal(std::make_shared<arrow::StringScalar>(v)); };
    // "abcd" sorts after the recorded maximum "abc", yet the file has to stay.
    EXPECT_TRUE(kept(snap, dk::equal(dk::column("c"), str("abcd"))).contains("a.parquet"));
    // The same holds for a strict comparison with the recorded maximum itself: a longer string
    // behind the prefix would be greater than "abc".
    EXPECT_EQ(kept(snap, dk::greater_than(dk::column("c"), str("abc"))), (std::set<std::string>{"a.parquet", "b.parquet"}));
    // Here the minimum does the skipping: "x" is not below "b", so b.parquet goes, while "abc" is
    // below it and a.parquet stays.
    EXPECT_EQ(kept(snap, dk::less_than(dk::column("c"), str("b"))), (std::set<std::string>{"a.parquet"}));
}
