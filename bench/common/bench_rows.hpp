#pragma once
// The 8-column rows every load benchmark sends, as Arrow batches: row i is what freebcp and tedious
// load in bench/tds_bulk (id int, big bigint, name nvarchar, price decimal(18,4), ratio float,
// ts datetime2, flag bit, code nvarchar).
#include <cstdint>
#include <format>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>

namespace quorvel::bench {

inline std::shared_ptr<arrow::Schema> bench_schema() {
  return arrow::schema({arrow::field("id", arrow::int32(), false), arrow::field("big", arrow::int64(), false),
                        arrow::field("name", arrow::utf8()), arrow::field("price", arrow::decimal128(18, 4)),
                        arrow::field("ratio", arrow::float64()),
                        arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MICRO)), arrow::field("flag", arrow::boolean()),
                        arrow::field("code", arrow::utf8())});
}

// Rows first .. first + n - 1. The texts repeat with periods 1000 and 100 and are made once, so the
// generator costs little beside what it feeds.
inline std::shared_ptr<arrow::RecordBatch> make_bench_batch(std::uint64_t first, std::uint64_t n) {
  static const auto texts = [](const char* prefix, int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back(std::format("{}{}", prefix, i));
    return v;
  };
  static const std::vector<std::string> names = texts("name", 1000);
  static const std::vector<std::string> codes = texts("c", 100);
  arrow::Int32Builder id;
  arrow::Int64Builder big;
  arrow::StringBuilder name, code;
  arrow::Decimal128Builder price(arrow::decimal128(18, 4));
  arrow::DoubleBuilder ratio;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  arrow::BooleanBuilder flag;
  constexpr std::int64_t base = 1'704'067'200;  // 2024-01-01
  for (std::uint64_t i = first; i < first + n; ++i) {
    (void)id.Append(static_cast<std::int32_t>(i));
    (void)big.Append(static_cast<std::int64_t>(i * 7));
    (void)name.Append(names[i % 1000]);
    (void)price.Append(arrow::Decimal128(static_cast<std::int64_t>(i % 1000000)));
    (void)ratio.Append(static_cast<double>(i) * 0.5);
    (void)ts.Append((base + static_cast<std::int64_t>(i)) * 1'000'000);
    (void)flag.Append(i % 2 == 1);
    (void)code.Append(codes[i % 100]);
  }
  return arrow::RecordBatch::Make(bench_schema(), static_cast<std::int64_t>(n),
                                  {*id.Finish(), *big.Finish(), *name.Finish(), *price.Finish(), *ratio.Finish(),
                                   *ts.Finish(), *flag.Finish(), *code.Finish()});
}

}  // namespace quorvel::bench
