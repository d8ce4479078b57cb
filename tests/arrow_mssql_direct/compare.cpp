#include <cstdint>
#include <format>

#include "compare.hpp"
#include "paths.hpp"
#include "random_batch.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"

namespace quorvel::arrow_mssql::testing {

std::string compare_paths(std::span<const std::uint8_t> input, CompareStats* stats) {
    CompareStats ignored;
    CompareStats& st = stats ? *stats : ignored;
    ByteSource src(input);
    auto made = random_batch(src);
    if (!made.batch) return ++st.skipped, std::string{};
    const std::size_t limit = src.one_in(2) ? 1 + src.below(300) : 8'388'608;
    auto table = plan_table_mapping(*made.batch->schema(), made.policies);
    if (!table) return ++st.skipped, std::string{};
    auto token_plan = build_writer_plan(WriteBackend::BaselineTokenRow, made.policies, table->mappings);
    auto direct_plan = build_writer_plan(WriteBackend::DirectRawBulk, made.policies, table->mappings);
    if (!token_plan) return ++st.skipped, std::string{};
    if (!direct_plan) return "direct plan refused a planned schema: " + direct_plan.error().display();
    const PathResult token = token_path(*token_plan, *made.batch);
    const PathResult direct = direct_path(*direct_plan->direct_encoder, *made.batch, limit);
    const std::string schema = made.batch->schema()->ToString();
    if (token.bytes.has_value() != direct.bytes.has_value())
        return std::format("one path refused the batch: token [{}] direct [{}]\n{}\n{}", token.error, direct.error, schema,
                           made.batch->ToString());
    if (token.bytes && *token.bytes != *direct.bytes) {
        std::size_t i = 0;
        while (i < token.bytes->size() && i < direct.bytes->size() && (*token.bytes)[i] == (*direct.bytes)[i]) ++i;
        return std::format("bytes differ at {} (token {} bytes, direct {} bytes)\n{}\n{}", i, token.bytes->size(),
                           direct.bytes->size(), schema, made.batch->ToString());
    }
    ++(token.bytes ? st.encoded : st.refused);
    if (token.bytes) st.rows += static_cast<std::size_t>(made.batch->num_rows());
    return {};
}

}  // namespace quorvel::arrow_mssql::testing
