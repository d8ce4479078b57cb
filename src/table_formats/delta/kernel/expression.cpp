/*
 * Builds expression trees over columns and uses them in two ways: to judge from statistics whether
 * any row could match a predicate, and to compute values over Arrow record batches. may_match
 * walks a tree with skip_eval, which tracks sets of possible outcomes and widens them wherever
 * something is unknown. evaluate, evaluate_predicate and apply_transform walk it with eval_datum,
 * which calls Arrow compute kernels and so needs ensure_compute first. Nodes are const once built,
 * so subtrees can be shared. Both walks must agree on null logic and on empty AND and OR, or
 * skipping would drop rows that evaluation keeps.
 */
#include "table_formats/delta/kernel/expression.hpp"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/decimal.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "support/data_memory/data_memory_pool.hpp"

namespace quorvel::delta::kernel {
namespace {

ExprPtr make(Expression e) { return std::make_shared<const Expression>(std::move(e)); }

// Used for messages and printed expressions only: a dot inside a name cannot be told from a level
// separator afterwards.
std::string join_path(const std::vector<std::string>& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += path[i];
    }
    return out;
}

// Keeps each path as a vector, so field b of struct a stays distinct from a column named "a.b".
// The set removes duplicates.
void collect_columns(const Expression& e, std::set<std::vector<std::string>>& out) {
    if (e.kind == ExprKind::Column) out.insert(e.column);
    for (const auto& c : e.children) collect_columns(*c, out);
}

// ---- scalar ordering -------------------------------------------------------------------

bool is_int_type(arrow::Type::type t) {
    // Signed integers only; unsigned types find no branch in compare_scalars and end up as not
    // comparable.
    return t == arrow::Type::INT8 || t == arrow::Type::INT16 || t == arrow::Type::INT32 || t == arrow::Type::INT64;
}

// Reads the value without looking at is_valid; compare_scalars rejects null scalars before it gets
// here.
std::optional<int64_t> integer_value(const arrow::Scalar& s) {
    switch (s.type->id()) {
        case arrow::Type::INT8: return static_cast<const arrow::Int8Scalar&>(s).value;
        case arrow::Type::INT16: return static_cast<const arrow::Int16Scalar&>(s).value;
        case arrow::Type::INT32: return static_cast<const arrow::Int32Scalar&>(s).value;
        case arrow::Type::INT64: return static_cast<const arrow::Int64Scalar&>(s).value;
        default: return std::nullopt;
    }
}

// Accepts integers as well, so that an integer can be compared with a float. Two integers are
// compared exactly before this is needed.
std::optional<double> double_value(const arrow::Scalar& s) {
    if (auto i = integer_value(s)) return static_cast<double>(*i);
    if (s.type->id() == arrow::Type::FLOAT) return static_cast<const arrow::FloatScalar&>(s).value;
    if (s.type->id() == arrow::Type::DOUBLE) return static_cast<const arrow::DoubleScalar&>(s).value;
    return std::nullopt;
}

// Yields the unscaled value with its scale; an integer counts as a decimal of scale 0, so 7
// becomes (7, 0).
std::optional<std::pair<arrow::Decimal128, int32_t>> decimal_value(const arrow::Scalar& s) {
    if (s.type->id() == arrow::Type::DECIMAL128) {
        return std::pair{arrow::Decimal128(static_cast<const arrow::Decimal128Scalar&>(s).value),
                         static_cast<const arrow::Decimal128Type&>(*s.type).scale()};
    }
    if (auto i = integer_value(s)) return std::pair{arrow::Decimal128(*i), int32_t{0}};
    return std::nullopt;
}

// Brings dates and timestamps of any unit to microseconds, so that they can be compared with each
// other. Day 1 becomes 86400000000.
std::optional<int64_t> micros_value(const arrow::Scalar& s) {
    if (s.type->id() == arrow::Type::DATE32) {
        return static_cast<int64_t>(static_cast<const arrow::Date32Scalar&>(s).value) * 86400LL * 1000000LL;
    }
    if (s.type->id() == arrow::Type::TIMESTAMP) {
        int64_t v = static_cast<const arrow::TimestampScalar&>(s).value;
        switch (static_cast<const arrow::TimestampType&>(*s.type).unit()) {
            case arrow::TimeUnit::SECOND: return v * 1000000;
            case arrow::TimeUnit::MILLI: return v * 1000;
            case arrow::TimeUnit::MICRO: return v;
            case arrow::TimeUnit::NANO: return v / 1000;
        }
    }
    return std::nullopt;
}

// The view points into the scalar's own buffer and must not outlive the scalar.
std::optional<std::string_view> bytes_value(const arrow::Scalar& s) {
    switch (s.type->id()) {
        case arrow::Type::STRING:
        case arrow::Type::BINARY:
        case arrow::Type::LARGE_STRING:
        case arrow::Type::LARGE_BINARY:
        case arrow::Type::STRING_VIEW:
        case arrow::Type::BINARY_VIEW:
        case arrow::Type::FIXED_SIZE_BINARY: return static_cast<const arrow::BaseBinaryScalar&>(s).view();
        default: return std::nullopt;
    }
}

bool is_text(arrow::Type::type t) {
    return t == arrow::Type::STRING || t == arrow::Type::LARGE_STRING || t == arrow::Type::STRING_VIEW;
}

// Needs only operator<, which Decimal128 also has. A NaN would come out as equal to everything, so
// callers filter NaN first.
template <class T>
int cmp(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// ---- data skipping ------------------------------------------------------------------------

using Possible = uint8_t;
// A set of outcomes a predicate may have over the rows, one bit for each. For example 5 (kTrue |
// kNull) says that some rows may give true or null but none gives false. kAll means nothing is
// known.
constexpr Possible kTrue = 1, kFalse = 2, kNull = 4, kAll = 7;

Possible truth(bool v) { return v ? kTrue : kFalse; }

// Combines every possible outcome of one side with every one of the other, with false winning over
// null. Sets 5 and kTrue give 5, while 5 and kFalse give kFalse. The sides are treated as
// independent, so `x AND NOT x` may still report true; that costs a skip but drops no rows.
Possible and3(Possible a, Possible b) {
    Possible out = 0;
    for (Possible x : {kTrue, kFalse, kNull}) {
        if (!(a & x)) continue;
        for (Possible y : {kTrue, kFalse, kNull}) {
            if (!(b & y)) continue;
            if (x == kFalse || y == kFalse) out |= kFalse;
            else if (x == kNull || y == kNull) out |= kNull;
            else out |= kTrue;
        }
    }
    return out;
}

// The mirror of and3, with true winning over null: 6 (kFalse | kNull) with kFalse stays 6, and
// with kTrue becomes kTrue.
Possible or3(Possible a, Possible b) {
    Possible out = 0;
    for (Possible x : {kTrue, kFalse, kNull}) {
        if (!(a & x)) continue;
        for (Possible y : {kTrue, kFalse, kNull}) {
            if (!(b & y)) continue;
            if (x == kTrue || y == kTrue) out |= kTrue;
            else if (x == kNull || y == kNull) out |= kNull;
            else out |= kFalse;
        }
    }
    return out;
}

// Swaps true and false and leaves null in place, so 5 (kTrue | kNull) becomes 6 (kFalse | kNull).
Possible not3(Possible a) {
    Possible out = a & kNull;
    if (a & kTrue) out |= kFalse;
    if (a & kFalse) out |= kTrue;
    return out;
}

// A known value of an operand: a literal, or a column the statistics give exactly.
std::shared_ptr<arrow::Scalar> known(const Expression& e, const SkippingStats& stats) {
    // A null pointer means the value is unknown, whereas a pointer to an invalid scalar means it
    // is known to be null. Callers treat the two differently.
    if (e.kind == ExprKind::Literal) return e.literal;
    if (e.kind == ExprKind::Column) return stats.exact(e.column);
    return nullptr;
}

// A null operand makes the comparison null. Values with no order between them, such as NaN or
// unrelated types, give kAll, so nothing is skipped because of them.
Possible compare_known(CompareOp op, const arrow::Scalar& a, const arrow::Scalar& b) {
    if (!a.is_valid || !b.is_valid) return kNull;
    auto c = compare_scalars(a, b);
    if (!c) return kAll;
    switch (op) {
        case CompareOp::LessThan: return truth(*c < 0);
        case CompareOp::GreaterThan: return truth(*c > 0);
        case CompareOp::Equal: return truth(*c == 0);
    }
    return kAll;
}

// column <op> value, from the column's bounds and null count.
Possible compare_with_stats(CompareOp op, const std::vector<std::string>& col, const arrow::Scalar& value, const SkippingStats& stats) {
    // Comparing with a null gives null for every row, whatever the bounds are.
    if (!value.is_valid) return kNull;
    auto nulls = stats.null_count(col);
    auto rows = stats.row_count();
    // Without a null count, nulls have to be assumed possible.
    Possible nullable = (nulls && *nulls == 0) ? 0 : kNull;
    // The test for rows above 0 keeps an empty input, where 0 equals 0, from being taken for an
    // all-null column.
    if (nulls && rows && *nulls == *rows && *rows > 0) return kNull;  // every row is null
    auto mn = stats.min(col, *value.type);
    auto mx = stats.max(col, *value.type);
    // Left empty when a bound is missing, null or not comparable with the value; the switch below
    // then assumes the outcome that this bound could have ruled out.
    std::optional<int> min_cmp, max_cmp;  // bound vs value
    if (mn && mn->is_valid) min_cmp = compare_scalars(*mn, value);
    if (mx && mx->is_valid) max_cmp = compare_scalars(*mx, value);
    Possible out = nullable;
    switch (op) {
        case CompareOp::LessThan:
            // Some row can be below the value only if the minimum is. With bounds 10 to 20, `< 10`
            // leaves kFalse, so the rows can be skipped, while `< 15` leaves both outcomes.
            if (!min_cmp || *min_cmp < 0) out |= kTrue;
            if (!max_cmp || *max_cmp >= 0) out |= kFalse;
            break;
        case CompareOp::GreaterThan:
            // With bounds 10 to 20, `> 20` leaves kFalse because the maximum is not above 20, and
            // `> 5` leaves kTrue because the minimum already is.
            if (!max_cmp || *max_cmp > 0) out |= kTrue;
            if (!min_cmp || *min_cmp <= 0) out |= kFalse;
            break;
        case CompareOp::Equal:
            // True is possible while the value lies within the bounds. False is ruled out only
            // when both bounds equal the value, as with 5 to 5 and `= 5`.
            if (!min_cmp || !max_cmp || (*min_cmp <= 0 && *max_cmp >= 0)) out |= kTrue;
            if (!min_cmp || !max_cmp || *min_cmp != 0 || *max_cmp != 0) out |= kFalse;
            break;
    }
    return out;
}

// For swapping the operands, not for negating: `5 < x` becomes `x > 5`. Equality reads the same
// both ways.
CompareOp flip(CompareOp op) {
    if (op == CompareOp::LessThan) return CompareOp::GreaterThan;
    if (op == CompareOp::GreaterThan) return CompareOp::LessThan;
    return op;
}

// Returns a set that covers every outcome the rows can have; it may hold too many but must not
// miss one, since may_match drops rows on a missing kTrue. Malformed nodes and unknown values
// therefore give kAll rather than an error.
Possible skip_eval(const Expression& e, const SkippingStats& stats, int depth) {
    // Bounds the recursion. Giving up here only loses a chance to skip, while eval_datum has to
    // fail at the same depth.
    if (depth > 256) return kAll;
    switch (e.kind) {
        case ExprKind::Literal:
            if (!e.literal || !e.literal->is_valid) return kNull;
            if (e.literal->type->id() != arrow::Type::BOOL) return kAll;
            return truth(static_cast<const arrow::BooleanScalar&>(*e.literal).value);
        case ExprKind::Column: {
            // A bare boolean column can be decided only when its value is known exactly; bounds
            // are not consulted here.
            auto v = stats.exact(e.column);
            if (!v) return kAll;
            if (!v->is_valid) return kNull;
            if (v->type->id() != arrow::Type::BOOL) return kAll;
            return truth(static_cast<const arrow::BooleanScalar&>(*v).value);
        }
        case ExprKind::Not: return e.children.size() == 1 ? not3(skip_eval(*e.children[0], stats, depth + 1)) : kAll;
        case ExprKind::IsNull: {
            if (e.children.size() != 1) return kAll;
            const Expression& operand = *e.children[0];
            if (auto v = known(operand, stats)) return truth(!v->is_valid);
            // IS NULL itself is never null, so kNull is left out even when nothing is known about
            // the operand.
            if (operand.kind != ExprKind::Column) return kTrue | kFalse;
            auto nulls = stats.null_count(operand.column);
            auto rows = stats.row_count();
            if (!nulls) return kTrue | kFalse;
            // With 100 rows, a null count of 0 gives kFalse, 100 gives kTrue and 3 gives both.
            Possible out = 0;
            if (*nulls > 0) out |= kTrue;
            if (!rows || *nulls < *rows) out |= kFalse;
            // Zero nulls in zero rows sets neither bit. An empty set would make and3 and or3 above
            // it empty too, so kFalse stands in.
            return out ? out : kFalse;
        }
        case ExprKind::Compare: {
            if (e.children.size() != 2) return kAll;
            const Expression& l = *e.children[0];
            const Expression& r = *e.children[1];
            auto lv = known(l, stats);
            auto rv = known(r, stats);
            if (lv && rv) return compare_known(e.op, *lv, *rv);
            if (rv && l.kind == ExprKind::Column) return compare_with_stats(e.op, l.column, *rv, stats);
            // The statistics helper expects the column on the left, so the operator is flipped
            // along with the operands.
            if (lv && r.kind == ExprKind::Column) return compare_with_stats(flip(e.op), r.column, *lv, stats);
            // Two columns without exact values, or a nested operand, cannot be decided from bounds
            // here.
            return kAll;
        }
        case ExprKind::And: {
            // kTrue is neutral for and3, so an AND without children is true, as in eval_datum.
            Possible acc = kTrue;
            for (const auto& c : e.children) acc = and3(acc, skip_eval(*c, stats, depth + 1));
            return acc;
        }
        case ExprKind::Or: {
            Possible acc = kFalse;
            // kFalse is neutral for or3, so an OR without children is false.
            for (const auto& c : e.children) acc = or3(acc, skip_eval(*c, stats, depth + 1));
            return acc;
        }
        case ExprKind::Struct: return kAll;
    }
    return kAll;
}

// ---- row evaluation ----------------------------------------------------------------------

Result<arrow::Datum> eval_datum(const Expression& e, const arrow::RecordBatch& batch, int depth);

// Runs a kernel by its registered name, with its allocations taken from the data memory pool, and
// turns an Arrow failure into an Error that names the function.
Result<arrow::Datum> call(const std::string& fn, std::vector<arrow::Datum> args) {
    arrow::compute::ExecContext ctx(support::data_memory_pool());
    auto r = arrow::compute::CallFunction(fn, args, &ctx);
    if (!r.ok()) return fail(ErrorKind::Expression, "evaluating " + fn + ": " + r.status().ToString());
    return *r;
}

// Takes the first name from the batch and each further name from the struct found so far. Names
// must match the batch's own, since nothing is renamed here.
Result<std::shared_ptr<arrow::Array>> resolve_column(const std::vector<std::string>& path, const arrow::RecordBatch& batch) {
    if (path.empty()) return fail(ErrorKind::Expression, "empty column reference");
    std::shared_ptr<arrow::Array> current = batch.GetColumnByName(path[0]);
    if (!current) return fail(ErrorKind::Expression, "column '" + path[0] + "' is not in the batch");
    for (size_t i = 1; i < path.size(); ++i) {
        if (current->type_id() != arrow::Type::STRUCT) {
            return fail(ErrorKind::Expression, "column '" + join_path(path) + "' goes through a non-struct field");
        }
        auto& s = static_cast<const arrow::StructArray&>(*current);
        auto child = s.GetFieldByName(path[i]);
        if (!child) return fail(ErrorKind::Expression, "column '" + join_path(path) + "' is not in the batch");
        // A null struct makes its fields null.
        if (s.null_count() > 0) {
            // Merges the struct's nulls into the child. The child's own bitmap does not record
            // them, so values stored under a null struct would otherwise look like real data.
            auto flat = s.GetFlattenedField(s.struct_type()->GetFieldIndex(path[i]));
            if (!flat.ok()) return fail(ErrorKind::Expression, flat.status().ToString());
            child = *flat;
        }
        current = child;
    }
    return current;
}

// Computes one node after its operands. Literals stay scalars, which lets kernels apply them to a
// whole column without expanding them, so the result may be a scalar even for a batch of many
// rows; to_array expands it at the end.
Result<arrow::Datum> eval_datum(const Expression& e, const arrow::RecordBatch& batch, int depth) {
    if (depth > 256) return fail(ErrorKind::Expression, "expression nested too deeply");
    switch (e.kind) {
        case ExprKind::Literal:
            if (!e.literal) return fail(ErrorKind::Expression, "literal without a value");
            return arrow::Datum(e.literal);
        case ExprKind::Column: {
            auto col = resolve_column(e.column, batch);
            if (!col) return std::unexpected(col.error());
            return arrow::Datum(*col);
        }
        case ExprKind::Not:
        case ExprKind::IsNull: {
            if (e.children.size() != 1) return fail(ErrorKind::Expression, "unary expression needs one operand");
            auto v = eval_datum(*e.children[0], batch, depth + 1);
            if (!v) return v;
            // `invert` keeps nulls as null, while `is_null` answers true or false for every row.
            return call(e.kind == ExprKind::Not ? "invert" : "is_null", {*v});
        }
        case ExprKind::Compare: {
            if (e.children.size() != 2) return fail(ErrorKind::Expression, "comparison needs two operands");
            auto l = eval_datum(*e.children[0], batch, depth + 1);
            if (!l) return l;
            auto r = eval_datum(*e.children[1], batch, depth + 1);
            if (!r) return r;
            // These kernels return null where either side is null, matching compare_known.
            const char* fn = e.op == CompareOp::LessThan ? "less" : e.op == CompareOp::GreaterThan ? "greater" : "equal";
            return call(fn, {*l, *r});
        }
        case ExprKind::And:
        case ExprKind::Or: {
            // The scalar is true for AND and false for OR, the neutral value of each.
            if (e.children.empty()) return arrow::Datum(std::make_shared<arrow::BooleanScalar>(e.kind == ExprKind::And));
            auto acc = eval_datum(*e.children[0], batch, depth + 1);
            if (!acc) return acc;
            for (size_t i = 1; i < e.children.size(); ++i) {
                auto next = eval_datum(*e.children[i], batch, depth + 1);
                if (!next) return next;
                // The Kleene kernels make `false AND null` false and `true OR null` true, which
                // and3 and or3 rely on; Arrow's plain `and` and `or` would give null. There is no
                // short circuit, so an error in a later operand fails the whole expression.
                acc = call(e.kind == ExprKind::And ? "and_kleene" : "or_kleene", {*acc, *next});
                if (!acc) return acc;
            }
            return acc;
        }
        case ExprKind::Struct: return fail(ErrorKind::Expression, "a struct expression is evaluated by apply_transform");
    }
    return fail(ErrorKind::Expression, "unknown expression");
}

// `rows` matters only for scalars: a literal over a batch of 1000 rows is repeated 1000 times.
Result<std::shared_ptr<arrow::Array>> to_array(const arrow::Datum& d, int64_t rows) {
    if (d.is_array()) return d.make_array();
    if (d.is_scalar()) {
        auto a = arrow::MakeArrayFromScalar(*d.scalar(), rows, support::data_memory_pool());
        if (!a.ok()) return fail(ErrorKind::Expression, a.status().ToString());
        return *a;
    }
    if (d.is_chunked_array()) {
        auto c = arrow::Concatenate(d.chunked_array()->chunks(), support::data_memory_pool());
        if (!c.ok()) return fail(ErrorKind::Expression, c.status().ToString());
        return *c;
    }
    return fail(ErrorKind::Expression, "expression did not produce an array");
}

// The validity bitmap of `a` starting at bit 0 (a slice's bitmap starts at its offset); none
// without nulls.
Result<std::shared_ptr<arrow::Buffer>> validity_from_zero(const arrow::Array& a) {
    // An absent buffer is how Arrow marks an array without nulls.
    if (a.null_count() == 0 || !a.null_bitmap()) return std::shared_ptr<arrow::Buffer>();
    if (a.offset() == 0) return a.null_bitmap();
    // For a slice at offset 3 with length 5, bits 3 to 7 are copied to bits 0 to 4.
    auto copy = arrow::internal::CopyBitmap(arrow::default_memory_pool(), a.null_bitmap_data(), a.offset(), a.length());
    if (!copy.ok()) return fail(ErrorKind::Expression, copy.status().ToString());
    return std::shared_ptr<arrow::Buffer>(std::move(*copy));
}

// Looks at the outermost type and its number of children only; retype checks the deeper levels as
// it descends.
bool same_shape(const arrow::DataType& a, const arrow::DataType& b) {
    return a.id() == b.id() && a.num_fields() == b.num_fields();
}

// Gives an array the target type. The physical and the logical type of a column differ in field
// names (column mapping renames fields at every depth, inside list elements and map entries too):
// nested data is kept by position. Other differences (widened numbers, dates to timestamps) go
// through a safe cast.
Result<std::shared_ptr<arrow::Array>> retype(const std::shared_ptr<arrow::Array>& array, const std::shared_ptr<arrow::DataType>& target) {
    // The common case hands back the same array without copying.
    if (array->type()->Equals(*target)) return array;
    if (array->type_id() == arrow::Type::STRUCT && same_shape(*array->type(), *target)) {
        auto& s = static_cast<const arrow::StructArray&>(*array);
        arrow::ArrayVector children;
        // Children are matched by position, so a physical field "col-1" takes the name of the
        // logical field in the same place. A file whose fields come in another order would need
        // reordering before this.
        for (int i = 0; i < target->num_fields(); ++i) {
            auto c = retype(s.field(i), target->field(i)->type());  // field(i) is sliced like the struct
            if (!c) return c;
            children.push_back(*c);
        }
        // The children already start at the struct's first row, so the bitmap must as well, and
        // the new struct gets offset 0. Reusing the bitmap of a sliced struct would shift its
        // nulls onto other rows.
        auto bitmap = validity_from_zero(s);
        if (!bitmap) return std::unexpected(bitmap.error());
        auto out = arrow::StructArray::Make(children, target->fields(), *bitmap, s.null_count(), 0);
        if (!out.ok()) return fail(ErrorKind::Expression, out.status().ToString());
        return std::shared_ptr<arrow::Array>(*out);
    }
    if (array->type_id() == arrow::Type::LIST && same_shape(*array->type(), *target)) {
        // values() is the whole child, not cut to the slice. Offsets buffer, bitmap and array
        // offset are therefore kept together unchanged; dropping the offset would pair rows with
        // the wrong lists.
        auto& l = static_cast<const arrow::ListArray&>(*array);
        auto values = retype(l.values(), target->field(0)->type());
        if (!values) return values;
        return std::shared_ptr<arrow::Array>(std::make_shared<arrow::ListArray>(target, l.length(), l.value_offsets(), *values,
                                                                                l.null_bitmap(), l.null_count(), l.offset()));
    }
    if (array->type_id() == arrow::Type::LARGE_LIST && same_shape(*array->type(), *target)) {
        auto& l = static_cast<const arrow::LargeListArray&>(*array);
        auto values = retype(l.values(), target->field(0)->type());
        if (!values) return values;
        return std::shared_ptr<arrow::Array>(std::make_shared<arrow::LargeListArray>(
            target, l.length(), l.value_offsets(), *values, l.null_bitmap(), l.null_count(), l.offset()));
    }
    if (array->type_id() == arrow::Type::MAP && same_shape(*array->type(), *target)) {
        auto& m = static_cast<const arrow::MapArray&>(*array);
        const auto& map = static_cast<const arrow::MapType&>(*target);
        // Keys and items are converted in full, as with lists, so the map's own offsets still fit
        // the rebuilt entries. Nulls belong to the map's bitmap, so the entries struct gets none.
        auto keys = retype(m.keys(), map.key_type());
        if (!keys) return keys;
        auto items = retype(m.items(), map.item_type());
        if (!items) return items;
        auto entries = arrow::StructArray::Make({*keys, *items}, {map.key_field(), map.item_field()});
        if (!entries.ok()) return fail(ErrorKind::Expression, entries.status().ToString());
        return std::shared_ptr<arrow::Array>(std::make_shared<arrow::MapArray>(target, m.length(), m.value_offsets(), *entries,
                                                                               m.null_bitmap(), m.null_count(), m.offset()));
    }
    // An untyped null column, such as one from a null literal, has no values to convert and
    // becomes nulls of the target type.
    if (array->type_id() == arrow::Type::NA) {
        auto nulls = arrow::MakeArrayOfNull(target, array->length(), support::data_memory_pool());
        if (!nulls.ok()) return fail(ErrorKind::Expression, nulls.status().ToString());
        return *nulls;
    }
    arrow::compute::ExecContext ctx(support::data_memory_pool());
    // Safe options make the cast fail instead of losing data: 300 to int8 is an error, not a
    // wrapped number.
    auto cast = arrow::compute::Cast(array, target, arrow::compute::CastOptions::Safe(), &ctx);
    if (!cast.ok()) {
        return fail(ErrorKind::Expression, "cannot convert " + array->type()->ToString() + " to " + target->ToString() + ": " +
                                               cast.status().ToString());
    }
    return cast->make_array();
}

}  // namespace

// NOT, IS NULL and comparisons reach their operands with at(), which throws if one is missing.
// evaluate_predicate prints a predicate only after evaluation has checked the operand counts.
std::string Expression::to_string() const {
    auto list = [&](const char* sep) {
        std::string out = "(";
        for (size_t i = 0; i < children.size(); ++i) {
            if (i) out += sep;
            out += children[i]->to_string();
        }
        return out + ")";
    };
    switch (kind) {
        case ExprKind::Literal: return literal ? literal->ToString() : "?";
        case ExprKind::Column: return join_path(column);
        case ExprKind::Not: return "NOT " + children.at(0)->to_string();
        case ExprKind::IsNull: return children.at(0)->to_string() + " IS NULL";
        case ExprKind::Compare: {
            const char* o = op == CompareOp::LessThan ? " < " : op == CompareOp::GreaterThan ? " > " : " = ";
            return "(" + children.at(0)->to_string() + o + children.at(1)->to_string() + ")";
        }
        case ExprKind::And: return list(" AND ");
        case ExprKind::Or: return list(" OR ");
        case ExprKind::Struct: return "STRUCT" + list(", ");
    }
    return "?";
}

// A null pointer is not rejected here; evaluating the node then fails with "literal without a
// value". A null of some type is passed as an invalid scalar instead.
ExprPtr literal(std::shared_ptr<arrow::Scalar> value) {
    Expression e;
    e.kind = ExprKind::Literal;
    e.literal = std::move(value);
    return make(std::move(e));
}
ExprPtr boolean_literal(bool value) { return literal(std::make_shared<arrow::BooleanScalar>(value)); }
// The name is one path element even if it holds dots; a field inside a struct needs column_path.
ExprPtr column(std::string name) { return column_path({std::move(name)}); }
ExprPtr column_path(std::vector<std::string> path) {
    Expression e;
    e.kind = ExprKind::Column;
    e.column = std::move(path);
    return make(std::move(e));
}
ExprPtr not_(ExprPtr operand) {
    Expression e;
    e.kind = ExprKind::Not;
    e.children = {std::move(operand)};
    return make(std::move(e));
}
ExprPtr is_null(ExprPtr operand) {
    Expression e;
    e.kind = ExprKind::IsNull;
    e.children = {std::move(operand)};
    return make(std::move(e));
}
// Operand types are not checked while building. A mismatch shows up when a batch is evaluated, and
// skipping treats it as unknown.
ExprPtr compare(CompareOp op, ExprPtr left, ExprPtr right) {
    Expression e;
    e.kind = ExprKind::Compare;
    e.op = op;
    e.children = {std::move(left), std::move(right)};
    return make(std::move(e));
}
ExprPtr equal(ExprPtr l, ExprPtr r) { return compare(CompareOp::Equal, std::move(l), std::move(r)); }
ExprPtr less_than(ExprPtr l, ExprPtr r) { return compare(CompareOp::LessThan, std::move(l), std::move(r)); }
ExprPtr greater_than(ExprPtr l, ExprPtr r) { return compare(CompareOp::GreaterThan, std::move(l), std::move(r)); }
// No items means true, and a single item is returned as it is, without a wrapping node.
ExprPtr and_(std::vector<ExprPtr> items) {
    if (items.empty()) return boolean_literal(true);
    if (items.size() == 1) return items[0];
    Expression e;
    e.kind = ExprKind::And;
    e.children = std::move(items);
    return make(std::move(e));
}
// No items means false, so a filter built from an empty list of alternatives matches nothing.
ExprPtr or_(std::vector<ExprPtr> items) {
    if (items.empty()) return boolean_literal(false);
    if (items.size() == 1) return items[0];
    Expression e;
    e.kind = ExprKind::Or;
    e.children = std::move(items);
    return make(std::move(e));
}
// Expects one child for each output column, in schema order. Only apply_transform can use such a
// node; eval_datum rejects it.
ExprPtr struct_of(std::vector<ExprPtr> fields) {
    Expression e;
    e.kind = ExprKind::Struct;
    e.children = std::move(fields);
    return make(std::move(e));
}

// Sorted by path and free of duplicates, since the paths pass through a set.
std::vector<std::vector<std::string>> referenced_columns(const Expression& expr) {
    std::set<std::vector<std::string>> cols;
    collect_columns(expr, cols);
    return {cols.begin(), cols.end()};
}

// Claims no exact value for any column, which leaves comparisons to the bounds and the null count.
std::shared_ptr<arrow::Scalar> SkippingStats::exact(const std::vector<std::string>&) const { return nullptr; }

// A filter keeps only rows that are true, so a set of false and null (6) counts as no match. A
// true answer does not promise a matching row.
bool may_match(const Expression& predicate, const SkippingStats& stats) { return (skip_eval(predicate, stats, 0) & kTrue) != 0; }

// An empty result means there is no order between the two, and skipping reads it as unknown. The
// branches run from exact to approximate: integers, then decimals, and doubles only where one side
// is a float.
std::optional<int> compare_scalars(const arrow::Scalar& a, const arrow::Scalar& b) {
    if (!a.is_valid || !b.is_valid) return std::nullopt;
    auto ta = a.type->id(), tb = b.type->id();
    if (is_int_type(ta) && is_int_type(tb)) return cmp(*integer_value(a), *integer_value(b));
    if (ta == arrow::Type::DECIMAL128 || tb == arrow::Type::DECIMAL128) {
        auto da = decimal_value(a), db = decimal_value(b);
        if (da && db) {
            // Both sides move to the larger scale: 1.5 and 1.25 are stored as 15 and 125, become
            // 150 and 125, and compare as greater.
            int32_t scale = std::max(da->second, db->second);
            auto ra = da->first.Rescale(da->second, scale);
            auto rb = db->first.Rescale(db->second, scale);
            // Rescaling can exceed 128 bits; reporting no order avoids comparing a damaged value.
            if (!ra.ok() || !rb.ok()) return std::nullopt;
            return cmp(*ra, *rb);
        }
        // Reached when one side is neither decimal nor integer. A float is then compared with the
        // decimal as a double, and other types yield no value.
        auto as_double = [](const arrow::Scalar& s, const std::optional<std::pair<arrow::Decimal128, int32_t>>& d) {
            return d ? std::optional<double>(d->first.ToDouble(d->second)) : double_value(s);
        };
        auto fa = as_double(a, da), fb = as_double(b, db);
        if (!fa || !fb || std::isnan(*fa) || std::isnan(*fb)) return std::nullopt;
        return cmp(*fa, *fb);
    }
    if (auto fa = double_value(a), fb = double_value(b); fa && fb) {
        if (std::isnan(*fa) || std::isnan(*fb)) return std::nullopt;
        return cmp(*fa, *fb);
    }
    if (ta == arrow::Type::BOOL && tb == arrow::Type::BOOL) {
        return cmp(static_cast<const arrow::BooleanScalar&>(a).value, static_cast<const arrow::BooleanScalar&>(b).value);
    }
    if (auto ma = micros_value(a), mb = micros_value(b); ma && mb) return cmp(*ma, *mb);
    if (auto ba = bytes_value(a), bb = bytes_value(b); ba && bb) {
        // Text and raw bytes are not compared, even when their contents match.
        if (is_text(ta) != is_text(tb)) return std::nullopt;
        // Compares bytes as unsigned values, which for UTF-8 is also code point order.
        int c = ba->compare(*bb);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return std::nullopt;
}

// Registers the compute kernels that call() and Cast look up by name. call_once makes concurrent
// first users wait until that is done.
void ensure_compute() {
    static std::once_flag once;
    std::call_once(once, [] { (void)arrow::compute::Initialize(); });
}

// The result has one value for each row of the batch, even when the expression is a constant.
Result<std::shared_ptr<arrow::Array>> evaluate(const Expression& expr, const arrow::RecordBatch& batch) {
    ensure_compute();
    auto d = eval_datum(expr, batch, 0);
    if (!d) return std::unexpected(d.error());
    return to_array(*d, batch.num_rows());
}

// Nulls stay null in the mask, so the caller has to treat them as not matching.
Result<std::shared_ptr<arrow::BooleanArray>> evaluate_predicate(const Expression& predicate, const arrow::RecordBatch& batch) {
    auto a = evaluate(predicate, batch);
    if (!a) return std::unexpected(a.error());
    // A predicate that is an untyped null literal has no boolean type yet; it becomes an all-null
    // mask.
    if ((*a)->type_id() == arrow::Type::NA) {
        auto nulls = arrow::MakeArrayOfNull(arrow::boolean(), batch.num_rows(), support::data_memory_pool());
        if (!nulls.ok()) return fail(ErrorKind::Expression, nulls.status().ToString());
        return std::static_pointer_cast<arrow::BooleanArray>(*nulls);
    }
    if ((*a)->type_id() != arrow::Type::BOOL) {
        return fail(ErrorKind::Expression, "predicate " + predicate.to_string() + " is not boolean but " + (*a)->type()->ToString());
    }
    return std::static_pointer_cast<arrow::BooleanArray>(*a);
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_transform(const ExprPtr& transform, const std::shared_ptr<arrow::RecordBatch>& batch,
                                                            const std::shared_ptr<arrow::Schema>& output) {
    // Without a transform the batch passes through untouched and `output` is not consulted.
    if (!transform) return batch;
    ensure_compute();
    // The count has to match before the loop indexes the children by output field.
    if (transform->kind != ExprKind::Struct || static_cast<int>(transform->children.size()) != output->num_fields()) {
        return fail(ErrorKind::Expression, "transform does not match the output schema (" + std::to_string(output->num_fields()) + " fields)");
    }
    arrow::ArrayVector columns;
    for (int i = 0; i < output->num_fields(); ++i) {
        // Children are evaluated one by one because eval_datum rejects the struct node around
        // them.
        auto d = eval_datum(*transform->children[i], *batch, 0);
        if (!d) return std::unexpected(d.error().context("output column '" + output->field(i)->name() + "'"));
        auto a = to_array(*d, batch->num_rows());
        if (!a) return std::unexpected(a.error());
        // Make below does not check columns against the schema, so each one has to have its exact
        // output type by then.
        auto typed = retype(*a, output->field(i)->type());
        if (!typed) return std::unexpected(typed.error().context("output column '" + output->field(i)->name() + "'"));
        columns.push_back(*typed);
    }
    return arrow::RecordBatch::Make(output, batch->num_rows(), std::move(columns));
}

Result<std::shared_ptr<arrow::Array>> convert_array(const std::shared_ptr<arrow::Array>& array,
                                                    const std::shared_ptr<arrow::DataType>& type) {
    // Callers may get here without having evaluated anything, and the cast inside retype needs the
    // kernels.
    ensure_compute();
    return retype(array, type);
}

}  // namespace quorvel::delta::kernel
