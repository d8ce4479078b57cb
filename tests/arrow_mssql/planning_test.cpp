/*
 * Checks how Arrow schemas become SQL Server column types, using schemas alone and no server.
 * Single fields go through `plan_one` or `message_of`, which turn the planner's result into text
 * that can be compared with a table. Whole schemas go through `plan_table_mapping`, where the
 * order of findings, the names and the nullability matter as well. The last two tests take their
 * schemas from the Delta schema parser and from a live in-memory DuckDB, so a change in what those
 * sources produce shows up here too.
 */
#include <gtest/gtest.h>

#include <map>

#include "arrow_mssql/arrow_type_text.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "duckdb_schema.hpp"
#include "helpers.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace quorvel::arrow_mssql {
namespace {

using test::permissive_policies;

// "sql:<type>" for a planned column, "code:<CamelCase>" for a refusal, after planning one field alone.
std::string plan_one(const std::shared_ptr<arrow::Field>& field, const SchemaPolicyOptions& policies) {
  // The planner gives either a type or one diagnostic. The two prefixes keep these outcomes apart,
  // so one table can hold expected types and expected refusals.
  auto planned = plan_arrow_field_type(0, *field, policies);
  if (planned) return "sql:" + render_sql_server_type(*planned);
  return "code:" + std::string(code_text(planned.error().code));
}

// Gives an empty text when planning succeeds, so a type that is unexpectedly accepted fails the
// comparison with the expected message instead of reading an error that is not there.
std::string message_of(const std::shared_ptr<arrow::DataType>& type, const SchemaPolicyOptions& policies) {
  auto planned = plan_arrow_field_type(0, *arrow::field("c", type), policies);
  return planned ? "" : planned.error().message;
}

// Walks the Arrow types at the edges of what SQL Server can hold. Integers widen where the signed
// or unsigned range requires it: int8 cannot be tinyint, which holds 0 to 255, and uint16 reaches
// 65535, past smallint's 32767. The largest uint64, 18446744073709551615, has 20 digits, hence
// decimal(20,0).
TEST(Planning, TypeTableUnderPermissivePolicies) {
  const auto p = permissive_policies();
  // A negative scale adds its size to the precision and becomes 0: decimal128(5, -2) holds up to
  // 99999 times 100, which is 7 digits, so decimal(7,0). The same step takes decimal128(37, -2) to
  // 39 digits, one past the limit of 38. Decimal256 is judged by its declared precision, so (20,
  // 4) fits and (40, 2) does not. A timestamp with an empty timezone text plans like one without a
  // timezone.
  const std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::string>> cases = {
      {arrow::boolean(), "sql:bit"},
      {arrow::int8(), "sql:smallint"},
      {arrow::int16(), "sql:smallint"},
      {arrow::uint8(), "sql:tinyint"},
      {arrow::int32(), "sql:int"},
      {arrow::uint16(), "sql:int"},
      {arrow::int64(), "sql:bigint"},
      {arrow::uint32(), "sql:bigint"},
      {arrow::uint64(), "sql:decimal(20,0)"},
      {arrow::float16(), "sql:real"},
      {arrow::float32(), "sql:real"},
      {arrow::float64(), "sql:float(53)"},
      {arrow::timestamp(arrow::TimeUnit::SECOND), "sql:datetime2(7)"},
      {arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), "sql:datetimeoffset(7)"},
      {arrow::timestamp(arrow::TimeUnit::NANO, ""), "sql:datetime2(7)"},
      {arrow::date32(), "sql:date"},
      {arrow::date64(), "sql:datetime2(3)"},
      {arrow::time32(arrow::TimeUnit::SECOND), "sql:time(0)"},
      {arrow::time32(arrow::TimeUnit::MILLI), "sql:time(3)"},
      {arrow::time64(arrow::TimeUnit::MICRO), "sql:time(6)"},
      {arrow::time64(arrow::TimeUnit::NANO), "sql:time(7)"},
      {arrow::binary(), "sql:varbinary(max)"},
      {arrow::large_binary(), "sql:varbinary(max)"},
      {arrow::binary_view(), "sql:varbinary(max)"},
      {arrow::fixed_size_binary(8000), "sql:binary(8000)"},
      {arrow::fixed_size_binary(8001), "code:UnsupportedArrowType"},
      {arrow::fixed_size_binary(0), "code:UnsupportedArrowType"},
      {arrow::utf8(), "sql:nvarchar(max)"},
      {arrow::large_utf8(), "sql:nvarchar(max)"},
      {arrow::utf8_view(), "sql:nvarchar(max)"},
      {arrow::decimal128(38, 38), "sql:decimal(38,38)"},
      {arrow::decimal128(10, 11), "code:DecimalOutOfRange"},
      {arrow::decimal128(5, -2), "sql:decimal(7,0)"},
      {arrow::decimal128(37, -2), "code:DecimalOutOfRange"},
      {arrow::decimal32(9, 2), "sql:decimal(9,2)"},
      {arrow::decimal64(18, 0), "sql:decimal(18,0)"},
      {arrow::decimal256(20, 4), "sql:decimal(20,4)"},
      {arrow::decimal256(40, 2), "code:DecimalOutOfRange"},
      {arrow::null(), "code:UnsupportedArrowType"},
      {arrow::duration(arrow::TimeUnit::SECOND), "code:UnsupportedArrowType"},
      {arrow::month_interval(), "code:UnsupportedArrowType"},
      {arrow::day_time_interval(), "code:UnsupportedArrowType"},
      {arrow::month_day_nano_interval(), "code:UnsupportedArrowType"},
      {arrow::list(arrow::int32()), "code:UnsupportedArrowType"},
      {arrow::large_list(arrow::int32()), "code:UnsupportedArrowType"},
      {arrow::list_view(arrow::int32()), "code:UnsupportedArrowType"},
      {arrow::fixed_size_list(arrow::int32(), 2), "code:UnsupportedArrowType"},
      {arrow::struct_({arrow::field("a", arrow::int32())}), "code:UnsupportedArrowType"},
      {arrow::map(arrow::utf8(), arrow::int32()), "code:UnsupportedArrowType"},
      {arrow::sparse_union({arrow::field("a", arrow::int32())}, {0}), "code:UnsupportedArrowType"},
      {arrow::dense_union({arrow::field("a", arrow::int32())}, {0}), "code:UnsupportedArrowType"},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), "code:UnsupportedArrowType"},
      {arrow::run_end_encoded(arrow::int32(), arrow::utf8()), "code:UnsupportedArrowType"},
  };
  // The Arrow type text is added to a failure because each field is named "c" and would not tell
  // the cases apart.
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(plan_one(arrow::field("c", type), p), expected) << arrow_type_text(*type);
  }
}

