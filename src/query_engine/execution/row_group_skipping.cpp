/*
 * Decides for each row group of a Parquet file whether a predicate could match in it, using footer
 * statistics alone. select_row_groups maps column paths to leaf indexes once, then wraps one row
 * group at a time in a RowGroupStatsEvaluator, through which may_match can ask for bounds and
 * counts. A bound is handed over as an Arrow scalar of the requested type, and only where the
 * physical and logical types in the file allow that reading. Otherwise the answer is null or
 * nullopt, which stands for unknown.
 */
#include "query_engine/execution/row_group_skipping.hpp"

#include <arrow/api.h>
#include <arrow/util/decimal.h>
#include <arrow/util/utf8.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <parquet/types.h>

#include <map>
#include <string>

namespace quorvel::query_engine {
namespace {

using parquet::LogicalType;
using parquet::Type;

// Holds references to the row group and the index, so both must outlive it.
class RowGroupStatsEvaluator final : public delta::kernel::SkippingStats {
 public:
  RowGroupStatsEvaluator(const parquet::RowGroupMetaData& rg, const std::map<std::vector<std::string>, int>& index)
      : rg_(rg), index_(index) {}

  std::shared_ptr<arrow::Scalar> min(const std::vector<std::string>& column, const arrow::DataType& as) const override {
    return bound(column, as, true);
  }
  std::shared_ptr<arrow::Scalar> max(const std::vector<std::string>& column, const arrow::DataType& as) const override {
    return bound(column, as, false);
  }
  std::optional<int64_t> null_count(const std::vector<std::string>& column) const override {
    auto s = stats(column);
    // A count that was not written is unknown, which is different from a written count of 0.
    if (!s || !s->HasNullCount()) return std::nullopt;
    return s->null_count();
  }
  std::optional<int64_t> row_count() const override { return rg_.num_rows(); }

 private:
  // Looks the column up by its full path, so a nested field needs every part, as in {"a", "b"}.
  // Null covers both a path the file lacks and a chunk without statistics, so callers test the
  // result before use.
  std::shared_ptr<parquet::Statistics> stats(const std::vector<std::string>& column, int* leaf = nullptr) const {
    auto it = index_.find(column);
    if (it == index_.end()) return nullptr;
    auto chunk = rg_.ColumnChunk(it->second);
    if (!chunk || !chunk->is_stats_set()) return nullptr;
    if (leaf) *leaf = it->second;
    return chunk->statistics();
  }

