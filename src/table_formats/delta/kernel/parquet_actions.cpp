/*
 * Turns a Parquet checkpoint file into log actions in two stages. read_parquet_action_columns
 * loads the file into memory, decodes the wanted columns except the add statistics into one record
 * batch, and read_rows sorts its rows into actions. Adds stay in columns: ParquetAdds keeps the
 * Arrow array, pointers into it and the row numbers, and builds an AddFile when asked.
 * load_statistics decodes the statistics later from the same bytes, so it has to run before
 * add_file for the statistics to appear. A column of an unexpected type raises ReadError, which
 * the entry points turn into an error result.
 */
#include "table_formats/delta/kernel/parquet_actions.hpp"
#include "table_formats/delta/kernel/parallel.hpp"
#include "table_formats/delta/kernel/values.hpp"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/decimal.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/schema.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace quorvel::delta::kernel {
namespace {

// Thrown by the column accessors and caught in read_parquet_action_columns and load_statistics. It
// does not derive from std::exception, so a handler for that type would miss it.
struct ReadError {
    std::string message;
};

// Days and times beyond the years std::chrono holds (-32767..32767) have no text form: such a
// bound is left out rather than written as some other date.
constexpr int64_t kFirstDay = std::chrono::sys_days{std::chrono::year{-32767} / 1 / 1}.time_since_epoch().count();
// This day is itself allowed, which is why the timestamp check compares against the start of the
// day after it.
constexpr int64_t kLastDay = std::chrono::sys_days{std::chrono::year{32767} / 12 / 31}.time_since_epoch().count();
// The day limits times this value come to about 1e18, which still fits in 64 bits.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

// A null pointer stands for a column the file does not have and reads like a null value. Nulls are
// answered before the type is looked at, so an all-null column of another type does not throw. The
// returned view points into the array's buffers and must not outlive them.
std::optional<std::string_view> string_at(const arrow::Array* a, int64_t i) {
    if (!a || a->IsNull(i)) return std::nullopt;
    switch (a->type_id()) {
        case arrow::Type::STRING:
        case arrow::Type::BINARY: return static_cast<const arrow::BinaryArray*>(a)->GetView(i);
        case arrow::Type::LARGE_STRING:
        case arrow::Type::LARGE_BINARY: return static_cast<const arrow::LargeBinaryArray*>(a)->GetView(i);
        case arrow::Type::STRING_VIEW:
        case arrow::Type::BINARY_VIEW: return static_cast<const arrow::BinaryViewArray*>(a)->GetView(i);
        default: throw ReadError{"expected a string column, found " + a->type()->ToString()};
    }
}

// Widens each signed integer width to 64 bits, so callers need not know which one the writer
// chose. Unsigned columns are refused.
std::optional<int64_t> int_at(const arrow::Array* a, int64_t i) {
    if (!a || a->IsNull(i)) return std::nullopt;
    switch (a->type_id()) {
        case arrow::Type::INT64: return static_cast<const arrow::Int64Array*>(a)->Value(i);
        case arrow::Type::INT32: return static_cast<const arrow::Int32Array*>(a)->Value(i);
        case arrow::Type::INT16: return static_cast<const arrow::Int16Array*>(a)->Value(i);
        case arrow::Type::INT8: return static_cast<const arrow::Int8Array*>(a)->Value(i);
        default: throw ReadError{"expected an integer column, found " + a->type()->ToString()};
    }
}

std::optional<bool> bool_at(const arrow::Array* a, int64_t i) {
    if (!a || a->IsNull(i)) return std::nullopt;
    if (a->type_id() != arrow::Type::BOOL) throw ReadError{"expected a boolean column, found " + a->type()->ToString()};
    return static_cast<const arrow::BooleanArray*>(a)->Value(i);
}

// Gives null for an absent field or a null struct pointer, so lookups can be chained. The struct
// array keeps its children, so the raw pointer lasts as long as the struct does. Children use the
// same row numbers as the struct but do not carry its nulls: callers test the struct row first.
const arrow::Array* child(const arrow::StructArray* s, std::string_view name) {
    if (!s) return nullptr;
    int idx = s->struct_type()->GetFieldIndex(std::string(name));
    if (idx < 0) return nullptr;
    return s->field(idx).get();
}

// Unlike the value accessors, this checks the type even when every row is null, because the cast
// depends on it.
const arrow::StructArray* as_struct(const arrow::Array* a) {
    if (!a) return nullptr;
    if (a->type_id() != arrow::Type::STRUCT) throw ReadError{"expected a struct column, found " + a->type()->ToString()};
    return static_cast<const arrow::StructArray*>(a);
}

// Calls fn with each entry of the map in row i; entries with a null key are skipped, while a null
// value is passed on as nullopt.
template <class Fn>
void for_each_map_entry(const arrow::Array* a, int64_t i, Fn&& fn) {
    if (!a || a->IsNull(i)) return;
    if (a->type_id() != arrow::Type::MAP) throw ReadError{"expected a map column, found " + a->type()->ToString()};
    auto* m = static_cast<const arrow::MapArray*>(a);
    const arrow::Array* keys = m->keys().get();
    const arrow::Array* items = m->items().get();
    // Entries of all rows lie end to end, and the offsets mark the borders: with offsets 0, 2, 5
    // the map in row 1 has entries 2, 3 and 4.
    for (int64_t k = m->value_offset(i); k < m->value_offset(i + 1); ++k) {
        auto key = string_at(keys, k);
        if (!key) continue;
        fn(*key, string_at(items, k));
    }
}

// A null list and an empty one both give an empty vector, and null elements are dropped. A caller
// that has to tell null from empty must test the array itself.
std::vector<std::string> string_list(const arrow::Array* a, int64_t i) {
    std::vector<std::string> out;
    if (!a || a->IsNull(i)) return out;
    if (a->type_id() == arrow::Type::LIST) {
        auto* l = static_cast<const arrow::ListArray*>(a);
        for (int64_t k = l->value_offset(i); k < l->value_offset(i + 1); ++k) {
            if (auto s = string_at(l->values().get(), k)) out.emplace_back(*s);
        }
        return out;
    }
    // Same walk as above, but this type has 64-bit offsets and so needs its own cast.
    if (a->type_id() == arrow::Type::LARGE_LIST) {
        auto* l = static_cast<const arrow::LargeListArray*>(a);
        for (int64_t k = l->value_offset(i); k < l->value_offset(i + 1); ++k) {
            if (auto s = string_at(l->values().get(), k)) out.emplace_back(*s);
        }
        return out;
    }
    throw ReadError{"expected a list column, found " + a->type()->ToString()};
}

// Gives nothing when the row, the storage type or the path is null. Malformed descriptors throw,
// which lets ParquetAddsReader::take use this function as a check.
std::optional<DeletionVectorDescriptor> dv_at(const arrow::Array* a, int64_t i) {
    auto* s = as_struct(a);
    if (!s || s->IsNull(i)) return std::nullopt;
    auto type = string_at(child(s, "storageType"), i);
    auto path = string_at(child(s, "pathOrInlineDv"), i);
    if (!type || !path) return std::nullopt;
    if (type->size() != 1) throw ReadError{"deletion vector storageType must be one character"};
    DeletionVectorDescriptor d;
    d.storage_type = (*type)[0];
    d.path_or_inline_dv = std::string(*path);
    // The column may be 64 bits wide while the descriptor holds 32: a value of 3000000000 throws
    // here instead of wrapping to a negative number.
    auto int32_field = [&](const char* name) -> std::optional<int32_t> {
        auto v = int_at(child(s, name), i);
        if (!v) return std::nullopt;
        if (*v < INT32_MIN || *v > INT32_MAX) throw ReadError{std::string("deletion vector ") + name + " out of 32-bit range"};
        return static_cast<int32_t>(*v);
    };
    // An absent offset stays absent, whereas size and cardinality fall back to 0.
    d.offset = int32_field("offset");
    d.size_in_bytes = int32_field("sizeInBytes").value_or(0);
    d.cardinality = int_at(child(s, "cardinality"), i).value_or(0);
    return d;
}

void json_escape(std::string_view s, std::string& out) {
    out += '"';
    // Bytes are taken as unsigned, so those of a multi-byte UTF-8 character are not mistaken for
    // control characters and pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// One value of stats_parsed as JSON; false when it has no JSON form (then the key is left out).
bool value_json(const arrow::Array* a, int64_t i, std::string& out, int depth) {
    // The depth limit bounds the recursion on deeply nested structs; what lies below it is left
    // out like a null.
    if (!a || a->IsNull(i) || depth > 64) return false;
    switch (a->type_id()) {
        case arrow::Type::STRUCT: {
            auto* s = static_cast<const arrow::StructArray*>(a);
            out += '{';
            bool first = true;
            for (int f = 0; f < s->num_fields(); ++f) {
                // Each field is built in a string of its own, so one without a JSON form leaves no
                // stray key or comma: a = 1, b = null, c = 3 gives {"a":1,"c":3}.
                std::string item;
                if (!value_json(s->field(f).get(), i, item, depth + 1)) continue;
                if (!first) out += ',';
                first = false;
                json_escape(s->struct_type()->field(f)->name(), out);
                out += ':';
                out += item;
            }
            out += '}';
            return true;
        }
        case arrow::Type::INT8:
        case arrow::Type::INT16:
        case arrow::Type::INT32:
        case arrow::Type::INT64: out += std::to_string(*int_at(a, i)); return true;
        case arrow::Type::BOOL: out += static_cast<const arrow::BooleanArray*>(a)->Value(i) ? "true" : "false"; return true;
        case arrow::Type::FLOAT:
        case arrow::Type::DOUBLE: {
            double v = a->type_id() == arrow::Type::FLOAT ? static_cast<const arrow::FloatArray*>(a)->Value(i)
                                                          : static_cast<const arrow::DoubleArray*>(a)->Value(i);
            // JSON has no literals for NaN and the infinities, so they are written as strings.
            if (std::isnan(v)) {
                out += "\"NaN\"";
            } else if (std::isinf(v)) {
                out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
            } else {
                char buf[64];
                // Seventeen significant digits let a double be read back exactly, at the price of
                // longer text: 0.1 becomes 0.10000000000000001.
                std::snprintf(buf, sizeof buf, "%.17g", v);
                out += buf;
            }
            return true;
        }
        case arrow::Type::STRING:
        case arrow::Type::LARGE_STRING:
        case arrow::Type::STRING_VIEW: json_escape(*string_at(a, i), out); return true;
        case arrow::Type::DATE32: {
            int32_t days = static_cast<const arrow::Date32Array*>(a)->Value(i);
            if (days < kFirstDay || days > kLastDay) return false;
            out += '"' + format_date(days) + '"';
            return true;
        }
        case arrow::Type::TIMESTAMP: {
            auto& t = static_cast<const arrow::TimestampType&>(*a->type());
            int64_t v = static_cast<const arrow::TimestampArray*>(a)->Value(i);
            int64_t micros = v;
            bool overflow = false;
            switch (t.unit()) {
                // Scaling up can leave the 64-bit range: 10^13 seconds would be 10^19
                // microseconds. The builtin reports that, and the value is then left out.
                case arrow::TimeUnit::SECOND: overflow = __builtin_mul_overflow(v, int64_t{1000000}, &micros); break;
                case arrow::TimeUnit::MILLI: overflow = __builtin_mul_overflow(v, int64_t{1000}, &micros); break;
                case arrow::TimeUnit::MICRO: break;
                // Scaling down cannot overflow, but it drops the last three digits: 1234567
                // becomes 1234.
                case arrow::TimeUnit::NANO: micros = v / 1000; break;
            }
            // The upper limit is exclusive and lies one day past kLastDay, so the whole of the
            // last day is accepted.
            if (overflow || micros < kFirstDay * kMicrosPerDay || micros >= (kLastDay + 1) * kMicrosPerDay) return false;
            out += '"' + format_timestamp_micros(micros, !t.timezone().empty()) + '"';
            return true;
        }
        case arrow::Type::DECIMAL128: {
            auto& t = static_cast<const arrow::Decimal128Type&>(*a->type());
            arrow::Decimal128 d(static_cast<const arrow::Decimal128Array*>(a)->GetValue(i));
            // The unscaled integer gets its decimal point from the column's scale: 12345 with
            // scale 2 is written as 123.45, a bare number without quotes.
            out += d.ToString(t.scale());
            return true;
        }
        // Other types, such as lists and binary, have no form here, so the enclosing struct omits
        // their key.
        default: return false;
    }
}

// Decides by dotted path whether a leaf column is decoded at all, which spares the work for
// columns nobody reads.
bool wanted_leaf(const std::string& path, bool keep_removes) {
    static const char* prefixes[] = {
        "add.path", "add.partitionValues", "add.size", "add.modificationTime", "add.dataChange", "add.stats",
        "add.stats_parsed", "add.deletionVector", "add.baseRowId", "add.defaultRowCommitVersion",
        "metaData", "protocol", "txn", "domainMetadata", "checkpointMetadata", "sidecar",
    };
    // A prefix has to end at a dot or at the end of the path. So "metaData" covers "metaData.id",
    // but "add.stats" does not cover "add.stats_parsed", which needs its own entry.
    auto matches = [&](std::string_view prefix) {
        return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
               (path.size() == prefix.size() || path[prefix.size()] == '.');
    };
    for (const char* p : prefixes) {
        if (matches(p)) return true;
    }
    if (keep_removes && (matches("remove.path") || matches("remove.deletionVector") ||
                         matches("remove.deletionTimestamp") || matches("remove.dataChange"))) {
        return true;
    }
    return false;
}

// Index of the first non-null value. The count test answers all-null and empty arrays without a
// scan.
std::optional<int64_t> first_valid(const arrow::Array* a) {
    if (!a || a->null_count() == a->length()) return std::nullopt;
    for (int64_t i = 0; i < a->length(); ++i) {
        if (a->IsValid(i)) return i;
    }
    return std::nullopt;
}

}  // namespace

// Finds the add rows of a checkpoint batch. The columns an AddFile is built from later are checked
// here, once, so that building one cannot fail.
struct ParquetAddsReader {
    // Expects a non-null column. The child pointers point into the array that adds.add_ now holds,
    // so they stay good for as long as it does.
    static void bind(ParquetAdds& adds, std::shared_ptr<arrow::Array> column) {
        const arrow::StructArray* add = as_struct(column.get());
        adds.add_ = std::move(column);
        adds.path_ = child(add, "path");
        adds.partition_values_ = child(add, "partitionValues");
        adds.size_ = child(add, "size");
        adds.modification_time_ = child(add, "modificationTime");
        adds.data_change_ = child(add, "dataChange");
        adds.deletion_vector_ = child(add, "deletionVector");
        adds.base_row_id_ = child(add, "baseRowId");
        adds.default_row_commit_version_ = child(add, "defaultRowCommitVersion");
        // An Arrow array has a single type, so reading one valid value checks the whole column. A
        // column without valid values needs no check, since the accessors return before they look
        // at its type.
        auto check = [](const arrow::Array* a, auto accessor) {
            if (auto i = first_valid(a)) (void)accessor(a, *i);
        };
        check(adds.path_, string_at);
        // Keeps a typed pointer for the common string layout, so plain_key can read a path without
        // the type switch.
        if (adds.path_ && adds.path_->type_id() == arrow::Type::STRING) adds.utf8_paths_ = static_cast<const arrow::StringArray*>(adds.path_);
        check(adds.size_, int_at);
        // The non-null add rows are an upper limit for the rows that take() records, so the vector
        // does not have to grow.
        adds.rows_.reserve(static_cast<size_t>(adds.add_->length() - adds.add_->null_count()));
        check(adds.modification_time_, int_at);
        check(adds.base_row_id_, int_at);
        check(adds.default_row_commit_version_, int_at);
        check(adds.data_change_, bool_at);
        (void)as_struct(adds.deletion_vector_);
        if (adds.partition_values_) {
            auto* pv = adds.partition_values_;
            if (pv->type_id() != arrow::Type::MAP) throw ReadError{"expected a map column, found " + pv->type()->ToString()};
            auto* m = static_cast<const arrow::MapArray*>(pv);
            check(m->keys().get(), string_at);
            check(m->items().get(), string_at);
        }
    }

