#pragma once
// A row of values in column order: what the row-by-row bulk writer builds and the ROW decoder yields.

#include <cstddef>
#include <vector>

#include "tds_client/tds/codec/column_data/column_data.hpp"

namespace quorvel::tds {

struct TokenRow {
  std::vector<ColumnData> values;

  static TokenRow with_capacity(std::size_t n) {
    TokenRow r;
    r.values.reserve(n);
    return r;
  }
  void push(ColumnData v) { values.push_back(std::move(v)); }
  std::size_t size() const { return values.size(); }
  const ColumnData& operator[](std::size_t i) const { return values[i]; }
  bool operator==(const TokenRow&) const = default;
};

}  // namespace quorvel::tds
