#pragma once
// Both paths over one random batch; the text of the first disagreement, or empty.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvel::arrow_mssql::testing {

struct CompareStats {
    std::size_t skipped = 0;   // nothing planned
    std::size_t encoded = 0;   // both paths wrote the same bytes
    std::size_t refused = 0;   // both paths refused the batch
    std::size_t rows = 0;
    std::size_t retargeted = 0;  // written into a target whose columns differ from the plan
};

std::string compare_paths(std::span<const std::uint8_t> input, CompareStats* stats = nullptr);

}  // namespace quorvel::arrow_mssql::testing