// One policy set is changed step by step and each change stays in force for the lines after it, so
// moving or removing a line can alter later expectations. Each assertion uses a type that depends
// on the policy just changed.
TEST(Planning, PolicyChoices) {
  auto p = permissive_policies();
  // The column becomes bigint although uint64 values can exceed its maximum of
  // 9223372036854775807. Planning sees no values, so it cannot settle here whether they fit.
  p.uint64_policy = UInt64Policy::CheckedBigInt;
  EXPECT_EQ(plan_one(arrow::field("c", arrow::uint64()), p), "sql:bigint");
  p.uint64_policy = UInt64Policy::Reject;
  EXPECT_EQ(message_of(arrow::uint64(), p), "UInt64 requires UInt64Policy::Decimal20_0 or UInt64Policy::CheckedBigInt");
  // With this policy the UTC column loses its offset part and becomes datetime2(7), where the
  // permissive set gives datetimeoffset(7).
  p.timezone_policy = TimezonePolicy::NormalizeUtcDateTime2;
  EXPECT_EQ(plan_one(arrow::field("c", arrow::timestamp(arrow::TimeUnit::NANO, "UTC")), p), "sql:datetime2(7)");
  p.timezone_policy = TimezonePolicy::Reject;
  EXPECT_EQ(plan_one(arrow::field("c", arrow::timestamp(arrow::TimeUnit::NANO, "UTC")), p),
            "code:ProfileDependentConversion");
  // Still accepted under Reject: an empty timezone text counts as no timezone, so the timezone
  // policy does not apply.
  EXPECT_EQ(plan_one(arrow::field("c", arrow::timestamp(arrow::TimeUnit::NANO, "")), p), "sql:datetime2(7)");
  // Refused although the policy itself is a valid choice, because a schema cannot show whether the
  // values fall on midnight.
  p.date64_policy = Date64Policy::RejectNonMidnight;
  EXPECT_EQ(message_of(arrow::date64(), p), "Date64 requires observed values to verify every value is midnight");
  // A fixed length replaces (max) for the view and large variants as well, so the policy rather
  // than the Arrow layout decides the column's length.
  p.string_policy = StringPolicy::nvarchar(50);
  p.binary_policy = BinaryPolicy::varbinary(16);
  EXPECT_EQ(plan_one(arrow::field("c", arrow::utf8_view()), p), "sql:nvarchar(50)");
  EXPECT_EQ(plan_one(arrow::field("c", arrow::large_binary()), p), "sql:varbinary(16)");
  // The observed policies derive a length from data. Only a schema is given here, so both must be
  // refused rather than fall back to some default length.
  p.string_policy = StringPolicy::observed();
  p.binary_policy = BinaryPolicy::observed();
  EXPECT_EQ(message_of(arrow::utf8(), p), "ObservedNVarChar requires observed values or statistics");
  EXPECT_EQ(message_of(arrow::binary(), p), "ObservedVarBinary requires observed values or statistics");
  // The same decimal128(5, -2) becomes decimal(7,0) under the permissive set, so this refusal
  // comes from the policy and not from the size.
  p.decimal_policy = DecimalPolicy::RejectNegativeScale;
  EXPECT_EQ(message_of(arrow::decimal128(5, -2), p), "negative decimal scale requires DecimalPolicy::NormalizeNegativeScale");
  // Precision 20 is well within 38, which shows that Reject turns down the Decimal256 type itself
  // and not just values too wide for it.
  p.decimal256_policy = Decimal256Policy::Reject;
  EXPECT_EQ(message_of(arrow::decimal256(20, 4), p), "Decimal256 requires Decimal256Policy::CheckedDowncast");
}

