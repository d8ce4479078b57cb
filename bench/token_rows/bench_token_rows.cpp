// Token-row building and encoding of a mixed 8-column Arrow batch stream on one core: the row-by-row
// path (batch checks, value validation, TokenRow building, ROW encoding), and as the in-run reference the
// codec encoding the same rows prebuilt. Prints JSON.
#include <chrono>
#include <iostream>

#include <arrow/api.h>

#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/record_batch.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"

namespace am = quorvel::arrow_mssql;
namespace tds = quorvel::tds;

namespace {

// Rows in every generated batch, and also the number of prebuilt rows in the reference run.
constexpr std::int64_t kBatchRows = 65'536;
// Together these batches hold 524,288 different rows. Longer runs cycle through them, which keeps
// memory bounded whatever the row count.
constexpr int kDistinctBatches = 8;

// Builds one batch whose values depend only on the row number, so two calls with the same start
// give equal data. The price is an unscaled integer at scale 4, so row 1234567 holds 23.4567.
// Timestamps are microseconds from 2024-01-01 and advance by one second per row.
std::shared_ptr<arrow::RecordBatch> make_batch(std::int64_t first) {
  arrow::Int32Builder id;
  arrow::Int64Builder big;
  arrow::StringBuilder name;
  arrow::Decimal128Builder price(arrow::decimal128(18, 4));
  arrow::DoubleBuilder ratio;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  arrow::BooleanBuilder flag;
  arrow::StringBuilder code;
  for (std::int64_t i = first; i < first + kBatchRows; ++i) {
    (void)id.Append(static_cast<std::int32_t>(i));
    (void)big.Append(i * 7);
    // Every tenth name is null, so the timed path also takes its null branch.
    if (i % 10 == 0) (void)name.AppendNull();
    else (void)name.Append("name" + std::to_string(i % 1000));
    (void)price.Append(arrow::Decimal128(i % 1'000'000));
    (void)ratio.Append(static_cast<double>(i) * 0.5);
    (void)ts.Append(1'704'067'200'000'000 + i * 1'000'000);
    (void)flag.Append(i % 2 == 0);
    (void)code.Append("c" + std::to_string(i % 100));
  }
  // Fields are nullable unless told otherwise, so just id and big are NOT NULL here. This has to
  // agree with target_columns.
  auto schema = arrow::schema({arrow::field("id", arrow::int32(), false), arrow::field("big", arrow::int64(), false),
                               arrow::field("name", arrow::utf8()), arrow::field("price", arrow::decimal128(18, 4)),
                               arrow::field("ratio", arrow::float64()),
                               arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MICRO)),
                               arrow::field("flag", arrow::boolean()), arrow::field("code", arrow::utf8())});
  // The arrays must follow the schema's field order and each hold kBatchRows values, because
  // RecordBatch::Make does not verify either.
  return arrow::RecordBatch::Make(schema, kBatchRows,
                                  {*id.Finish(), *big.Finish(), *name.Finish(), *price.Finish(), *ratio.Finish(),
                                   *ts.Finish(), *flag.Finish(), *code.Finish()});
}

// Nullability is the lowest flag bit, so a nullable column gets 0x0009 and a NOT NULL one 0x0008.
tds::MetaDataColumn column(std::string name, tds::TypeInfo ty, bool nullable) {
  tds::MetaDataColumn c;
  c.base.flags = static_cast<std::uint16_t>((nullable ? 0x0001 : 0) | 0x0008);
  c.base.ty = std::move(ty);
  c.col_name = std::move(name);
  return c;
}

