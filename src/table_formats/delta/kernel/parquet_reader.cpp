/*
 * Streams one data file as record batches shaped like a requested Arrow schema.
 * DataFileReader::open does the planning once: it opens the file and footer, matches each
 * requested field to a root column, and keeps the leaf columns to read. next() then walks the row
 * groups with that plan, and passes each raw batch with the stored matches to reshape_columns. The
 * position in the file lives in group_ and next_group_, so a reader makes a single forward pass.
 * read_data_file wraps both steps and collects the batches.
 */
#include "table_formats/delta/kernel/parquet_reader.hpp"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "support/data_memory/data_memory_pool.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace quorvel::delta::kernel {
namespace {

// Applies per column being read, so 40 leaf columns hold about 5 MiB of buffers (40 x 128 KiB).
constexpr std::int64_t kLocalReadBufferBytes = 128 * 1024;

}  // namespace

// Defined here because the header only forward-declares FileReader, and unique_ptr needs the
// complete type to delete it.
DataFileReader::~DataFileReader() = default;

// The error kind tells the stage: path resolution errors pass through unchanged, file, footer and
// Parquet setup errors are ReadSetup, a failed match is Expression, and a missing non-nullable
// column is InvalidLog. physical_schema must not be null, since it is dereferenced without a
// check.
Result<std::unique_ptr<DataFileReader>> DataFileReader::open(const Engine& engine, std::string_view path,
                                                             std::shared_ptr<arrow::Schema> physical_schema,
                                                             std::int64_t batch_rows) {
    auto key = engine.resolve(path);
    if (!key) return std::unexpected(key.error());
    // Failing to open the file or its footer is a read-setup failure, told apart from a failed read.
    auto file = engine.store->open(*key);
    if (!file) return fail(ErrorKind::ReadSetup, file.error().message);
    // The constructor is private, so make_unique could not call it.
    std::unique_ptr<DataFileReader> out(new DataFileReader());
    out->where_ = "data file " + *key;
    out->physical_schema_ = std::move(physical_schema);
    const std::string& where = out->where_;
    const auto& schema = *out->physical_schema_;
    try {
        // Remote stores: a row group's column chunks are fetched in one go when its reader starts (see
        // next()). Local files: pages are read as they are decoded, through a small buffer per column.
        const bool local = engine.table_root.scheme == "file";
        parquet::ReaderProperties file_properties(support::data_memory_pool());
        if (local) {
            file_properties.enable_buffered_stream();
            file_properties.set_buffer_size(kLocalReadBufferBytes);
        }
        parquet::arrow::FileReaderBuilder builder;
        auto opened = builder.memory_pool(support::data_memory_pool())->Open(*file, file_properties);
        if (!opened.ok()) return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + opened.ToString());
        parquet::ArrowReaderProperties properties;
        // INT96 as nanoseconds overflows outside 1677..2262; Delta timestamps are microseconds.
        properties.set_coerce_int96_timestamp_unit(arrow::TimeUnit::MICRO);
        properties.set_pre_buffer(!local);
        // Zero or a negative count leaves the Parquet reader's own batch size in place.
        if (batch_rows > 0) properties.set_batch_size(batch_rows);
        auto built = builder.properties(properties)->Build();
        if (!built.ok()) return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + built.status().ToString());
        out->reader_ = std::move(*built);
    } catch (const std::exception& e) {
        return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + e.what());
    }
    try {
        const parquet::SchemaDescriptor* descr = out->reader_->parquet_reader()->metadata()->schema();
        const parquet::schema::GroupNode* root = descr->group_node();

        // Which root column serves each schema field, and how its array becomes the field's: matched
        // by field id, else by name, at every depth (struct fields inside lists and maps included).
        std::vector<const parquet::schema::Node*> roots;
        // Kept in file order, so a match's index is at first the root's position in the file.
        for (int r = 0; r < root->field_count(); ++r) roots.push_back(root->field(r).get());
        std::shared_ptr<arrow::Schema> file_schema;
        if (auto st = out->reader_->GetSchema(&file_schema); !st.ok()) return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + st.ToString());
        for (int i = 0; i < schema.num_fields(); ++i) {
            const auto& want = *schema.field(i);
            auto m = match_parquet_field_by_id(want, roots, *file_schema);
            if (!m) return fail(ErrorKind::Expression, where + ": " + m.error());
            // Two levels of result: the outer one failing means the match itself went wrong, while
            // an empty inner one means the file lacks the field. The empty match is still stored,
            // which keeps matches_ parallel to the schema's fields.
            if (!*m && !want.nullable()) {
                return fail(ErrorKind::InvalidLog, "non-nullable column '" + want.name() + "' is missing from " + where);
            }
            out->matches_.push_back(std::move(*m));
        }
        // Leaves of the chosen roots, in file order; a matched root's column position in the read batch.
        std::vector<int> column_of_root(static_cast<std::size_t>(root->field_count()), -1);
        int next_column = 0;
        for (int c = 0; c < descr->num_columns(); ++c) {
            const int r = root->FieldIndex(*descr->GetColumnRoot(c));
            const bool wanted = std::any_of(out->matches_.begin(), out->matches_.end(),
                                            [&](const auto& m) { return m && static_cast<int>(m->index) == r; });
            if (!wanted) continue;
            out->leaves_.push_back(c);
            // Only a root's first leaf takes a new position; the other leaves of a nested root
            // share it.
            if (column_of_root[static_cast<std::size_t>(r)] < 0) column_of_root[static_cast<std::size_t>(r)] = next_column++;
        }
        // From here on index means a column of the batch, no longer a root of the file. This must
        // come after the leaf loop, which still compares index with root numbers.
        for (auto& m : out->matches_) {
            if (m) m->index = static_cast<std::size_t>(column_of_root[m->index]);
        }
        out->row_groups_ = out->reader_->num_row_groups();
    } catch (const std::exception& e) {
        return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + e.what());
    }
    return out;
}