    // Decodes nothing yet: the reader and the column numbers are kept until load_statistics uses
    // them.
    static void defer_statistics(ParquetAdds& adds, std::string_view label, std::shared_ptr<parquet::arrow::FileReader> reader,
                                 std::vector<int> leaves) {
        adds.label_ = std::string(label);
        adds.reader_ = std::move(reader);
        adds.statistics_leaves_ = std::move(leaves);
    }

    // Whether row i holds an add; checks what a later AddFile build relies on.
    // The column types were checked by bind(); only validity is looked at per row.
    static bool take(ParquetAdds& adds, int64_t i) {
        // False lets read_rows try the row as another kind of action.
        if (adds.add_->IsNull(i) || !adds.path_ || adds.path_->IsNull(i)) return false;
        // add_file dereferences the size without a test, so a row without one must not get into
        // rows_.
        if (!adds.size_ || adds.size_->IsNull(i)) throw ReadError{"add action for '" + std::string(adds.path_at(i)) + "' without a size"};
        // The descriptor is built only for its checks and thrown away; a malformed one fails now
        // and not in add_file or key.
        if (adds.deletion_vector_ && adds.deletion_vector_->IsValid(i)) (void)dv_at(adds.deletion_vector_, i);
        adds.rows_.push_back(i);
        return true;
    }
};

ParquetAdds::ParquetAdds() = default;
// A move leaves the raw column pointers good, because they point into the arrays the object owns
// through shared pointers and not into the object itself.
ParquetAdds::ParquetAdds(ParquetAdds&&) noexcept = default;
ParquetAdds& ParquetAdds::operator=(ParquetAdds&&) noexcept = default;
ParquetAdds::~ParquetAdds() = default;

// Does nothing when no reader is kept, which is the case when nothing was deferred or the
// statistics are already loaded. After a failure the reader stays, so a later call tries again.
Result<void> ParquetAdds::load_statistics() {
    if (!reader_) return {};
    auto where = [&] { return "cannot read the statistics of checkpoint file " + label_ + ": "; };
    try {
        auto table = reader_->ReadTable(statistics_leaves_);
        if (!table.ok()) return fail(ErrorKind::InvalidLog, where() + table.status().ToString());
        auto combined = (*table)->CombineChunksToBatch();
        if (!combined.ok()) return fail(ErrorKind::InvalidLog, where() + combined.status().ToString());
        auto column = (*combined)->GetColumnByName("add");
        // Row numbers in rows_ came from the first decode and are used on this column too, so both
        // must have the same length.
        if (!column || column->length() != add_->length()) return fail(ErrorKind::InvalidLog, where() + "the add column changed");
        const arrow::StructArray* add = as_struct(column.get());
        const arrow::Array* stats = child(add, "stats");
        // Checks the type here, where ReadError is caught; add_file has no handler of its own.
        if (auto i = first_valid(stats)) (void)string_at(stats, *i);
        stats_ = stats;
        stats_parsed_ = child(add, "stats_parsed");
        // stats_ and stats_parsed_ point into this array, so it has to be kept alive along with
        // them.
        statistics_ = std::move(column);
        // Gives up the reader's hold on the file bytes and makes later calls return at once.
        reader_.reset();
        return {};
    } catch (const ReadError& e) {
        return fail(ErrorKind::InvalidLog, where() + e.message);
    } catch (const parquet::ParquetException& e) {
        return fail(ErrorKind::InvalidLog, where() + e.what());
    }
}

// Takes a row of the batch, while path() takes a position among the adds: with rows_ = {0, 2, 5},
// path(1) reads row 2. Recorded rows are known to have a path, hence the plain dereference.
std::string_view ParquetAdds::path_at(int64_t row) const { return *string_at(path_, row); }

std::string_view ParquetAdds::path(size_t n) const { return path_at(rows_[n]); }

// A shortcut that returns a view and allocates nothing. It gives nothing for an add with a
// deletion vector or a '%' in its path; the caller then has to use key(), which goes through
// file_key.
std::optional<std::string_view> ParquetAdds::plain_key(size_t n) const {
    const int64_t row = rows_[n];
    if (deletion_vector_ && deletion_vector_->IsValid(row)) return std::nullopt;
    std::string_view p = utf8_paths_ ? utf8_paths_->GetView(row) : path_at(row);
    if (p.find('%') != std::string_view::npos) return std::nullopt;
    return p;
}

std::string ParquetAdds::key(size_t n) const { return file_key(path(n), dv_at(deletion_vector_, rows_[n])); }

// Copies everything out of the Arrow arrays, so the result does not depend on this object. Before
// load_statistics has run, the statistics are simply absent.
AddFile ParquetAdds::add_file(size_t n) const {
    const int64_t i = rows_[n];
    AddFile a;
    a.path = std::string(path(n));
    for_each_map_entry(partition_values_, i, [&](std::string_view k, std::optional<std::string_view> v) {
        // A null partition value is kept as nullopt, so it stays distinct from an empty string.
        a.partition_values[std::string(k)] = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    });
    a.size = *int_at(size_, i);
    a.modification_time = int_at(modification_time_, i).value_or(0);
    a.data_change = bool_at(data_change_, i).value_or(true);
    // The text form wins when both are there; stats_parsed is turned into JSON only for rows whose
    // stats are null.
    if (auto s = string_at(stats_, i)) {
        a.stats = std::string(*s);
    } else if (stats_parsed_ && !stats_parsed_->IsNull(i)) {
        std::string text;
        // When the conversion fails, the partial text is dropped and the add has no statistics.
        if (value_json(stats_parsed_, i, text, 0)) a.stats = std::move(text);
    }
    a.deletion_vector = dv_at(deletion_vector_, i);
    a.base_row_id = int_at(base_row_id_, i);
    a.default_row_commit_version = int_at(default_row_commit_version_, i);
    return a;
}

namespace {

// Each row yields at most one action: the kinds are tried in a fixed order and the first match
// ends the row. A match needs a non-null struct and a non-null identifying field, such as the path
// or appId, so a struct that is present but empty falls through to the next kind.
void read_rows(const arrow::RecordBatch& batch, ParquetActions& result, const ParseOptions& options) {
    // An absent column gives null and turns its branch off; one that is not a struct throws. The
    // batch keeps its columns, so the raw pointer remains good after the local shared pointer is
    // gone.
    auto column = [&](std::string_view name) -> const arrow::StructArray* {
        auto c = batch.GetColumnByName(std::string(name));
        return c ? as_struct(c.get()) : nullptr;
    };
    ActionBatch& out = result.actions;
    ParquetAdds* adds = nullptr;
    if (auto add = batch.GetColumnByName("add")) {
        // Binding has to come before the loop, since take() reads the column pointers set there.
        ParquetAddsReader::bind(result.adds, std::move(add));
        adds = &result.adds;
    }
    const arrow::StructArray* remove = options.keep_removes ? column("remove") : nullptr;
    const arrow::StructArray* meta = column("metaData");
    const arrow::StructArray* proto = column("protocol");
    const arrow::StructArray* txn = column("txn");
    const arrow::StructArray* domain = column("domainMetadata");
    const arrow::StructArray* sidecar = column("sidecar");
    const arrow::StructArray* cpmeta = column("checkpointMetadata");

    for (int64_t i = 0; i < batch.num_rows(); ++i) {
        if (adds && ParquetAddsReader::take(*adds, i)) continue;
        if (remove && !remove->IsNull(i)) {
            if (auto path = string_at(child(remove, "path"), i)) {
                RemoveFile r;
                r.path = std::string(*path);
                r.deletion_vector = dv_at(child(remove, "deletionVector"), i);
                r.deletion_timestamp = int_at(child(remove, "deletionTimestamp"), i);
                r.data_change = bool_at(child(remove, "dataChange"), i).value_or(true);
                out.removes.push_back(std::move(r));
                continue;
            }
        }
        if (meta && !meta->IsNull(i)) {
            if (auto schema = string_at(child(meta, "schemaString"), i)) {
                // A second metaData row in the same file is an error instead of silently replacing
                // the first; protocol below follows the same rule.
                if (out.metadata) throw ReadError{"more than one metaData action"};
                Metadata m;
                m.schema_string = std::string(*schema);
                if (auto id = string_at(child(meta, "id"), i)) m.id = std::string(*id);
                if (auto n = string_at(child(meta, "name"), i)) m.name = std::string(*n);
                if (auto d = string_at(child(meta, "description"), i)) m.description = std::string(*d);
                // The format struct can be null on its own, in which case the defaults of Metadata
                // stay.
                if (auto* fmt = as_struct(child(meta, "format")); fmt && !fmt->IsNull(i)) {
                    if (auto p = string_at(child(fmt, "provider"), i)) m.format.provider = std::string(*p);
                    for_each_map_entry(child(fmt, "options"), i, [&](std::string_view k, std::optional<std::string_view> v) {
                        // Null values are skipped here, unlike partition values, where a null
                        // carries meaning.
                        if (v) m.format.options[std::string(k)] = std::string(*v);
                    });
                }
                m.partition_columns = string_list(child(meta, "partitionColumns"), i);
                m.created_time = int_at(child(meta, "createdTime"), i);
                for_each_map_entry(child(meta, "configuration"), i, [&](std::string_view k, std::optional<std::string_view> v) {
                    if (v) m.configuration[std::string(k)] = std::string(*v);
                });
                out.metadata = std::move(m);
                continue;
            }
        }
        if (proto && !proto->IsNull(i)) {
            if (auto r = int_at(child(proto, "minReaderVersion"), i)) {
                if (out.protocol) throw ReadError{"more than one protocol action"};
                Protocol p;
                p.min_reader_version = static_cast<int32_t>(*r);
                p.min_writer_version = static_cast<int32_t>(int_at(child(proto, "minWriterVersion"), i).value_or(0));
                const arrow::Array* rf = child(proto, "readerFeatures");
                const arrow::Array* wf = child(proto, "writerFeatures");
                // Assigned only when the list is there, because string_list would return the same
                // empty vector for a null.
                if (rf && !rf->IsNull(i)) p.reader_features = string_list(rf, i);
                if (wf && !wf->IsNull(i)) p.writer_features = string_list(wf, i);
                out.protocol = std::move(p);
                continue;
            }
        }
        if (txn && !txn->IsNull(i)) {
            if (auto app = string_at(child(txn, "appId"), i)) {
                Txn t;
                t.app_id = std::string(*app);
                t.version = int_at(child(txn, "version"), i).value_or(0);
                t.last_updated = int_at(child(txn, "lastUpdated"), i);
                out.txns.push_back(std::move(t));
                continue;
            }
        }
        if (domain && !domain->IsNull(i)) {
            if (auto d = string_at(child(domain, "domain"), i)) {
                DomainMetadata dm;
                dm.domain = std::string(*d);
                if (auto c = string_at(child(domain, "configuration"), i)) dm.configuration = std::string(*c);
                dm.removed = bool_at(child(domain, "removed"), i).value_or(false);
                out.domains.push_back(std::move(dm));
                continue;
            }
        }
        if (sidecar && !sidecar->IsNull(i)) {
            if (auto p = string_at(child(sidecar, "path"), i)) {
                Sidecar s;
                s.path = std::string(*p);
                s.size_in_bytes = int_at(child(sidecar, "sizeInBytes"), i).value_or(0);
                s.modification_time = int_at(child(sidecar, "modificationTime"), i).value_or(0);
                out.sidecars.push_back(std::move(s));
                continue;
            }
        }
        if (cpmeta && !cpmeta->IsNull(i)) {
            // As the last kind tried, this needs no continue; if several rows carry it, the last
            // one stays.
            if (auto v = int_at(child(cpmeta, "version"), i)) out.checkpoint_metadata = CheckpointMetadata{*v};
        }
    }
}


// Separates the leaves decoded later from those decoded at once. stats_parsed is a struct, so its
// leaves have longer paths and are matched by prefix.
bool statistics_leaf(std::string_view path) {
    return path == "add.stats" || path == "add.stats_parsed" || path.starts_with("add.stats_parsed.");
}

// The `leaves` of `file` as one table, each root field decoded on a thread of its own where one can
// be had (large checkpoints need it), by a reader of its own over the same bytes and footer. Not on
// Arrow's process-wide pool: a thread it cannot start ends the process.
arrow::Result<std::shared_ptr<arrow::Table>> read_leaves(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                                         const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                         const std::vector<int>& leaves) {
    const parquet::SchemaDescriptor* schema = metadata->schema();
    std::vector<std::vector<int>> fields;  // the leaves of each root field, in field order
    const parquet::schema::Node* root = nullptr;
    for (const int leaf : leaves) {
        // Leaves arrive in file order, so those of one root field are neighbours: leaves 0 and 1
        // under add and 2 under metaData give {{0, 1}, {2}}. The empty test opens the first group.
        if (schema->GetColumnRoot(leaf) != root || fields.empty()) {
            root = schema->GetColumnRoot(leaf);
            fields.emplace_back();
        }
        fields.back().push_back(leaf);
    }
    auto read = [&](size_t i) -> arrow::Result<std::shared_ptr<arrow::Table>> {
        // This runs on worker threads, where an escaping exception would end the process, so it is
        // turned into a status here.
        try {
            parquet::arrow::FileReaderBuilder builder;
            // Passing the metadata in spares each reader from parsing the footer again.
            ARROW_RETURN_NOT_OK(builder.Open(file, parquet::default_reader_properties(), metadata));
            ARROW_ASSIGN_OR_RAISE(auto reader, builder.Build());
            return reader->ReadTable(fields[i]);
        } catch (const parquet::ParquetException& e) {
            return arrow::Status::IOError(e.what());
        }
    };
    // Results come back in input order, so the columns keep the order of the file whichever thread
    // finishes first.
    auto tables = detail::parallel_map(fields.size(), read);
    arrow::FieldVector schema_fields;
    arrow::ChunkedArrayVector columns;
    for (auto& table : tables) {
        // Errors are looked at only after all reads have ended, and the first one in field order
        // is returned.
        ARROW_RETURN_NOT_OK(table.status());
        for (int c = 0; c < (*table)->num_columns(); ++c) {
            schema_fields.push_back((*table)->schema()->field(c));
            columns.push_back((*table)->column(c));
        }
    }
    return arrow::Table::Make(arrow::schema(std::move(schema_fields)), std::move(columns), metadata->num_rows());
}

}  // namespace

// A failure to read the bytes is reported as Io, whereas bytes that do not form a valid checkpoint
// are reported as InvalidLog.
Result<ParquetActions> read_parquet_action_columns(const ObjectStore& store, std::string_view key, ParseOptions options) {
    // The whole file is read once: the statistics columns are decoded later from these bytes.
    auto opened_file = store.open(key);
    if (!opened_file) return std::unexpected(opened_file.error());
    auto where = [&] { return "checkpoint file " + std::string(key); };
    auto size = (*opened_file)->GetSize();
    if (!size.ok()) return fail(ErrorKind::Io, "cannot read " + where() + ": " + size.status().ToString());
    auto bytes = (*opened_file)->ReadAt(0, *size);
    if (!bytes.ok()) return fail(ErrorKind::Io, "cannot read " + where() + ": " + bytes.status().ToString());
    // The buffer is shared with the readers, so the bytes outlive this function when a reader is
    // kept for the statistics.
    auto file = std::make_shared<arrow::io::BufferReader>(std::move(*bytes));
    try {
        parquet::arrow::FileReaderBuilder builder;
        auto opened = builder.Open(file);
        if (!opened.ok()) return fail(ErrorKind::InvalidLog, "cannot open " + where() + ": " + opened.ToString());
        auto reader = builder.Build();
        if (!reader.ok()) return fail(ErrorKind::InvalidLog, "cannot open " + where() + ": " + reader.status().ToString());
        const parquet::SchemaDescriptor* schema = (*reader)->parquet_reader()->metadata()->schema();
        std::vector<int> leaves, statistics_leaves;
        for (int c = 0; c < schema->num_columns(); ++c) {
            std::string path = schema->Column(c)->path()->ToDotString();
            if (!wanted_leaf(path, options.keep_removes)) continue;
            (statistics_leaf(path) ? statistics_leaves : leaves).push_back(c);
        }
        ParquetActions out;
        // A file with none of the wanted columns gives an empty result and not an error.
        if (leaves.empty()) return out;
        auto table = read_leaves(file, (*reader)->parquet_reader()->metadata(), leaves);
        if (!table.ok()) return fail(ErrorKind::InvalidLog, "cannot read " + where() + ": " + table.status().ToString());
        // Joining the chunks into one batch gives each row a single number for the whole file,
        // which rows_ depends on.
        auto combined = (*table)->CombineChunksToBatch();
        if (!combined.ok()) return fail(ErrorKind::InvalidLog, "cannot read " + where() + ": " + combined.status().ToString());
        read_rows(**combined, out, options);
        // Without adds nobody needs the statistics, so the reader is dropped and they are never
        // decoded.
        if (!out.adds.empty() && !statistics_leaves.empty()) {
            ParquetAddsReader::defer_statistics(out.adds, key, std::move(*reader), std::move(statistics_leaves));
        }
        return out;
    } catch (const ReadError& e) {
        return fail(ErrorKind::InvalidLog, "invalid action in " + where() + ": " + e.message);
    } catch (const parquet::ParquetException& e) {
        return fail(ErrorKind::InvalidLog, "cannot read " + where() + ": " + e.what());
    }
}

// The eager form: every add is built in full, in file order, including its statistics.
Result<ActionBatch> read_parquet_actions(const ObjectStore& store, std::string_view key, ParseOptions options) {
    auto read = read_parquet_action_columns(store, key, options);
    if (!read) return std::unexpected(read.error());
    // Has to come before the add_file calls below, which would otherwise return adds without
    // statistics.
    if (auto ok = read->adds.load_statistics(); !ok) return std::unexpected(ok.error());
    ActionBatch out = std::move(read->actions);
    out.adds.reserve(read->adds.size());
    for (size_t n = 0; n < read->adds.size(); ++n) out.adds.push_back(read->adds.add_file(n));
    return out;
}

}  // namespace quorvel::delta::kernel
