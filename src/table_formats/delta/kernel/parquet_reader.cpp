#include "table_formats/delta/kernel/parquet_reader.hpp"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/schema.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "table_formats/delta/kernel/field_matching.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace quorvel::delta::kernel {
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file(const Engine& engine, std::string_view path,
                                                                         const std::shared_ptr<arrow::Schema>& physical_schema) {
    auto key = engine.resolve(path);
    if (!key) return std::unexpected(key.error());
    // Failing to open the file or its footer is a read-setup failure, told apart from a failed read.
    auto file = engine.store->open(*key);
    if (!file) return fail(ErrorKind::ReadSetup, file.error().message);
    std::string where = "data file " + *key;
    std::unique_ptr<parquet::arrow::FileReader> reader;
    try {
        parquet::arrow::FileReaderBuilder builder;
        auto opened = builder.Open(*file);
        if (!opened.ok()) return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + opened.ToString());
        parquet::ArrowReaderProperties properties;
        // INT96 as nanoseconds overflows outside 1677..2262; Delta timestamps are microseconds.
        properties.set_coerce_int96_timestamp_unit(arrow::TimeUnit::MICRO);
        auto built = builder.properties(properties)->Build();
        if (!built.ok()) return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + built.status().ToString());
        reader = std::move(*built);
    } catch (const std::exception& e) {
        return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + e.what());
    }
    try {
        const parquet::SchemaDescriptor* descr = reader->parquet_reader()->metadata()->schema();
        const parquet::schema::GroupNode* root = descr->group_node();

        // Which root column serves each schema field, and how its array becomes the field's: matched
        // by field id, else by name, at every depth (struct fields inside lists and maps included).
        std::vector<const parquet::schema::Node*> roots;
        for (int r = 0; r < root->field_count(); ++r) roots.push_back(root->field(r).get());
        std::shared_ptr<arrow::Schema> file_schema;
        if (auto st = reader->GetSchema(&file_schema); !st.ok()) return fail(ErrorKind::ReadSetup, "cannot open " + where + ": " + st.ToString());
        std::vector<std::optional<FieldMatch>> matches;
        for (int i = 0; i < physical_schema->num_fields(); ++i) {
            const auto& want = *physical_schema->field(i);
            auto m = match_parquet_field_by_id(want, roots, *file_schema);
            if (!m) return fail(ErrorKind::Expression, where + ": " + m.error());
            if (!*m && !want.nullable()) {
                return fail(ErrorKind::InvalidLog, "non-nullable column '" + want.name() + "' is missing from " + where);
            }
            matches.push_back(std::move(*m));
        }
        // Leaves of the chosen roots, in file order; a matched root's column position in the read batch.
        std::vector<int> leaves;
        std::vector<int> column_of_root(root->field_count(), -1);
        int next_column = 0;
        for (int c = 0; c < descr->num_columns(); ++c) {
            const int r = root->FieldIndex(*descr->GetColumnRoot(c));
            const bool wanted = std::any_of(matches.begin(), matches.end(),
                                            [&](const auto& m) { return m && static_cast<int>(m->index) == r; });
            if (!wanted) continue;
            leaves.push_back(c);
            if (column_of_root[r] < 0) column_of_root[r] = next_column++;
        }
        for (auto& m : matches) {
            if (m) m->index = static_cast<size_t>(column_of_root[m->index]);
        }
        std::vector<int> row_groups(reader->num_row_groups());
        std::iota(row_groups.begin(), row_groups.end(), 0);
        std::vector<std::shared_ptr<arrow::RecordBatch>> out;
        auto batches = reader->GetRecordBatchReader(row_groups, leaves);
        if (!batches.ok()) return fail(ErrorKind::Io, "cannot read " + where + ": " + batches.status().ToString());
        while (true) {
            std::shared_ptr<arrow::RecordBatch> batch;
            auto st = (*batches)->ReadNext(&batch);
            if (!st.ok()) return fail(ErrorKind::Io, "cannot read " + where + ": " + st.ToString());
            if (!batch) break;
            auto columns = reshape_columns(batch->columns(), batch->num_rows(), physical_schema->fields(), matches);
            if (!columns) return fail(ErrorKind::Expression, where + ": " + columns.error());
            out.push_back(arrow::RecordBatch::Make(physical_schema, batch->num_rows(), std::move(*columns)));
        }
        return out;
    } catch (const std::exception& e) {
        return fail(ErrorKind::Io, "cannot read " + where + ": " + e.what());
    }
}

}  // namespace quorvel::delta::kernel