// Batches never span row groups, so the last one of a group can be shorter than the batch size.
// Once the end is reached, further calls return null again.
Result<std::shared_ptr<arrow::RecordBatch>> DataFileReader::next() {
    try {
        while (true) {
            if (!group_) {
                if (next_group_ >= row_groups_) return nullptr;
                // The counter moves on before the result is checked, so a group that fails to open
                // is not tried again.
                auto group = reader_->GetRecordBatchReader({next_group_++}, leaves_);
                if (!group.ok()) return fail(ErrorKind::Io, "cannot read " + where_ + ": " + group.status().ToString());
                group_ = std::move(*group);
            }
            std::shared_ptr<arrow::RecordBatch> batch;
            auto st = group_->ReadNext(&batch);
            if (!st.ok()) return fail(ErrorKind::Io, "cannot read " + where_ + ": " + st.ToString());
            if (batch) {
                // The row count is passed along because fields without a match have no array to
                // take their length from.
                auto columns = reshape_columns(batch->columns(), batch->num_rows(), physical_schema_->fields(), matches_);
                if (!columns) return fail(ErrorKind::Expression, where_ + ": " + columns.error());
                return arrow::RecordBatch::Make(physical_schema_, batch->num_rows(), std::move(*columns));
            }
            // A null batch ends only this row group. Dropping its reader makes the next pass open
            // the following group, so a group without batches is skipped and not taken for the end
            // of the file.
            group_.reset();
        }
    } catch (const std::exception& e) {
        return fail(ErrorKind::Io, "cannot read " + where_ + ": " + e.what());
    }
}

// Holds the whole file's batches in memory at once. An error part way through discards those
// already read.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file(const Engine& engine, std::string_view path,
                                                                         const std::shared_ptr<arrow::Schema>& physical_schema) {
    auto reader = DataFileReader::open(engine, path, physical_schema);
    if (!reader) return std::unexpected(reader.error());
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    while (true) {
        auto batch = (*reader)->next();
        if (!batch) return std::unexpected(batch.error());
        if (!*batch) return out;
        out.push_back(std::move(*batch));
    }
}

}  // namespace quorvel::delta::kernel