// Pins the exact wording, including the numbers put into it. A changed message breaks this test
// even when the diagnostic code stays the same.
TEST(Planning, RefusalMessages) {
  const auto p = permissive_policies();
  // Lengths 8001 and 0 lie just outside the two ends of the range 1 to 8000, so both limits are
  // covered.
  EXPECT_EQ(message_of(arrow::fixed_size_binary(8001), p),
            "fixed-size binary length 8001 is outside SQL Server binary(n) range 1..=8000");
  EXPECT_EQ(message_of(arrow::fixed_size_binary(0), p),
            "fixed-size binary length 0 is outside SQL Server binary(n) range 1..=8000");
  EXPECT_EQ(message_of(arrow::decimal128(10, 11), p), "decimal scale 11 cannot exceed precision 10");
  // The message gives the precision after normalization, 37 + 2 = 39, and not the declared 37.
  EXPECT_EQ(message_of(arrow::decimal128(37, -2), p), "decimal precision 39 exceeds SQL Server maximum precision 38");
  EXPECT_EQ(message_of(arrow::decimal256(40, 2), p), "decimal precision 40 exceeds SQL Server maximum precision 38");
  // The type is written as `Duration(Second)`, the text form of `arrow_type_text`, and the leading
  // word names the family of the refused type.
  EXPECT_EQ(message_of(arrow::duration(arrow::TimeUnit::SECOND), p),
            "duration Arrow type Duration(Second) is not supported for Arrow-to-MSSQL planning");
  EXPECT_EQ(message_of(arrow::dictionary(arrow::int32(), arrow::utf8()), p),
            "encoded Arrow type Dictionary(Int32, Utf8) is not supported for Arrow-to-MSSQL planning");
  // Arrow keeps decimal scales as unchecked 32-bit numbers: large ones are refused, never narrowed.
  EXPECT_EQ(message_of(arrow::decimal128(38, 200), p), "decimal scale 200 cannot exceed precision 38");
  // 38 + 200 = 238 still fits an unsigned 8-bit number, so it gets as far as the check against 38.
  // In the next case 76 + 200 = 276 is above 255, so it is refused earlier with the overflow
  // message. The two cases sit on either side of that limit.
  EXPECT_EQ(message_of(arrow::decimal128(38, -200), p), "decimal precision 238 exceeds SQL Server maximum precision 38");
  EXPECT_EQ(message_of(arrow::decimal256(76, -200), p), "normalized decimal precision overflows u8");
  // The zeros are passed as arguments beside a field whose own type is decimal128(1, 0), so the
  // refusal stems from the arguments and not from the field's type.
  const auto field = arrow::field("c", arrow::decimal128(1, 0));
  EXPECT_EQ(plan_decimal_type(0, 0, DecimalPolicy::NormalizeNegativeScale, 0, *field).error().message,
            "decimal precision must be at least 1 for SQL Server");
}