  // Takes the minimum or maximum from the statistics and rewraps it in the type of `as`. Each case
  // checks the physical type before it calls a typed accessor, because the static casts below are
  // valid only for the matching Statistics class. A new case has to keep that order.
  std::shared_ptr<arrow::Scalar> bound(const std::vector<std::string>& column, const arrow::DataType& as, bool want_min) const {
    int leaf = -1;
    auto s = stats(column, &leaf);
    if (!s || !s->HasMinMax()) return nullptr;
    const parquet::ColumnDescriptor* descr = s->descr();
    const auto& logical = descr->logical_type();
    // Unsigned columns are left out because the accessors return signed values: an unsigned
    // 4000000000 in an INT32 column would come back as -294967296. Dates, decimals and other
    // annotated integers are left out too, as their numbers mean something else.
    const bool plain_int = !logical || logical->is_none() || (logical->is_int() && static_cast<const parquet::IntLogicalType&>(*logical).is_signed());
    const auto i32 = [&]() -> int32_t {
      auto& t = static_cast<parquet::Int32Statistics&>(*s);
      return want_min ? t.min() : t.max();
    };
    const auto i64 = [&]() -> int64_t {
      auto& t = static_cast<parquet::Int64Statistics&>(*s);
      return want_min ? t.min() : t.max();
    };
    // For byte array columns the encoded form is the raw bytes without a length prefix, so it can
    // be used directly as the value.
    const auto bytes = [&]() -> std::string { return want_min ? s->EncodeMin() : s->EncodeMax(); };
    const Type::type physical = s->physical_type();
    switch (as.id()) {
      case arrow::Type::STRING:
        if (physical != Type::BYTE_ARRAY && physical != Type::FIXED_LEN_BYTE_ARRAY) return nullptr;
        // An Arrow string must be UTF-8, so a bound that is not, such as one cut in the middle of
        // a character, counts as unknown.
        if (auto b = bytes(); arrow::util::ValidateUTF8(b)) return std::make_shared<arrow::StringScalar>(b);
        return nullptr;
      case arrow::Type::BINARY:
        if (physical != Type::BYTE_ARRAY && physical != Type::FIXED_LEN_BYTE_ARRAY) return nullptr;
        return std::make_shared<arrow::BinaryScalar>(bytes());
      case arrow::Type::INT64:
        if (!plain_int) return nullptr;
        if (physical == Type::INT64) return std::make_shared<arrow::Int64Scalar>(i64());
        // Widening from 32 to 64 bits keeps the value and the ordering.
        if (physical == Type::INT32) return std::make_shared<arrow::Int64Scalar>(i32());
        return nullptr;
      case arrow::Type::INT32:
        if (!plain_int || physical != Type::INT32) return nullptr;
        return std::make_shared<arrow::Int32Scalar>(i32());
      case arrow::Type::INT16:
        if (!plain_int || physical != Type::INT32) return nullptr;
        return std::make_shared<arrow::Int16Scalar>(static_cast<int16_t>(i32()));
      case arrow::Type::INT8:
        if (!plain_int || physical != Type::INT32) return nullptr;
        return std::make_shared<arrow::Int8Scalar>(static_cast<int8_t>(i32()));
      case arrow::Type::BOOL:
        if (physical != Type::BOOLEAN) return nullptr;
        {
          auto& t = static_cast<parquet::BoolStatistics&>(*s);
          return std::make_shared<arrow::BooleanScalar>(want_min ? t.min() : t.max());
        }
      case arrow::Type::DATE32:
        // A bare INT32 is accepted as a day count, but one annotated as anything other than a date
        // is refused.
        if (physical != Type::INT32 || (logical && !logical->is_none() && !logical->is_date())) return nullptr;
        return std::make_shared<arrow::Date32Scalar>(i32());
      case arrow::Type::TIMESTAMP: {
        const auto& ts = static_cast<const arrow::TimestampType&>(as);
        if (ts.unit() != arrow::TimeUnit::MICRO) return nullptr;
        auto type = std::make_shared<arrow::TimestampType>(ts.unit(), ts.timezone());
        if (physical == Type::INT64) {
          // Only values stored in microseconds compare as such.
          if (!logical || !logical->is_timestamp()) return nullptr;
          if (static_cast<const parquet::TimestampLogicalType&>(*logical).time_unit() != LogicalType::TimeUnit::MICROS) return nullptr;
          return std::make_shared<arrow::TimestampScalar>(i64(), type);
        }
        // A date column can bound a timestamp without a time zone: day 1 becomes 86400000000
        // microseconds, the midnight that starts it. Here the date annotation is required, unlike
        // in the DATE32 case. Days before the epoch give no bound.
        if (physical == Type::INT32 && ts.timezone().empty() && logical && logical->is_date()) {
          const int64_t days = i32();
          if (days < 0) return nullptr;
          int64_t micros = 0;
          // An int32 day count can exceed what 64-bit microseconds hold: day 106751991 still fits,
          // day 106751992 overflows and yields unknown.
          if (__builtin_mul_overflow(days, int64_t{86400000000}, &micros)) return nullptr;
          return std::make_shared<arrow::TimestampScalar>(micros, type);
        }
        return nullptr;
      }
      case arrow::Type::DECIMAL128: {
        const auto& d = static_cast<const arrow::Decimal128Type&>(as);
        if (!logical || !logical->is_decimal()) return nullptr;
        // The statistics hold unscaled integers, so the scales must be equal: 12345 is 123.45 at
        // scale 2 but 12.345 at scale 3.
        if (static_cast<const parquet::DecimalLogicalType&>(*logical).scale() != d.scale()) return nullptr;
        arrow::Decimal128 value;
        if (physical == Type::INT32) {
          value = arrow::Decimal128(i32());
        } else if (physical == Type::INT64) {
          value = arrow::Decimal128(i64());
        } else if (physical == Type::FIXED_LEN_BYTE_ARRAY) {
          auto b = bytes();
          // The bytes are a big-endian two's complement number, so 01 2C is 300, or 3.00 at scale
          // 2. A Decimal128 has room for 16 bytes at most.
          if (b.empty() || b.size() > 16) return nullptr;
          auto v = arrow::Decimal128::FromBigEndian(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int32_t>(b.size()));
          if (!v.ok()) return nullptr;
          value = *v;
        } else {
          return nullptr;
        }
        // Only the scale was compared above, so the file may allow more digits than requested. For
        // example, 12345 does not fit precision 4 and becomes unknown.
        if (!value.FitsInPrecision(d.precision())) return nullptr;
        return std::make_shared<arrow::Decimal128Scalar>(value, std::make_shared<arrow::Decimal128Type>(d.precision(), d.scale()));
      }
      default:
        // Floating point bounds stay unknown: writers leave NaN out of them, while the engine ranks
        // NaN above every number, so a bound could skip rows the query keeps.
        return nullptr;
    }
  }

  const parquet::RowGroupMetaData& rg_;
  const std::map<std::vector<std::string>, int>& index_;
};

}  // namespace

// The two empty-looking results differ: nullopt means no selection was made, while an empty vector
// means that every row group was ruled out or that the file has none.
std::optional<std::vector<int>> select_row_groups(const parquet::FileMetaData& metadata,
                                                  const delta::kernel::ExprPtr& predicate) {
  if (!predicate) return std::nullopt;
  std::map<std::vector<std::string>, int> index;
  const parquet::SchemaDescriptor* schema = metadata.schema();
  // The schema is shared by all row groups, so one index serves the whole loop. If a path occurred
  // twice, emplace would keep the first leaf.
  for (int c = 0; c < schema->num_columns(); ++c) index.emplace(schema->Column(c)->path()->ToDotVector(), c);
  std::vector<int> kept;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    auto rg = metadata.RowGroup(g);
    // The evaluator refers to *rg, so `rg` stays in a local until may_match has returned.
    RowGroupStatsEvaluator stats(*rg, index);
    if (delta::kernel::may_match(*predicate, stats)) kept.push_back(g);
  }
  return kept;
}

}  // namespace quorvel::query_engine