// What the server reports for the planned table (int and bigint NOT NULL, the rest NULL).
std::vector<tds::MetaDataColumn> target_columns() {
  const tds::Collation latin{0x00d00409, 0x34};
  // Same columns and order as the batches from make_batch. The NOT NULL integers use fixed-length
  // types, while the nullable columns use variable-length ones that can express a null.
  return {column("id", tds::TypeInfo::fixed(tds::FixedLenType::Int4), false),
          column("big", tds::TypeInfo::fixed(tds::FixedLenType::Int8), false),
          column("name", tds::TypeInfo::sized(tds::VarLenType::NVarchar, 0xFFFF, latin), true),
          column("price", tds::TypeInfo::precision(tds::VarLenType::Decimaln, 9, 18, 4), true),
          column("ratio", tds::TypeInfo::sized(tds::VarLenType::Floatn, 8), true),
          column("ts", tds::TypeInfo::sized(tds::VarLenType::Datetime2, 7), true),
          column("flag", tds::TypeInfo::sized(tds::VarLenType::Bitn, 1), true),
          column("code", tds::TypeInfo::sized(tds::VarLenType::NVarchar, 0xFFFF, latin), true)};
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::stoll(argv[1]) : 10'000'000;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // Starts are 0, 65536, 131072 and so on, so ids do not repeat between batches.
  for (int b = 0; b < kDistinctBatches; ++b) batches.push_back(make_batch(b * kBatchRows));
  const am::SchemaPolicyOptions policies{am::StringPolicy::nvarchar_max(), am::BinaryPolicy::varbinary_max(),
                                         am::TimezonePolicy::DateTimeOffset, am::NanosecondPolicy::RoundTo100ns,
                                         am::UInt64Policy::Decimal20_0, am::DecimalPolicy::NormalizeNegativeScale,
                                         am::Decimal256Policy::CheckedDowncast, am::FloatPolicy::RejectNonFinite,
                                         am::Date64Policy::TimestampDateTime2};
  // One mapping and one plan cover the whole run because all batches are built with the same
  // schema. Both calls take the same policies, so the planned columns and the conversion agree.
  auto mapping = am::plan_table_mapping(*batches[0]->schema(), policies);
  auto plan = am::build_writer_plan(am::WriteBackend::BaselineTokenRow, policies, mapping->mappings);
  const auto columns = target_columns();
  std::vector<std::uint8_t> buffer;
  // The buffer is emptied once it reaches 8 MiB, so the extra 1 MiB holds the row that crosses the
  // mark and the vector need not reallocate inside the timed loops.
  buffer.reserve(9u << 20);

  // The row-by-row path as the output writer runs it, encoding into an 8 MiB buffer.
  std::uint64_t bytes = 0;
  std::int64_t done = 0;
  auto start = std::chrono::steady_clock::now();
  // The loop ends on rows done, not batches. With 10,000,000 rows it runs 152 full batches
  // (9,961,472 rows) and then takes 38,528 rows from batch 0, since 152 % 8 is 0.
  for (std::size_t b = 0; done < rows; ++b) {
    const auto& batch = *batches[b % batches.size()];
    const std::int64_t n = std::min<std::int64_t>(batch.num_rows(), rows - done);
    // The checks run once per pass, even for a batch seen before, so their cost is part of the
    // figure. The value check works on the bound batch, which is also what the rows are built
    // from.
    if (!am::validate_batch_schema(batch, plan->mappings)) return 1;
    auto bound = am::validate_runtime_batch(batch, plan->mappings, *plan);
    if (!bound || !am::validate_batch_values(*bound)) return 1;
    for (std::int64_t r = 0; r < n; ++r) {
      auto row = am::build_token_row(*bound, static_cast<std::size_t>(r));
      if (!row || !tds::encode_token_row(std::move(*row), buffer, columns)) return 1;
      // Nothing is sent. The bytes are counted and dropped, and clear keeps the capacity for the
      // next fill.
      if (buffer.size() >= (8u << 20)) {
        bytes += buffer.size();
        buffer.clear();
      }
    }
    // Takes n and not the batch size, so a partly used last batch is recorded with just the rows
    // encoded from it.
    am::record_accepted_batch(*plan, static_cast<std::uint64_t>(n));
    done += n;
  }
  // Adds what is left below the 8 MiB mark, which the loop did not count.
  bytes += buffer.size();
  const double ours = seconds_since(start);

  // Reference: the codec alone, encoding the same rows already built.
  std::vector<tds::TokenRow> prebuilt;
  {
    // The rows are built before the clock restarts, so the reference excludes building. They come
    // from the first batch alone, so beyond 65,536 rows the reference repeats them and its byte
    // total need not equal the first one.
    auto bound = am::validate_runtime_batch(*batches[0], plan->mappings, *plan);
    for (std::int64_t r = 0; r < kBatchRows; ++r) prebuilt.push_back(*am::build_token_row(*bound, static_cast<std::size_t>(r)));
  }
  buffer.clear();
  std::uint64_t codec_bytes = 0;
  start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < rows; ++i) {
    // The row is passed without a move because it is encoded again every 65,536 iterations and
    // must keep its values.
    if (!tds::encode_token_row(prebuilt[static_cast<std::size_t>(i % kBatchRows)], buffer, columns)) return 1;
    if (buffer.size() >= (8u << 20)) {
      codec_bytes += buffer.size();
      buffer.clear();
    }
  }
  codec_bytes += buffer.size();
  const double codec = seconds_since(start);
  std::cout << "{\"rows\": " << rows << ", \"seconds\": " << ours << ", \"bytes\": " << bytes
            << ", \"codec_seconds\": " << codec << ", \"codec_bytes\": " << codec_bytes << "}\n";
  return 0;
}