// One bad field must not end planning: the caller gets the findings for the whole schema at once,
// in field order, with a good field in between to show that it is passed over.
TEST(Planning, CollectsEveryFindingInFieldOrder) {
  auto schema = arrow::schema({arrow::field("d", arrow::duration(arrow::TimeUnit::SECOND)),
                               arrow::field("ok", arrow::int32()),
                               arrow::field("s", arrow::struct_({arrow::field("a", arrow::int32())})),
                               arrow::field("", arrow::utf8()), arrow::field("t\tab", arrow::null())});
  auto planned = plan_table_mapping(*schema, permissive_policies());
  ASSERT_FALSE(planned);
  // `get` yields a null pointer when the error holds another alternative, so the check that
  // follows has to stop the test before the pointer is used.
  const auto* set = planned.error().get<MssqlWriteError::Planning>();
  ASSERT_NE(set, nullptr);
  // Five fields give four findings: "ok" gives none, and the last field gives one although both
  // its name and its null type are unacceptable. A wrong count ends the test here, before `d` is
  // indexed up to 3.
  ASSERT_EQ(set->diagnostics.diagnostics.size(), 4u);
  const auto& d = set->diagnostics.diagnostics;
  EXPECT_EQ(d[0].code, DiagnosticCode::UnsupportedArrowType);
  EXPECT_EQ(d[0].field, (FieldRef{"d", 0}));
  EXPECT_EQ(d[1].code, DiagnosticCode::UnsupportedArrowType);
  EXPECT_EQ(d[1].message, "nested Arrow type Struct(a: Int32) is not supported for Arrow-to-MSSQL planning");
  EXPECT_EQ(d[2].code, DiagnosticCode::IdentifierInvalid);
  EXPECT_EQ(d[2].message, "invalid identifier: identifier cannot be empty");
  // The index is the place in the schema and not in the list of findings: this is finding 2 but
  // field 3, because "ok" left no finding. An empty name is kept as it is, so the index is what
  // identifies the field.
  EXPECT_EQ(d[2].field, (FieldRef{"", 3}));
  EXPECT_EQ(d[3].message, "invalid identifier: identifier cannot contain control characters");  // type not examined
  // Planning reads no rows, so a diagnostic from it must not claim one.
  for (const auto& e : d) EXPECT_FALSE(e.row.has_value());
  // The summary gives only the count; the details stay in the diagnostics.
  EXPECT_EQ(planned.error().display(), "write planning failed with 4 diagnostic(s)");
}

