/*
 * Plans which files of a table snapshot a query has to read and how each file's columns become the
 * output. ScanBuilder::build() first checks the selected columns and the predicate against the
 * schema, so later steps can rely on every referenced column resolving. Scan::scan_files() then
 * walks the snapshot's files, tests each against the predicate through FileSkippingStats, and
 * gives the survivors a transform when partition columns or column mapping call for one. Callers
 * write logical names while data files and statistics use physical ones; resolve_path translates
 * nested paths between the two.
 */
#include "table_formats/delta/kernel/scan.hpp"

#include <arrow/scalar.h>
#include <arrow/type.h>

#include <algorithm>
#include <cmath>

#include "observability/log.hpp"
#include "table_formats/delta/kernel/stats.hpp"
#include "table_formats/delta/kernel/values.hpp"

namespace quorvel::delta::kernel {
namespace {

namespace obs = quorvel::observability;

// Constant-initialized, so no dynamic initializer has to run before the first warning can use it.
constinit obs::Callsite invalid_statistics_site{"quorvel::delta::kernel", obs::Level::Warn, "invalid file statistics"};

// A statistics text without a valid numRecords leaves the file without statistics; say so.
void warn_invalid_statistics(const Snapshot& snap, const AddFile& add) {
    // Returns before the fields are built, so a disabled warning costs only this check for each
    // file.
    if (!invalid_statistics_site.enabled()) return;
    const obs::Field fields[] = {
        {"message", "file statistics have no valid numRecords; the file is planned without statistics"},
        {"path", std::string_view(add.path)},
        {"snapshot_version", snap.version()},
    };
    invalid_statistics_site.emit(fields);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Logical path -> (field, physical path), walking nested structs.
std::optional<std::pair<const StructField*, std::vector<std::string>>> resolve_path(const DataType& schema,
                                                                                   const std::vector<std::string>& path,
                                                                                   ColumnMappingMode mode) {
    const DataType* current = &schema;
    const StructField* field = nullptr;
    std::vector<std::string> physical;
    for (const auto& part : path) {
        // Only structs can be walked into: a path that continues below an array, a map or a
        // primitive does not resolve.
        if (!current || current->kind != TypeKind::Struct) return std::nullopt;
        field = current->field(part);
        if (!field) return std::nullopt;
        physical.push_back(physical_name(*field, mode));
        current = field->type.get();
    }
    // An empty path never enters the loop and counts as unresolved. The field pointer handed back
    // points into the schema, so it must not outlive it.
    if (!field) return std::nullopt;
    return std::pair{field, physical};
}

// Rewrites column references from logical to physical names. Nodes with children are copied and
// childless ones shared, so the caller's expression keeps its logical names, which scan_files()
// still needs for pruning.
ExprPtr to_physical(const ExprPtr& e, const DataType& schema, ColumnMappingMode mode) {
    if (e->kind == ExprKind::Column) {
        auto resolved = resolve_path(schema, e->column, mode);
        // An unresolved path keeps its logical spelling. build() rejects such predicates before it
        // calls this.
        return column_path(resolved ? resolved->second : e->column);
    }
    if (e->children.empty()) return e;
    Expression copy = *e;
    for (auto& c : copy.children) c = to_physical(c, schema, mode);
    return std::make_shared<const Expression>(std::move(copy));
}

// Flattens nested ANDs in order: (a AND b) AND (c OR d) gives a, b, c OR d. Other operators stay
// whole, because their parts need not hold on their own.
void split_conjuncts(const ExprPtr& e, std::vector<ExprPtr>& out) {
    if (e->kind == ExprKind::And) {
        for (const auto& c : e->children) split_conjuncts(c, out);
    } else {
        out.push_back(e);
    }
}

// Converts a recorded minimum or maximum to a scalar, or returns null when the value cannot serve
// as a bound. Null means "unknown", so a doubtful value has to end up here as null: a wrong bound
// could drop a file that holds matching rows.
std::shared_ptr<arrow::Scalar> json_bound(const nlohmann::json& v, const DataType& type, bool is_max) {
    switch (type.kind) {
        case TypeKind::Long:
        case TypeKind::Integer:
        case TypeKind::Short:
        case TypeKind::Byte:
            // A number no long holds is no bound (read as one it would wrap and skip wrongly).
            if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return nullptr;
            // All four integer widths share one 64-bit scalar type. A number written with a
            // fraction, such as 5.0, is not an integer to the JSON library and gives no bound.
            if (v.is_number_integer()) return std::make_shared<arrow::Int64Scalar>(v.get<int64_t>());
            return nullptr;
        case TypeKind::Float:
        case TypeKind::Double:
            if (v.is_number()) {
                double d = v.get<double>();
                if (std::isnan(d)) return nullptr;
                return std::make_shared<arrow::DoubleScalar>(d);
            }
            return nullptr;
        case TypeKind::Decimal:
            // JSON numbers pass through doubles: only trust them while a double holds every digit.
            if (v.is_number() && type.precision <= 15) return std::make_shared<arrow::DoubleScalar>(v.get<double>());
            return nullptr;
        case TypeKind::String:
            // Writers cut string statistics to a prefix: a minimum stays a lower bound, but a
            // maximum may be below the file's largest value, so it bounds nothing.
            if (v.is_string() && !is_max) return std::make_shared<arrow::StringScalar>(v.get<std::string>());
            return nullptr;
        case TypeKind::Boolean:
            if (v.is_boolean()) return std::make_shared<arrow::BooleanScalar>(v.get<bool>());
            return nullptr;
        case TypeKind::Date:
            if (v.is_string()) {
                if (auto d = parse_date(v.get<std::string>())) return std::make_shared<arrow::Date32Scalar>(*d);
            }
            return nullptr;
        case TypeKind::Timestamp:
        case TypeKind::TimestampNtz:
            if (v.is_string()) {
                if (auto us = parse_timestamp_micros(v.get<std::string>())) {
                    // Statistics truncate timestamps to milliseconds: the true maximum may be up
                    // to 999 microseconds above the recorded one.
                    int64_t value = is_max ? *us + 999 : *us;
                    // A recorded maximum ending in .123 becomes .123999, so a filter for values
                    // from .123500 upwards does not rule the file out. A minimum cut down to .123
                    // is still a lower bound and stays as it is.
                    return std::make_shared<arrow::TimestampScalar>(value, arrow::timestamp(arrow::TimeUnit::MICRO));
                }
            }
            return nullptr;
        default: return nullptr;
    }
}

// Answers the predicate's questions about one file: exact values come from its partition values,
// bounds and counts from its statistics. The object borrows everything it is given, so it must not
// outlive the snapshot, the file or the statistics. A null statistics pointer makes every
// statistics answer unknown while partition pruning still works.
class FileSkippingStats final : public SkippingStats {
public:
    FileSkippingStats(const Snapshot& snap, const ScanFile& file, const FileStatistics* stats)
        : snap_(snap), file_(file), stats_(stats) {}

    std::shared_ptr<arrow::Scalar> exact(const std::vector<std::string>& column) const override {
        // Partition columns are top-level, so a nested path cannot name one.
        if (column.size() != 1) return nullptr;
        for (const auto& [name, value] : file_.typed_partition_values) {
            if (name == column[0]) return value;
        }
        return nullptr;
    }
    // The requested Arrow type is ignored; the scalar's type follows from the table's column type
    // in json_bound.
    std::shared_ptr<arrow::Scalar> min(const std::vector<std::string>& column, const arrow::DataType&) const override {
        return bound(column, false);
    }
    std::shared_ptr<arrow::Scalar> max(const std::vector<std::string>& column, const arrow::DataType&) const override {
        return bound(column, true);
    }
    std::optional<int64_t> null_count(const std::vector<std::string>& column) const override {
        if (!stats_) return std::nullopt;
        auto resolved = resolve_path(*snap_.schema(), column, snap_.column_mapping_mode());
        if (!resolved) return std::nullopt;
        // Statistics are looked up by physical path, hence the translation first.
        return stats_->nulls(resolved->second);
    }
    std::optional<int64_t> row_count() const override {
        if (!stats_) return std::nullopt;
        return static_cast<int64_t>(stats_->num_records);
    }

private:
    std::shared_ptr<arrow::Scalar> bound(const std::vector<std::string>& column, bool is_max) const {
        if (!stats_) return nullptr;
        auto resolved = resolve_path(*snap_.schema(), column, snap_.column_mapping_mode());
        if (!resolved) return nullptr;
        const nlohmann::json* v = is_max ? stats_->max(resolved->second) : stats_->min(resolved->second);
        if (!v) return nullptr;
        // The resolved field supplies the column type that decides how the JSON value is read.
        return json_bound(*v, *resolved->first->type, is_max);
    }

    const Snapshot& snap_;
    const ScanFile& file_;
    const FileStatistics* stats_;
};

}  // namespace

Result<std::shared_ptr<const Scan>> ScanBuilder::build() const {
    if (!snapshot_) return fail(ErrorKind::InvalidArgument, "scan without a snapshot");
    const DataType& schema = *snapshot_->schema();
    ColumnMappingMode mode = snapshot_->column_mapping_mode();
    auto scan = std::make_shared<Scan>();
    // The entries of fields_ point into this snapshot's schema, so the scan holds the snapshot
    // alongside them.
    scan->snapshot_ = snapshot_;
    scan->use_statistics_ = use_statistics_;
    // An empty list selects no columns, unlike an unset one, which takes the whole schema.
    // Repeated names are kept as given.
    if (columns_) {
        for (const auto& name : *columns_) {
            const StructField* f = schema.field(name);
            if (!f) return fail(ErrorKind::Schema, "column '" + name + "' is not in the table schema");
            scan->fields_.push_back(f);
        }
    } else {
        for (const auto& f : schema.fields) scan->fields_.push_back(&f);
    }
    arrow::FieldVector logical, physical;
    for (const StructField* f : scan->fields_) {
        auto lf = to_arrow_field(*f, mode, false);
        if (!lf) return std::unexpected(lf.error());
        logical.push_back(*lf);
        // This test has to follow the logical push: a partition column belongs to the output but
        // is not read from the data files. With columns id and day, partitioned by day, the
        // logical schema is id, day and the physical one just id.
        if (contains(snapshot_->partition_columns(), f->name)) continue;
        auto pf = to_arrow_field(*f, mode, true);
        if (!pf) return std::unexpected(pf.error());
        physical.push_back(*pf);
    }
    scan->logical_schema_ = arrow::schema(logical);
    scan->physical_schema_ = arrow::schema(physical);

    if (predicate_) {
        for (const auto& col : referenced_columns(*predicate_)) {
            if (!resolve_path(schema, col, mode)) {
                std::string name;
                for (const auto& p : col) name += (name.empty() ? "" : ".") + p;
                return fail(ErrorKind::Expression, "predicate column '" + name + "' is not in the table schema");
            }
        }
        scan->predicate_ = predicate_;
        std::vector<ExprPtr> conjuncts, data_only;
        split_conjuncts(predicate_, conjuncts);
        for (const auto& c : conjuncts) {
            auto cols = referenced_columns(*c);
            // A conjunct qualifies only if it reads at least one column and none is a partition
            // column. From day = 1 AND id > 5 AND (day = 2 OR id < 9) just id > 5 is taken.
            // Leaving conjuncts out makes the physical predicate weaker, so it lets through extra
            // rows but drops no matching ones; the full predicate stays in predicate_.
            bool data = !cols.empty() && std::none_of(cols.begin(), cols.end(), [&](const auto& col) {
                // front() needs a non-empty path, which the resolve_path check above has ensured.
                return contains(snapshot_->partition_columns(), col.front());
            });
            if (data) data_only.push_back(to_physical(c, schema, mode));
        }
        if (!data_only.empty()) scan->physical_predicate_ = and_(std::move(data_only));
    }
    return std::shared_ptr<const Scan>(std::move(scan));
}

Result<std::vector<ScanFile>> Scan::scan_files() const {
    const Snapshot& snap = *snapshot_;
    ColumnMappingMode mode = snap.column_mapping_mode();
    bool has_partitions = std::any_of(fields_.begin(), fields_.end(),
                                      [&](const StructField* f) { return contains(snap.partition_columns(), f->name); });
    // Under column mapping the names in the file can differ from the output names, so a transform
    // is needed even without partition columns.
    bool needs_transform = has_partitions || mode != ColumnMappingMode::None;
    bool stats_needed = false;
    if (predicate_ && use_statistics_) {
        for (const auto& col : referenced_columns(*predicate_)) {
            // Statistics texts are parsed only if the predicate reads a data column; partition
            // values alone settle the rest.
            if (!contains(snap.partition_columns(), col.front())) stats_needed = true;
        }
    }

    std::vector<ScanFile> out;
    out.reserve(snap.files().size());
    for (const AddFile& add : snap.files()) {
        ScanFile f{.path = add.path,
                   .size = add.size,
                   .modification_time = add.modification_time,
                   .num_records = add.stats ? stats_num_records(*add.stats) : std::nullopt,
                   .stats = std::nullopt,
                   .partition_values = {},
                   .typed_partition_values = {},
                   .deletion_vector = std::nullopt,
                   .transform = nullptr};
        if (add.stats && !f.num_records) warn_invalid_statistics(snap, add);
        auto typed = snap.partition_values(add);
        // One file with unreadable partition values fails the whole listing instead of being left
        // out silently.
        if (!typed) return std::unexpected(typed.error());
        // Must be filled before the skipping test below, which reads the partition values from f.
        f.typed_partition_values = std::move(*typed);
        for (const auto& column : snap.partition_columns()) {
            const StructField* field = snap.schema()->field(column);
            // The log keys partition values by physical name while the result uses the logical
            // one. A value missing from the log becomes nullopt.
            auto it = field ? add.partition_values.find(physical_name(*field, mode)) : add.partition_values.end();
            f.partition_values[column] = it == add.partition_values.end() ? std::nullopt : it->second;
        }
        if (predicate_) {
            std::optional<FileStatistics> stats;
            if (stats_needed && add.stats) {
                auto parsed = parse_file_statistics(*add.stats);
                if (parsed) stats = std::move(*parsed);  // unusable statistics only cost the skipping
            }
            FileSkippingStats skipping(snap, f, stats ? &*stats : nullptr);
            // Pruned files leave here, before their statistics text and deletion vector are
            // copied.
            if (!may_match(*predicate_, skipping)) continue;
        }
        f.stats = add.stats;
        f.deletion_vector = add.deletion_vector;
        if (needs_transform) {
            std::vector<ExprPtr> columns;
            // The struct's columns follow fields_, so they line up with the logical schema.
            for (const StructField* field : fields_) {
                if (contains(snap.partition_columns(), field->name)) {
                    std::shared_ptr<arrow::Scalar> value;
                    for (const auto& [name, v] : f.typed_partition_values) {
                        if (name == field->name) value = v;
                    }
                    // A partition value is the same for every row of a file, so it enters as a
                    // literal, and each file needs its own transform.
                    columns.push_back(literal(value));
                } else {
                    columns.push_back(column(physical_name(*field, mode)));
                }
            }
            f.transform = struct_of(std::move(columns));
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace quorvel::delta::kernel
