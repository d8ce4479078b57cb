// The direct encoder against the token-row path on random batches (a fixed set of seeds here; the
// fuzz target explores further).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "compare.hpp"

namespace quorvel::arrow_mssql::testing {
namespace {

TEST(DirectVersusTokenRows, RandomBatchesEncodeAlike) {
    std::mt19937_64 rng(20261217);
    CompareStats stats;
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> input(4096);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        const std::string diff = compare_paths(input, &stats);
        ASSERT_EQ(diff, "") << "seed " << i;
    }
    // Both outcomes must be exercised, with a fair number of rows written.
    EXPECT_GT(stats.encoded, 600u);
    EXPECT_GT(stats.refused, 300u);
    EXPECT_GT(stats.rows, 10000u);
    std::printf("encoded %zu, refused %zu, skipped %zu, rows %zu\n", stats.encoded, stats.refused, stats.skipped, stats.rows);
}

}  // namespace
}  // namespace quorvel::arrow_mssql::testing
