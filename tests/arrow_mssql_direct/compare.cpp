#include <cstdint>
#include <format>

#include "compare.hpp"
#include "paths.hpp"
#include "random_batch.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/target_columns.hpp"

namespace quorvel::arrow_mssql::testing {
namespace {

// A write target as users have them, drawn for the planned columns: nullability of its own (the
// fixed or n-type form of bit, int and float with it, as SQL Server reports them), bounded lengths
// or (max) for nvarchar and varbinary, and any scale for time, datetime2 and datetimeoffset.
std::vector<tds::MetaDataColumn> random_target(ByteSource& src, std::span<const ColumnMapping> mappings) {
    std::vector<tds::MetaDataColumn> out;
    for (ColumnMapping m : mappings) {
        m.mssql_nullable = !src.one_in(6);
        tds::MetaDataColumn c = planned_metadata(m);
        if (auto* s = std::get_if<tds::TypeInfo::VarLenSized>(&c.base.ty.v)) {
            const auto bounded = [&](std::uint64_t unit) {
                return src.one_in(3) ? 0xFFFF : unit * (1 + src.below(src.one_in(2) ? 12 : 40));
            };
            switch (s->ctx.type) {
                case tds::VarLenType::NVarchar: s->ctx.len = bounded(2); break;
                case tds::VarLenType::BigVarBin: s->ctx.len = bounded(1); break;
                case tds::VarLenType::Timen:
                case tds::VarLenType::Datetime2:
                case tds::VarLenType::DatetimeOffsetn: s->ctx.len = src.below(8); break;
                default: break;
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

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
    // Half the batches go into a target of their own columns, as users have them.
    std::vector<tds::MetaDataColumn> target;
    if (src.one_in(2)) {
        target = random_target(src, table->mappings);
        auto token_follows = follow_bulk_target(*token_plan, target);
        auto direct_follows = follow_bulk_target(*direct_plan, target);
        if (token_follows.has_value() != direct_follows.has_value()) return "one plan refused the target";
        if (!token_follows) return ++st.skipped, std::string{};
        ++st.retargeted;
    }
    const PathResult token = token_path(*token_plan, *made.batch, target);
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
