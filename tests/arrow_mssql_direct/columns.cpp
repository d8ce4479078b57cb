#include "columns.hpp"

#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <deque>

#include "arrow_mssql/write/direct/binding.hpp"

namespace quorvel::arrow_mssql::direct::testing {

std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
    auto a = arrow::json::ArrayFromJSONString(type, text);
    EXPECT_TRUE(a.ok()) << a.status().ToString();
    return *a;
}

BoundColumn column(BoundKind kind, std::shared_ptr<arrow::Array> array, bool nullable) {
    static std::deque<ColumnMapping> mappings;
    CellSpec s;
    s.kind = kind;
    s.nullable = nullable;
    s.length_prefixed = nullable;
    s.name = "c";
    if (cell_family(kind) == CellFamily::Temporal) {
        ColumnMapping& m = mappings.emplace_back();
        m.arrow_name = m.mssql_name = "c";
        m.arrow_data_type = array->type();
        attach_temporal_conversions(s, m, NanosecondPolicy::RejectNon100ns);
    }
    return BoundColumn{std::move(s), std::move(array)};
}

}  // namespace quorvel::arrow_mssql::direct::testing
