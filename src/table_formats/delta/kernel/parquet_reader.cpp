#include "table_formats/delta/kernel/parquet_reader.hpp"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/schema.h>

#include <charconv>
#include <numeric>

#include "table_formats/delta/kernel/expression.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace quorvel::delta::kernel {
namespace {

std::optional<int> field_id(const arrow::Field& f) {
    if (!f.metadata()) return std::nullopt;
    auto v = f.metadata()->Get(kParquetFieldIdKey);
    if (!v.ok()) return std::nullopt;
    int id = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), id);
    if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
    return id;
}

}  // namespace

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file(const Engine& engine, std::string_view path,
                                                                         const std::shared_ptr<arrow::Schema>& physical_schema) {
    auto key = engine.resolve(path);
    if (!key) return std::unexpected(key.error());
    auto file = engine.store->open(*key);
    if (!file) return std::unexpected(file.error());
    std::string where = "data file " + *key;
    try {
        parquet::arrow::FileReaderBuilder builder;
        auto opened = builder.Open(*file);
        if (!opened.ok()) return fail(ErrorKind::Io, "cannot open " + where + ": " + opened.ToString());
        parquet::ArrowReaderProperties properties;
        // INT96 as nanoseconds overflows outside 1677..2262; Delta timestamps are microseconds.
        properties.set_coerce_int96_timestamp_unit(arrow::TimeUnit::MICRO);
        auto reader = builder.properties(properties)->Build();
        if (!reader.ok()) return fail(ErrorKind::Io, "cannot open " + where + ": " + reader.status().ToString());
        const parquet::SchemaDescriptor* descr = (*reader)->parquet_reader()->metadata()->schema();
        const parquet::schema::GroupNode* root = descr->group_node();

        // Which root column serves each schema field (-1: none).
        std::vector<int> source(physical_schema->num_fields(), -1);
        for (int i = 0; i < physical_schema->num_fields(); ++i) {
            const auto& want = *physical_schema->field(i);
            auto id = field_id(want);
            for (int r = 0; id && r < root->field_count(); ++r) {
                if (root->field(r)->field_id() == *id) {
                    if (source[i] >= 0) return fail(ErrorKind::InvalidLog, where + " has several columns with field id " + std::to_string(*id));
                    source[i] = r;
                }
            }
            for (int r = 0; source[i] < 0 && r < root->field_count(); ++r) {
                if (root->field(r)->name() == want.name()) source[i] = r;
            }
            if (source[i] < 0 && !want.nullable()) {
                return fail(ErrorKind::InvalidLog, "non-nullable column '" + want.name() + "' is missing from " + where);
            }
        }
        // Leaves of the chosen roots, in file order.
        std::vector<int> leaves;
        std::vector<int> roots_read;
        for (int c = 0; c < descr->num_columns(); ++c) {
            const parquet::schema::Node* col_root = descr->GetColumnRoot(c);
            for (int r : source) {
                if (r >= 0 && root->field(r).get() == col_root) {
                    leaves.push_back(c);
                    break;
                }
            }
        }
        std::vector<int> row_groups((*reader)->num_row_groups());
        std::iota(row_groups.begin(), row_groups.end(), 0);
        std::vector<std::shared_ptr<arrow::RecordBatch>> out;
        auto batches = (*reader)->GetRecordBatchReader(row_groups, leaves);
        if (!batches.ok()) return fail(ErrorKind::Io, "cannot read " + where + ": " + batches.status().ToString());
        while (true) {
            std::shared_ptr<arrow::RecordBatch> batch;
            auto st = (*batches)->ReadNext(&batch);
            if (!st.ok()) return fail(ErrorKind::Io, "cannot read " + where + ": " + st.ToString());
            if (!batch) break;
            arrow::ArrayVector columns;
            for (int i = 0; i < physical_schema->num_fields(); ++i) {
                const auto& want = physical_schema->field(i);
                if (source[i] < 0) {
                    auto nulls = arrow::MakeArrayOfNull(want->type(), batch->num_rows());
                    if (!nulls.ok()) return fail(ErrorKind::Expression, nulls.status().ToString());
                    columns.push_back(*nulls);
                    continue;
                }
                auto column = batch->GetColumnByName(root->field(source[i])->name());
                if (!column) return fail(ErrorKind::InvalidLog, where + " lost column '" + want->name() + "' while reading");
                auto converted = convert_array(column, want->type());
                if (!converted) return std::unexpected(converted.error().context(where + ", column '" + want->name() + "'"));
                columns.push_back(*converted);
            }
            out.push_back(arrow::RecordBatch::Make(physical_schema, batch->num_rows(), std::move(columns)));
        }
        return out;
    } catch (const parquet::ParquetException& e) {
        return fail(ErrorKind::Io, "cannot read " + where + ": " + e.what());
    }
}

}  // namespace quorvel::delta::kernel
