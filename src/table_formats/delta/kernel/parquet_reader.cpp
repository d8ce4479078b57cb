#include "table_formats/delta/kernel/parquet_reader.hpp"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <charconv>
#include <exception>

#include "table_formats/delta/kernel/expression.hpp"
#include "table_formats/delta/kernel/memory_pool.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace quorvel::delta::kernel {
namespace {

constexpr std::int64_t kLocalReadBufferBytes = 128 * 1024;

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

DataFileReader::~DataFileReader() = default;

Result<std::unique_ptr<DataFileReader>> DataFileReader::open(const Engine& engine, std::string_view path,
                                                             std::shared_ptr<arrow::Schema> physical_schema,
                                                             std::int64_t batch_rows) {
    auto key = engine.resolve(path);
    if (!key) return std::unexpected(key.error());
    auto file = engine.store->open(*key);
    if (!file) return std::unexpected(file.error());
    std::unique_ptr<DataFileReader> out(new DataFileReader());
    out->where_ = "data file " + *key;
    out->physical_schema_ = std::move(physical_schema);
    const std::string& where = out->where_;
    const auto& schema = *out->physical_schema_;
    try {
        // Remote stores: a row group's column chunks are fetched in one go when its reader starts (see
        // next()). Local files: pages are read as they are decoded, through a small buffer per column.
        const bool local = engine.table_root.scheme == "file";
        parquet::ReaderProperties file_properties(data_memory_pool());
        if (local) {
            file_properties.enable_buffered_stream();
            file_properties.set_buffer_size(kLocalReadBufferBytes);
        }
        parquet::arrow::FileReaderBuilder builder;
        auto opened = builder.memory_pool(data_memory_pool())->Open(*file, file_properties);
        if (!opened.ok()) return fail(ErrorKind::Io, "cannot open " + where + ": " + opened.ToString());
        parquet::ArrowReaderProperties properties;
        // INT96 as nanoseconds overflows outside 1677..2262; Delta timestamps are microseconds.
        properties.set_coerce_int96_timestamp_unit(arrow::TimeUnit::MICRO);
        properties.set_pre_buffer(!local);
        if (batch_rows > 0) properties.set_batch_size(batch_rows);
        auto reader = builder.properties(properties)->Build();
        if (!reader.ok()) return fail(ErrorKind::Io, "cannot open " + where + ": " + reader.status().ToString());
        out->reader_ = std::move(*reader);
        const parquet::SchemaDescriptor* descr = out->reader_->parquet_reader()->metadata()->schema();
        const parquet::schema::GroupNode* root = descr->group_node();

        // Which root column serves each schema field (-1: none).
        out->source_.assign(static_cast<std::size_t>(schema.num_fields()), -1);
        out->source_names_.resize(static_cast<std::size_t>(schema.num_fields()));
        for (int i = 0; i < schema.num_fields(); ++i) {
            const auto& want = *schema.field(i);
            int& source = out->source_[static_cast<std::size_t>(i)];
            auto id = field_id(want);
            for (int r = 0; id && r < root->field_count(); ++r) {
                if (root->field(r)->field_id() == *id) {
                    if (source >= 0) return fail(ErrorKind::InvalidLog, where + " has several columns with field id " + std::to_string(*id));
                    source = r;
                }
            }
            for (int r = 0; source < 0 && r < root->field_count(); ++r) {
                if (root->field(r)->name() == want.name()) source = r;
            }
            if (source < 0 && !want.nullable()) {
                return fail(ErrorKind::InvalidLog, "non-nullable column '" + want.name() + "' is missing from " + where);
            }
            if (source >= 0) out->source_names_[static_cast<std::size_t>(i)] = root->field(source)->name();
        }
        // Leaves of the chosen roots, in file order.
        for (int c = 0; c < descr->num_columns(); ++c) {
            const parquet::schema::Node* col_root = descr->GetColumnRoot(c);
            for (int r : out->source_) {
                if (r >= 0 && root->field(r).get() == col_root) {
                    out->leaves_.push_back(c);
                    break;
                }
            }
        }
        out->row_groups_ = out->reader_->num_row_groups();
    } catch (const std::exception& e) {
        return fail(ErrorKind::Io, "cannot open " + where + ": " + e.what());
    }
    return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> DataFileReader::next() {
    try {
        while (true) {
            if (!group_) {
                if (next_group_ >= row_groups_) return nullptr;
                auto group = reader_->GetRecordBatchReader({next_group_++}, leaves_);
                if (!group.ok()) return fail(ErrorKind::Io, "cannot read " + where_ + ": " + group.status().ToString());
                group_ = std::move(*group);
            }
            std::shared_ptr<arrow::RecordBatch> batch;
            auto st = group_->ReadNext(&batch);
            if (!st.ok()) return fail(ErrorKind::Io, "cannot read " + where_ + ": " + st.ToString());
            if (batch) return shape(*batch);
            group_.reset();
        }
    } catch (const std::exception& e) {
        return fail(ErrorKind::Io, "cannot read " + where_ + ": " + e.what());
    }
}

Result<std::shared_ptr<arrow::RecordBatch>> DataFileReader::shape(const arrow::RecordBatch& batch) const {
    arrow::ArrayVector columns;
    for (int i = 0; i < physical_schema_->num_fields(); ++i) {
        const auto& want = physical_schema_->field(i);
        if (source_[static_cast<std::size_t>(i)] < 0) {
            auto nulls = arrow::MakeArrayOfNull(want->type(), batch.num_rows(), data_memory_pool());
            if (!nulls.ok()) return fail(ErrorKind::Expression, nulls.status().ToString());
            columns.push_back(*nulls);
            continue;
        }
        auto column = batch.GetColumnByName(source_names_[static_cast<std::size_t>(i)]);
        if (!column) return fail(ErrorKind::InvalidLog, where_ + " lost column '" + want->name() + "' while reading");
        auto converted = convert_array(column, want->type());
        if (!converted) return std::unexpected(converted.error().context(where_ + ", column '" + want->name() + "'"));
        columns.push_back(*converted);
    }
    return arrow::RecordBatch::Make(physical_schema_, batch.num_rows(), std::move(columns));
}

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