TEST(Planning, MappingsCarryNamesAndNullability) {
  // A schema without columns is a valid plan with no mappings, not an error.
  EXPECT_TRUE(plan_table_mapping(*arrow::schema({}), permissive_policies())->mappings.empty());
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("v", arrow::utf8())});
  auto planned = plan_table_mapping(*schema, permissive_policies());
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->mappings.size(), 2u);
  EXPECT_EQ(planned->mappings[1].arrow_field_index, 1u);
  EXPECT_EQ(planned->mappings[1].mssql_name, "v");
  EXPECT_TRUE(planned->diagnostics.empty());
  // The table name is given as table first and schema second, yet renders as `[dbo].[t]`. NOT NULL
  // comes from the `false` passed for "id"; "v" relies on Arrow's default, which is nullable.
  EXPECT_EQ(create_table_sql({"t", "dbo"}, planned->mappings),
            "CREATE TABLE [dbo].[t] (\n    [id] bigint NOT NULL,\n    [v] nvarchar(max) NULL\n);");
}

// Every type the Delta log layer gives a table column, as it maps it to Arrow.
TEST(Planning, EveryDeltaType) {
  // Each field name is short and unique because it is also the key into `expected` below.
  const std::string schema_json = R"json({"type":"struct","fields":[
    {"name":"s","type":"string","nullable":true,"metadata":{}},
    {"name":"l","type":"long","nullable":false,"metadata":{}},
    {"name":"i","type":"integer","nullable":true,"metadata":{}},
    {"name":"sh","type":"short","nullable":true,"metadata":{}},
    {"name":"by","type":"byte","nullable":true,"metadata":{}},
    {"name":"f","type":"float","nullable":true,"metadata":{}},
    {"name":"d","type":"double","nullable":true,"metadata":{}},
    {"name":"bo","type":"boolean","nullable":true,"metadata":{}},
    {"name":"bi","type":"binary","nullable":true,"metadata":{}},
    {"name":"dt","type":"date","nullable":true,"metadata":{}},
    {"name":"ts","type":"timestamp","nullable":true,"metadata":{}},
    {"name":"tn","type":"timestamp_ntz","nullable":true,"metadata":{}},
    {"name":"dc","type":"decimal(38,18)","nullable":true,"metadata":{}},
    {"name":"d1","type":"decimal(1,0)","nullable":true,"metadata":{}},
    {"name":"ar","type":{"type":"array","elementType":"integer","containsNull":true},"nullable":true,"metadata":{}},
    {"name":"mp","type":{"type":"map","keyType":"string","valueType":"long","valueContainsNull":true},"nullable":true,"metadata":{}},
    {"name":"st","type":{"type":"struct","fields":[{"name":"x","type":"integer","nullable":true,"metadata":{}}]},"nullable":true,"metadata":{}}
  ]})json";
  auto parsed = delta::kernel::parse_schema(schema_json);
  ASSERT_TRUE(parsed);
  // The fields are looked up by name later, so the Arrow schema has to carry the same names as the
  // JSON.
  auto arrow_schema = delta::kernel::to_arrow_schema(**parsed, delta::kernel::ColumnMappingMode::None);
  ASSERT_TRUE(arrow_schema);
  // Each entry joins the Arrow type and the planning outcome, so a failure shows whether the Delta
  // step or the SQL step changed. For example, `byte` is signed and arrives as Int8, so it needs
  // smallint; `timestamp` arrives with UTC and keeps an offset, while `timestamp_ntz` has no
  // timezone and becomes datetime2(7).
  const std::map<std::string, std::string> expected = {
      {"s", "Utf8 sql:nvarchar(max)"},
      {"l", "Int64 sql:bigint"},
      {"i", "Int32 sql:int"},
      {"sh", "Int16 sql:smallint"},
      {"by", "Int8 sql:smallint"},
      {"f", "Float32 sql:real"},
      {"d", "Float64 sql:float(53)"},
      {"bo", "Boolean sql:bit"},
      {"bi", "Binary sql:varbinary(max)"},
      {"dt", "Date32 sql:date"},
      {"ts", "Timestamp(Microsecond, Some(\"UTC\")) sql:datetimeoffset(7)"},
      {"tn", "Timestamp(Microsecond, None) sql:datetime2(7)"},
      {"dc", "Decimal128(38, 18) sql:decimal(38,18)"},
      {"d1", "Decimal128(1, 0) sql:decimal(1,0)"},
      {"ar", "List(Int32) code:UnsupportedArrowType"},
      {"mp", "Map(Struct(key: Utf8, value: Int64)) code:UnsupportedArrowType"},
      {"st", "Struct(x: Int32) code:UnsupportedArrowType"},
  };
  // The loop visits only fields that exist, so an expected entry without a field would go
  // unnoticed without this count. The opposite case, a field without an entry, makes `at` throw.
  ASSERT_EQ((*arrow_schema)->num_fields(), static_cast<int>(expected.size()));
  for (const auto& field : (*arrow_schema)->fields()) {
    EXPECT_EQ(arrow_type_text(*field->type()) + " " + plan_one(field, permissive_policies()), expected.at(field->name()))
        << field->name();
  }
}

