#pragma once
// Random batches for the differential check: a schema drawn from the types the planner accepts, random
// policies, nulls, slices, empty and long strings, non-BMP text, decimals and timestamps at the edges.
#include <arrow/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "arrow_mssql/schema/policies.hpp"

namespace quorvel::arrow_mssql::testing {

// Draws numbers from the given bytes (zeros once they run out).
class ByteSource {
public:
    explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t u64();
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : u64() % n; }
    bool one_in(std::uint64_t n) { return below(n) == 0; }
    bool exhausted() const { return at_ >= bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

struct RandomBatch {
    SchemaPolicyOptions policies;
    std::shared_ptr<arrow::RecordBatch> batch;  // null when nothing could be planned
};

RandomBatch random_batch(ByteSource& src);

}  // namespace quorvel::arrow_mssql::testing
