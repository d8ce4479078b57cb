// The direct encoder against the token-row path: on random batches (a fixed set of seeds here; the
// fuzz target explores further), and on a table of cases of every plannable Arrow type written into
// target columns of each form, against the same target metadata.
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <format>
#include <random>
#include <vector>

#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/target_columns.hpp"
#include "compare.hpp"
#include "paths.hpp"

namespace quorvel::arrow_mssql::testing {
namespace {

TEST(DirectVersusTokenRows, RandomBatchesEncodeAlike) {
    std::mt19937_64 rng(20261217);
    CompareStats stats;
    for (int i = 0; i < 4000; ++i) {
        std::vector<std::uint8_t> input(4096);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        const std::string diff = compare_paths(input, &stats);
        ASSERT_EQ(diff, "") << "seed " << i;
    }
    // Both outcomes must be exercised, with a fair number of rows written.
    EXPECT_GT(stats.encoded, 600u);
    EXPECT_GT(stats.refused, 300u);
    EXPECT_GT(stats.rows, 10000u);
    EXPECT_GT(stats.retargeted, 1000u);
    std::printf("encoded %zu, refused %zu, skipped %zu, rows %zu, into other targets %zu\n", stats.encoded, stats.refused,
                stats.skipped, stats.rows, stats.retargeted);
}

// ---- The table of cases

using tds::VarLenType;
using TU = arrow::TimeUnit;
__extension__ typedef __int128 i128;

SchemaPolicyOptions policies(TimezonePolicy tz = TimezonePolicy::DateTimeOffset) {
    return SchemaPolicyOptions{StringPolicy::nvarchar_max(),     BinaryPolicy::varbinary_max(), tz,
                               NanosecondPolicy::RoundTo100ns,   UInt64Policy::Decimal20_0,     DecimalPolicy::NormalizeNegativeScale,
                               Decimal256Policy::CheckedDowncast, FloatPolicy::RejectNonFinite, Date64Policy::TimestampDateTime2};
}

// What a value must give: its ROW bytes (both paths alike) or a refusal with this code.
struct Value {
    std::string json;                        // one Arrow value in JSON
    std::optional<DiagnosticCode> refusal;   // absent: encoded
    std::optional<std::vector<std::uint8_t>> cell;  // the cell's bytes, computed here, when known
};

struct Case {
    std::string what;
    std::shared_ptr<arrow::DataType> type;
    SchemaPolicyOptions policies;
    bool nullable = true;                   // the target column's
    std::optional<std::uint64_t> length;    // nvarchar / varbinary: the type-information length
    std::optional<std::uint8_t> scale;      // time, datetime2, datetimeoffset
    std::vector<Value> values;
};

std::vector<std::uint8_t> le(std::uint64_t v, std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

std::uint64_t pow10(int k) {
    std::uint64_t v = 1;
    while (k-- > 0) v *= 10;
    return v;
}

// A time, datetime2 or datetimeoffset (offset 0) cell of 100 ns ticks since 0001-01-01, truncated
// to the scale by plain arithmetic.
enum class Temporal { Time, DateTime2, DateTimeOffset };
std::vector<std::uint8_t> temporal_cell(Temporal kind, i128 ticks, std::uint8_t scale) {
    constexpr i128 per_day = 864'000'000'000;
    const i128 day = ticks / per_day, of_day = ticks % per_day;
    const std::size_t width = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
    const std::size_t extra = kind == Temporal::Time ? 0 : kind == Temporal::DateTime2 ? 3 : 5;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(width + extra)};
    auto time = le(static_cast<std::uint64_t>(of_day) / pow10(7 - scale), width);
    out.insert(out.end(), time.begin(), time.end());
    if (extra > 0) {
        auto d = le(static_cast<std::uint64_t>(day), 3);
        out.insert(out.end(), d.begin(), d.end());
    }
    if (extra == 5) out.insert(out.end(), {0, 0});
    return out;
}

constexpr i128 kEpochTicks = i128{719'162} * 864'000'000'000;

void add_null(Case& c) {
    c.values.push_back(Value{"null", c.nullable ? std::nullopt : std::optional(DiagnosticCode::NullInNonNullableColumn),
                             std::nullopt});
}

std::vector<Case> cases() {
    std::vector<Case> out;
    // nvarchar and varbinary: bounded (4 code units or bytes) and (max); empty, at-limit, over-limit.
    for (const auto& type : {arrow::utf8(), arrow::large_utf8(), arrow::utf8_view(), arrow::binary(), arrow::large_binary(),
                             arrow::binary_view()}) {
        const bool text = type->id() == arrow::Type::STRING || type->id() == arrow::Type::LARGE_STRING ||
                          type->id() == arrow::Type::STRING_VIEW;
        for (const bool bounded : {true, false}) {
            for (const bool nullable : {true, false}) {
                Case c{std::format("{} into {}({}){}", type->ToString(), text ? "nvarchar" : "varbinary", bounded ? "4" : "max",
                                   nullable ? "" : " not null"),
                       type, policies(), nullable, bounded ? (text ? 8u : 4u) : 0xFFFFu, std::nullopt, {}};
                add_null(c);
                const auto over = bounded ? std::optional(DiagnosticCode::ValueTooLong) : std::nullopt;
                const std::vector<std::uint8_t> at = text ? std::vector<std::uint8_t>{'a', 0, 'b', 0, 0x3D, 0xD8, 0x00, 0xDE}
                                                          : std::vector<std::uint8_t>{'a', 'b', 'c', 'd'};
                std::vector<std::uint8_t> at_cell;
                if (bounded) {
                    at_cell = le(at.size(), 2);
                    at_cell.insert(at_cell.end(), at.begin(), at.end());
                } else {
                    at_cell = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                    auto n = le(at.size(), 4);
                    at_cell.insert(at_cell.end(), n.begin(), n.end());
                    at_cell.insert(at_cell.end(), at.begin(), at.end());
                    at_cell.insert(at_cell.end(), {0, 0, 0, 0});
                }
                c.values.push_back(Value{"\"\"", std::nullopt,
                                         bounded ? std::vector<std::uint8_t>{0, 0}
                                                 : std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}});
                // Text counts UTF-16 code units: "ab" and one non-BMP character are four.
                c.values.push_back(Value{text ? "\"ab\\ud83d\\ude00\"" : "\"abcd\"", std::nullopt, at_cell});
                c.values.push_back(Value{text ? "\"abc\\ud83d\\ude00\"" : "\"abcde\"", over, std::nullopt});
                out.push_back(std::move(c));
            }
        }
    }
    // time, datetime2 and datetimeoffset at every scale: the values keep all their digits, the cells
    // take the target's scale, truncated toward zero.
    struct Temporals {
        std::shared_ptr<arrow::DataType> type;
        TimezonePolicy tz;
        Temporal kind;
        i128 ticks_per_unit_num, ticks_per_unit_den;  // ticks = value * num / den (to 100 ns, rounded as planned)
        std::vector<std::pair<std::int64_t, bool>> values;  // value, refused as out of range
    };
    const std::int64_t s_last = 253'402'300'799;  // 9999-12-31T23:59:59
    const std::vector<Temporals> temporals = {
        {arrow::timestamp(TU::SECOND), TimezonePolicy::DateTimeOffset, Temporal::DateTime2, 10'000'000, 1, {{1, false}, {s_last, false}, {s_last + 1, true}}},
        {arrow::timestamp(TU::MILLI), TimezonePolicy::DateTimeOffset, Temporal::DateTime2, 10'000, 1, {{1'234, false}, {s_last * 1000 + 999, false}, {(s_last + 1) * 1000, true}}},
        {arrow::timestamp(TU::MICRO), TimezonePolicy::DateTimeOffset, Temporal::DateTime2, 10, 1, {{1'234'567, false}, {-1, false}, {s_last * 1'000'000 + 999'999, false}, {(s_last + 1) * 1'000'000, true}}},
        {arrow::timestamp(TU::NANO), TimezonePolicy::DateTimeOffset, Temporal::DateTime2, 1, 100, {{1'234'567'800, false}, {-100, false}, {9'223'372'036'854'775'800, false}}},
        {arrow::timestamp(TU::MICRO, "UTC"), TimezonePolicy::NormalizeUtcDateTime2, Temporal::DateTime2, 10, 1, {{1'234'567, false}, {s_last * 1'000'000 + 999'999, false}}},
        {arrow::timestamp(TU::MICRO, "UTC"), TimezonePolicy::DateTimeOffset, Temporal::DateTimeOffset, 10, 1, {{1'234'567, false}, {-1, false}, {s_last * 1'000'000 + 999'999, false}, {(s_last + 1) * 1'000'000, true}}},
        {arrow::timestamp(TU::NANO, "UTC"), TimezonePolicy::DateTimeOffset, Temporal::DateTimeOffset, 1, 100, {{1'234'567'800, false}}},
        {arrow::date64(), TimezonePolicy::DateTimeOffset, Temporal::DateTime2, 10'000, 1, {{1'234, false}, {s_last * 1000 + 999, false}, {(s_last + 1) * 1000, true}}},
        {arrow::time32(TU::SECOND), TimezonePolicy::DateTimeOffset, Temporal::Time, 10'000'000, 1, {{0, false}, {86'399, false}, {86'400, true}}},
        {arrow::time32(TU::MILLI), TimezonePolicy::DateTimeOffset, Temporal::Time, 10'000, 1, {{1'234, false}, {86'399'999, false}, {86'400'000, true}}},
        {arrow::time64(TU::MICRO), TimezonePolicy::DateTimeOffset, Temporal::Time, 10, 1, {{1'234'567, false}, {86'399'999'999, false}, {86'400'000'000, true}}},
        {arrow::time64(TU::NANO), TimezonePolicy::DateTimeOffset, Temporal::Time, 1, 100, {{1'234'567'800, false}, {86'399'999'999'900, false}, {86'400'000'000'000, true}}},
    };
    for (const auto& t : temporals) {
        for (std::uint8_t scale = 0; scale <= 7; ++scale) {
            for (const bool nullable : {true, false}) {
                Case c{std::format("{} into scale {}{}", t.type->ToString(), scale, nullable ? "" : " not null"), t.type,
                       policies(t.tz), nullable, std::nullopt, scale, {}};
                add_null(c);
                for (const auto& [v, out_of_range] : t.values) {
                    if (out_of_range) {
                        c.values.push_back(Value{std::to_string(v), DiagnosticCode::TimestampOutOfRange, std::nullopt});
                        continue;
                    }
                    const i128 ticks = i128{v} * t.ticks_per_unit_num / t.ticks_per_unit_den;  // exact for these values
                    const i128 since_0001 = t.kind == Temporal::Time ? ticks : ticks + kEpochTicks;
                    c.values.push_back(Value{std::to_string(v), std::nullopt, temporal_cell(t.kind, since_0001, scale)});
                }
                out.push_back(std::move(c));
            }
        }
    }
    // Every other plannable type: its planned column, nullable or NOT NULL (with the fixed type for
    // bit, int and float, as SQL Server reports a NOT NULL column).
    const std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::string>> others = {
        {arrow::boolean(), "true"}, {arrow::int8(), "-8"}, {arrow::int16(), "-300"}, {arrow::int32(), "70000"},
        {arrow::int64(), "-5000000000"}, {arrow::uint8(), "200"}, {arrow::uint16(), "60000"}, {arrow::uint32(), "4000000000"},
        {arrow::uint64(), "18446744073709551615"}, {arrow::float16(), "1.5"}, {arrow::float32(), "2.25"},
        {arrow::float64(), "-0.125"}, {arrow::decimal32(5, 2), "\"-123.45\""}, {arrow::decimal64(12, 3), "\"123456789.123\""},
        {arrow::decimal128(20, 4), "\"1234567890123456.7890\""}, {arrow::decimal256(30, 5), "\"-1.00001\""},
        {arrow::fixed_size_binary(4), "\"abcd\""}, {arrow::date32(), "19000"}};
    for (const auto& [type, value] : others) {
        for (const bool nullable : {true, false}) {
            Case c{std::format("{}{}", type->ToString(), nullable ? "" : " not null"), type, policies(), nullable,
                   std::nullopt, std::nullopt, {}};
            add_null(c);
            c.values.push_back(Value{value, std::nullopt, std::nullopt});
            out.push_back(std::move(c));
        }
    }
    return out;
}

// The target column of a case: the planned column's metadata in the case's form.
tds::MetaDataColumn target_of(const Case& c, ColumnMapping m) {
    m.mssql_nullable = c.nullable;
    tds::MetaDataColumn col = planned_metadata(m);
    if (auto* s = std::get_if<tds::TypeInfo::VarLenSized>(&col.base.ty.v)) {
        if (c.length) s->ctx.len = *c.length;
        if (c.scale) s->ctx.len = *c.scale;
    }
    return col;
}

std::string outcome(const PathResult& r) {
    if (r.bytes) return "encoded";
    return std::format("refused {} at row {} column {}", r.codes, r.row ? std::to_string(*r.row) : "-", r.column.value_or("-"));
}

TEST(DirectVersusTokenRows, EveryTypeIntoEveryTargetForm) {
    std::size_t encoded = 0, refused = 0;
    for (const Case& c : cases()) {
        for (const Value& v : c.values) {
            SCOPED_TRACE(c.what + " value " + v.json);
            auto schema = arrow::schema({arrow::field("c", c.type)});
            auto array = arrow::json::ArrayFromJSONString(c.type, "[" + v.json + "]");
            ASSERT_TRUE(array.ok()) << array.status().ToString();
            auto batch = arrow::RecordBatch::Make(schema, 1, {*array});
            auto table = plan_table_mapping(*schema, c.policies);
            ASSERT_TRUE(table) << table.error().display();
            const std::vector<tds::MetaDataColumn> target{target_of(c, table->mappings[0])};
            auto token_plan = build_writer_plan(WriteBackend::BaselineTokenRow, c.policies, table->mappings);
            auto direct_plan = build_writer_plan(WriteBackend::DirectRawBulk, c.policies, table->mappings);
            ASSERT_TRUE(token_plan && direct_plan);
            ASSERT_TRUE(follow_bulk_target(*token_plan, target));
            ASSERT_TRUE(follow_bulk_target(*direct_plan, target));
            const PathResult token = token_path(*token_plan, *batch, target);
            const PathResult direct = direct_path(*direct_plan->direct_encoder, *batch, 8'388'608);
            ASSERT_EQ(outcome(token), outcome(direct)) << "token: " << token.error << "\ndirect: " << direct.error;
            if (v.refusal) {
                EXPECT_EQ(token.codes, code_text(*v.refusal)) << token.error;
                EXPECT_EQ(token.row, 0u);
                EXPECT_EQ(token.column, "c");
                ++refused;
                continue;
            }
            ASSERT_TRUE(token.bytes) << token.error;
            EXPECT_EQ(*token.bytes, *direct.bytes);
            if (v.cell) {
                std::vector<std::uint8_t> row{0xD1};
                row.insert(row.end(), v.cell->begin(), v.cell->end());
                EXPECT_EQ(*direct.bytes, row);
            }
            ++encoded;
        }
    }
    EXPECT_GT(encoded, 500u);
    EXPECT_GT(refused, 150u);
}

// A value over a bounded target column, and a NULL bound for a NOT NULL one, are refused before any
// byte of the batch is written, naming the target's column, the row and (for the length) the limit.
TEST(DirectVersusTokenRows, RefusalsNameColumnRowAndLimit) {
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
    auto table = plan_table_mapping(*schema, policies());
    ASSERT_TRUE(table);
    struct Refusal { const char* names; std::uint64_t length; bool nullable; const char* code; std::uint64_t row; const char* message; };
    const std::vector<Refusal> refusals = {
        {R"(["ab", "abcd", "", "abcde", "x"])", 8, true, "ValueTooLong", 3,
         "string value has 5 UTF-16 code unit(s), exceeding planned nvarchar(4)"},
        {R"(["ab", "abcd", null, "abcde", "x"])", 8, false, "NullInNonNullableColumn", 2, nullptr},
        {R"(["ab", "abcd", "", "a\ud83d\ude00\ud83d\ude00", "x"])", 8, true, "ValueTooLong", 3,
         "string value has 5 UTF-16 code unit(s), exceeding planned nvarchar(4)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.names);
        auto ids = arrow::json::ArrayFromJSONString(arrow::int64(), "[1, 2, 3, 4, 5]");
        auto names = arrow::json::ArrayFromJSONString(arrow::utf8(), r.names);
        ASSERT_TRUE(ids.ok() && names.ok());
        auto batch = arrow::RecordBatch::Make(schema, 5, {*ids, *names});
        ColumnMapping name = table->mappings[1];
        name.mssql_nullable = r.nullable;
        tds::MetaDataColumn name_column = planned_metadata(name);
        std::get<tds::TypeInfo::VarLenSized>(name_column.base.ty.v).ctx.len = r.length;
        const std::vector<tds::MetaDataColumn> target{planned_metadata(table->mappings[0]), name_column};
        auto token_plan = build_writer_plan(WriteBackend::BaselineTokenRow, policies(), table->mappings);
        auto direct_plan = build_writer_plan(WriteBackend::DirectRawBulk, policies(), table->mappings);
        ASSERT_TRUE(token_plan && direct_plan && follow_bulk_target(*token_plan, target) && follow_bulk_target(*direct_plan, target));
        for (const PathResult& got : {token_path(*token_plan, *batch, target), direct_path(*direct_plan->direct_encoder, *batch, 8'388'608)}) {
            ASSERT_FALSE(got.bytes.has_value());
            EXPECT_EQ(got.codes, r.code);
            EXPECT_EQ(got.row, r.row);
            EXPECT_EQ(got.column, "name");
            if (r.message != nullptr) {
                EXPECT_TRUE(got.error.ends_with(r.message)) << got.error;
            }
        }
    }
}

TEST(DirectVersusTokenRows, BinaryTargetOfAnotherLengthIsRefusedNamingTheColumn) {
    auto schema = arrow::schema({arrow::field("key", arrow::fixed_size_binary(16))});
    auto table = plan_table_mapping(*schema, policies());
    ASSERT_TRUE(table);
    ColumnMapping m = table->mappings[0];
    tds::MetaDataColumn target = planned_metadata(m);
    std::get<tds::TypeInfo::VarLenSized>(target.base.ty.v).ctx.len = 20;
    for (const auto backend : {WriteBackend::BaselineTokenRow, WriteBackend::DirectRawBulk}) {
        auto plan = build_writer_plan(backend, policies(), table->mappings);
        ASSERT_TRUE(plan);
        auto r = follow_bulk_target(*plan, std::vector{target});
        ASSERT_FALSE(r);
        const auto& d = r.error().diagnostics()->diagnostics;
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].code, DiagnosticCode::SchemaMismatch);
        EXPECT_EQ(d[0].field->name, "key");
        EXPECT_EQ(d[0].message, "bulk target column type binary(20) does not match planned binary(16)");
    }
}

}  // namespace
}  // namespace quorvel::arrow_mssql::testing