// Every type of DuckDB's Arrow export, under its string and lossless settings.
TEST(Planning, EveryDuckDbExportType) {
  // The column aliases are the keys of the expectation maps, so a column added here also needs an
  // entry in `common` or in the `own` map of each variant.
  const std::string query =
      "SELECT true AS b, 1::TINYINT a1, 1::SMALLINT a2, 1::INTEGER a3, 1::BIGINT a4, 1::UTINYINT u1, "
      "1::USMALLINT u2, 1::UINTEGER u3, 1::UBIGINT u4, 1::HUGEINT h, 1::FLOAT f, 1::DOUBLE d, "
      "1::DECIMAL(4,1) d4, 1::DECIMAL(38,10) d38, 'x' s, 'x'::BLOB bl, DATE '2020-01-01' dt, TIME '01:02:03' tm, "
      "TIMESTAMP '2020-01-01' ts, '2020-01-01'::TIMESTAMP_S tss, '2020-01-01'::TIMESTAMP_MS tsms, "
      "'2020-01-01'::TIMESTAMP_NS tsns, '2020-01-01'::TIMESTAMPTZ tstz, INTERVAL 1 DAY iv, uuid() id, [1,2] l, "
      "{'a': 1} st, MAP {1: 2} mp, NULL n, 'a'::ENUM('a','b') en, '{}'::JSON js";
  // Holds the columns that come out the same under all the variants below. The zone text in "tstz"
  // is "Etc/UTC" rather than "UTC", and the column still plans to datetimeoffset(7).
  const std::map<std::string, std::string> common = {
      {"a1", "Int8 sql:smallint"},
      {"a2", "Int16 sql:smallint"},
      {"a3", "Int32 sql:int"},
      {"a4", "Int64 sql:bigint"},
      {"u1", "UInt8 sql:tinyint"},
      {"u2", "UInt16 sql:int"},
      {"u3", "UInt32 sql:bigint"},
      {"u4", "UInt64 sql:decimal(20,0)"},
      {"f", "Float32 sql:real"},
      {"d", "Float64 sql:float(53)"},
      {"d4", "Decimal128(4, 1) sql:decimal(4,1)"},
      {"d38", "Decimal128(38, 10) sql:decimal(38,10)"},
      {"dt", "Date32 sql:date"},
      {"tm", "Time64(Microsecond) sql:time(6)"},
      {"ts", "Timestamp(Microsecond, None) sql:datetime2(7)"},
      {"tss", "Timestamp(Second, None) sql:datetime2(7)"},
      {"tsms", "Timestamp(Millisecond, None) sql:datetime2(7)"},
      {"tsns", "Timestamp(Nanosecond, None) sql:datetime2(7)"},
      {"tstz", "Timestamp(Microsecond, Some(\"Etc/UTC\")) sql:datetimeoffset(7)"},
      {"iv", "Interval(MonthDayNano) code:UnsupportedArrowType"},
      {"st", "Struct(a: Int32) code:UnsupportedArrowType"},
      {"mp", "Map(Struct(key: Int32, value: Int32)) code:UnsupportedArrowType"},
      {"n", "Null code:UnsupportedArrowType"},
      {"en", "Dictionary(UInt8, Utf8) code:UnsupportedArrowType"},
  };
  // `own` lists the columns whose outcome is stated per variant. Its keys must not occur in
  // `common`.
  struct Variant {
    std::vector<std::string> settings;
    std::map<std::string, std::string> own;
  };
  // The string view and large buffer settings change the Arrow layout but not the SQL type: Utf8,
  // Utf8View and LargeUtf8 all end as nvarchar(max). Lossless conversion does change the outcome,
  // because bool, hugeint, uuid and JSON then arrive as extension types, which are refused instead
  // of being planned by their storage type.
  const std::vector<Variant> variants = {
      {{},
       {{"b", "Boolean sql:bit"}, {"h", "Decimal128(38, 0) sql:decimal(38,0)"}, {"s", "Utf8 sql:nvarchar(max)"},
        {"bl", "Binary sql:varbinary(max)"}, {"id", "Utf8 sql:nvarchar(max)"}, {"l", "List(Int32) code:UnsupportedArrowType"},
        {"js", "Utf8 sql:nvarchar(max)"}}},
      {{"SET produce_arrow_string_view=true", "SET arrow_output_version='1.4'"},
       {{"b", "Boolean sql:bit"}, {"h", "Decimal128(38, 0) sql:decimal(38,0)"}, {"s", "Utf8View sql:nvarchar(max)"},
        {"bl", "BinaryView sql:varbinary(max)"}, {"id", "Utf8 sql:nvarchar(max)"},
        {"l", "List(Int32) code:UnsupportedArrowType"}, {"js", "Utf8View sql:nvarchar(max)"}}},
      {{"SET arrow_large_buffer_size=true", "SET arrow_lossless_conversion=true"},
       {{"b", "Extension(\"arrow.bool8\") code:UnsupportedArrowType"},
        {"h", "Extension(\"arrow.opaque\") code:UnsupportedArrowType"}, {"s", "LargeUtf8 sql:nvarchar(max)"},
        {"bl", "LargeBinary sql:varbinary(max)"}, {"id", "Extension(\"arrow.uuid\") code:UnsupportedArrowType"},
        {"l", "LargeList(Int32) code:UnsupportedArrowType"}, {"js", "Extension(\"arrow.json\") code:UnsupportedArrowType"}}},
  };
  for (const auto& v : variants) {
    // Each call opens its own in-memory database, so the settings of one variant do not carry over
    // to the next.
    auto schema = test::duckdb_arrow_schema(query, v.settings);
    auto expected = common;
    // `insert` keeps an entry that is already there, so a key present in both maps would silently
    // keep the value from `common`.
    expected.insert(v.own.begin(), v.own.end());
    // 24 common entries and 7 own ones must match the 31 columns of the query.
    ASSERT_EQ(schema->num_fields(), static_cast<int>(expected.size()));
    for (const auto& field : schema->fields()) {
      // The export marks even constant, non-null columns as nullable, so planned columns from
      // DuckDB allow NULL.
      EXPECT_TRUE(field->nullable()) << field->name();
      EXPECT_EQ(arrow_type_text(*field->type()) + " " + plan_one(field, permissive_policies()), expected.at(field->name()))
          << field->name() << " with " << (v.settings.empty() ? "defaults" : v.settings.front());
    }
  }
}

}  // namespace
}  // namespace quorvel::arrow_mssql
