// Target schema and lifecycle planning, staging and backup names, the swap batch and its lock.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "sql_server/execution/lifecycle/swap.hpp"
#include "sql_server/planning/schema/target_lifecycle_plan.hpp"

namespace quorvel::sql_server {
namespace {

using report::LoadMode;

// An empty schema optional yields a one-part table name. The default is "dbo", so tests that need
// another schema must pass it explicitly.
report::ResolvedOutputTarget target(std::string name, std::string table, LoadMode mode,
                                    std::optional<std::string> schema = "dbo") {
  report::ResolvedOutputTarget t;
  t.output_name = std::move(name);
  t.target_table = {std::move(schema), std::move(table)};
  t.connection.connection_string = "server=x";
  t.load_mode = mode;
  return t;
}

// All fields share one type, so a plan can differ only by field names and their count. Arrow
// accepts repeated names in a schema, which lets the duplicate tests build their input here.
std::shared_ptr<arrow::Schema> schema_of(std::vector<std::string> names) {
  arrow::FieldVector fields;
  for (auto& n : names) fields.push_back(arrow::field(n, arrow::int32()));
  return arrow::schema(fields);
}

// Runs both planning steps in order: the output schema plan is moved into the lifecycle step.
// ASSERT macros need a void function, so EXPECT is used here and the result is dereferenced either
// way. Callers must therefore pass only input that both steps accept.
SqlTargetPlan plan_for(LoadMode mode, std::string table = "orders", std::optional<std::string> schema = "dbo") {
  auto schema_plan = plan_output_schema(*schema_of({"a", "b"}), target("out", std::move(table), mode, std::move(schema)), {});
  EXPECT_TRUE(schema_plan.has_value());
  auto plan = plan_target_lifecycle(std::move(*schema_plan));
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().display());
  return std::move(*plan);
}

// Each case repeats the field "a", so planning always fails and the error kind shows which check
// ran first. A bad name must win over the duplicate field; an acceptable name lets the duplicate
// surface.
TEST(OutputSchemaPlan, NameChecksComeBeforeFieldChecks) {
  struct Case { std::string name; bool ok; };
  // U+3000 is the ideographic space, so blankness is not limited to ASCII whitespace. The
  // placeholder is matched exactly: a leading space or a capital U makes it an ordinary name.
  for (const auto& c : std::vector<Case>{{"", false}, {" \t\u3000", false}, {"<unnamed>", false},
                                         {" <unnamed>", true}, {"<Unnamed>", true}, {"x", true}}) {
    SCOPED_TRACE(c.name);
    auto plan = plan_output_schema(*schema_of({"a", "a"}), target(c.name, "t", LoadMode::CreateAndLoad), {});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), c.ok ? "duplicate_mssql_output_field" : "invalid_mssql_output_identity");
  }
  auto empty = plan_output_schema(*schema_of({"a"}), target("", "t", LoadMode::CreateAndLoad), {});
  EXPECT_NE(empty.error().display().find("output ``:"), std::string::npos) << empty.error().display();
}

// The field reported is the one whose repeat comes first, not the one that appears first.
TEST(OutputSchemaPlan, FirstRepeatedFieldInOrderIsReported) {
  auto a = check_unique_output_fields("o", *schema_of({"a", "b", "a"}));
  const auto* d = a.error().get_if<CoreError::DuplicateMssqlOutputField>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->field_name, "a");
  EXPECT_EQ(d->first_index, 0u);
  EXPECT_EQ(d->duplicate_index, 2u);
  // "b" repeats at index 2 and "a" only at index 3, so "b" is reported with indexes 1 and 2
  // although "a" opens the schema.
  auto b = check_unique_output_fields("o", *schema_of({"a", "b", "b", "a"}));
  d = b.error().get_if<CoreError::DuplicateMssqlOutputField>();
  EXPECT_EQ(d->field_name, "b");
  EXPECT_EQ(d->first_index, 1u);
  EXPECT_EQ(d->duplicate_index, 2u);
  // Field names are compared case-sensitively, so "Id" and "id" count as two fields.
  EXPECT_TRUE(check_unique_output_fields("o", *schema_of({"Id", "id"})).has_value());
}

TEST(LifecyclePlan, FlagsAndStagesPerLoadMode) {
  auto append = plan_for(LoadMode::AppendExisting);
  EXPECT_FALSE(append.ddl.create_table_sql_present);
  EXPECT_FALSE(append.lifecycle.create_table_sql_required);
  EXPECT_EQ(append.lifecycle.allowed_stages.size(), 6u);
  auto create = plan_for(LoadMode::CreateAndLoad);
  ASSERT_TRUE(create.ddl.planned_create_table_sql.has_value());
  EXPECT_TRUE(create.ddl.planned_create_table_sql->starts_with("CREATE TABLE [dbo].[orders]"));
  EXPECT_EQ(create.lifecycle.allowed_stages.size(), 7u);
  auto replace = plan_for(LoadMode::Replace);
  // The flag and the text are separate for Replace: create_table_sql_present is true while
  // planned_create_table_sql is empty. Code that needs the statement must test the optional, not
  // the flag.
  EXPECT_FALSE(replace.ddl.planned_create_table_sql.has_value());
  EXPECT_TRUE(replace.ddl.create_table_sql_present);
  EXPECT_TRUE(replace.lifecycle.create_table_sql_required && replace.lifecycle.create_table_sql_present &&
              replace.lifecycle.executable_in_mvp);

  // Table creation is the stage an append plan must refuse, and the error names the refused stage.
  auto denied = require_lifecycle_stage(append, TargetLifecycleStage::CreateTableDdlExecution);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().display().ends_with("target lifecycle plan does not allow CreateTableDdlExecution"));
  // Ties the list to the check: whatever allowed_stages contains, require_lifecycle_stage must
  // accept.
  for (auto stage : append.lifecycle.allowed_stages) EXPECT_TRUE(require_lifecycle_stage(append, stage).has_value());
}

TEST(LifecyclePlan, IdentifierAndMappingChecks) {
  // append_existing validates no identifier here
  EXPECT_TRUE(plan_target_lifecycle(*plan_output_schema(*schema_of({"a"}), target("o", std::string(200, 'x'), LoadMode::AppendExisting), {})).has_value());
  // One character over the limit of 128 in the schema part alone is enough to fail. The
  // 128-character table below sits exactly on the limit and passes.
  auto long_schema = plan_target_lifecycle(
      *plan_output_schema(*schema_of({"a"}), target("o", "t", LoadMode::CreateAndLoad, std::string(129, 's')), {}));
  ASSERT_FALSE(long_schema.has_value());
  EXPECT_EQ(long_schema.error().kind(), "mssql_ddl_target_identifier");
  EXPECT_NE(long_schema.error().display().find("maximum is 128"), std::string::npos);
  EXPECT_TRUE(plan_target_lifecycle(*plan_output_schema(*schema_of({"a"}), target("o", std::string(128, 't'), LoadMode::Replace), {})).has_value());
  // A schema without fields gets through plan_output_schema; it is the lifecycle step that rejects
  // it, because a table needs at least one column.
  auto no_columns = plan_target_lifecycle(*plan_output_schema(*schema_of({}), target("o", "t", LoadMode::Replace), {}));
  ASSERT_FALSE(no_columns.has_value());
  EXPECT_TRUE(no_columns.error().display().ends_with("create-table DDL requires at least one schema mapping"));

  auto plan = plan_for(LoadMode::AppendExisting);
  // A copy is altered so that only the display label differs from the schema plan. That alone must
  // count as a different target.
  TargetDdlPlan ddl = plan.ddl;
  ddl.identity.display_label = "other";
  auto mismatch = check_lifecycle_plan(plan.schema, &ddl);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().display().ends_with("schema plan and DDL plan targets must match"));
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. The two
// bytes C3 A9 thus count as one.
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(DerivedNames, CutTheTableToLeaveRoomForTheSuffix) {
  auto plan = plan_for(LoadMode::Replace, std::string(125, 'a'));
  // The suffix has 14 characters, so 128 - 14 = 114 remain for the table. With a two-digit number
  // the suffix grows to 15 and the table shrinks to 113, so the total stays at 128.
  auto n0 = derived_table_name(plan, "__qv_replace_0");
  ASSERT_TRUE(n0.has_value());
  EXPECT_EQ(n0->table, std::string(114, 'a') + "__qv_replace_0");
  auto n10 = derived_table_name(plan, "__qv_replace_10");
  EXPECT_EQ(n10->table, std::string(113, 'a') + "__qv_replace_10");
  EXPECT_EQ(n10->schema, std::optional<std::string>("dbo"));
  // characters, not bytes: a table of 125 two-byte characters keeps 114 of them
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\xC3\xA9";
  auto w = derived_table_name(plan_for(LoadMode::Replace, wide), "__qv_backup_0");
  // The backup suffix has 13 characters, which leaves 115 for the table: 115 + 13 = 128. Cutting
  // by bytes would leave far fewer characters.
  EXPECT_EQ(scalars(w->table), 128u);
  // 6 + 13 characters fit easily, so a short table name is kept whole.
  EXPECT_EQ(derived_table_name(plan_for(LoadMode::Replace, "orders"), "__qv_backup_7")->table, "orders__qv_backup_7");
  // UTF-16 code units, as sysname counts: 60 characters outside the BMP (120 units) keep 57 of them
  // beside a 14-unit suffix, never half of one
  const std::string face = "\U0001F600";
  std::string faces, kept;
  for (int i = 0; i < 60; ++i) faces += face;
  for (int i = 0; i < 57; ++i) kept += face;
  EXPECT_EQ(derived_table_name(plan_for(LoadMode::Replace, faces), "__qv_replace_0")->table, kept + "__qv_replace_0");
  // The leading "x" takes one of the 114 free units and leaves 113. Only 56 pairs fit, using 112,
  // so one unit stays unused and the name ends at 127 units instead of splitting a pair.
  EXPECT_EQ(derived_table_name(plan_for(LoadMode::Replace, "x" + faces), "__qv_replace_0")->table,
            "x" + std::string(kept).erase(kept.size() - face.size()) + "__qv_replace_0");
}

TEST(SwapBatch, TextLineByLine) {
  arrow_mssql::TableName target{"orders", "dbo"}, staging{"orders__qv_replace_0", "dbo"}, backup{"orders__qv_backup_0", "dbo"};
  const std::string sql = build_replace_swap_sql(target, staging, backup);
  std::vector<std::string> lines;
  // Splits on line feeds and keeps the piece after the last one. A trailing line feed in the batch
  // would add an empty 29th entry, so the size check below also fixes how the text ends.
  for (std::size_t start = 0;;) {
    auto end = sql.find('\n', start);
    lines.push_back(sql.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[0], "SET XACT_ABORT ON;");
  // A zero timeout makes a second swap of the same target fail at once instead of waiting. With
  // the transaction as owner, the lock ends at commit or rollback and needs no release call.
  EXPECT_EQ(lines[4], "    EXEC @quorvel_lock_result = sys.sp_getapplock @Resource = N'quorvel:replace:[dbo].[orders]', "
                      "@LockMode = 'Exclusive', @LockOwner = 'Transaction', @LockTimeout = 0;");
  // sp_getapplock reports a refused lock through its return value, not as an error, so the batch
  // must raise one itself before it touches any table.
  EXPECT_EQ(lines[6], "        THROW 51000, 'Quorvel replace lock was not acquired', 1;");
  EXPECT_EQ(lines[7], "    IF OBJECT_ID(N'[dbo].[orders__qv_replace_0]', N'U') IS NULL");
  EXPECT_EQ(lines[9], "    IF OBJECT_ID(N'[dbo].[orders__qv_backup_0]', N'U') IS NOT NULL");
  // The old name is a quoted identifier inside a literal, but the new name is bare: sp_rename
  // takes @newname literally, so brackets would become part of the table's name.
  EXPECT_EQ(lines[13], "        EXEC sys.sp_rename @objname = N'[dbo].[orders]', @newname = N'orders__qv_backup_0', @objtype = 'OBJECT';");
  EXPECT_EQ(lines[14], "        EXEC sys.sp_rename @objname = N'[dbo].[orders__qv_replace_0]', @newname = N'orders', @objtype = 'OBJECT';");
  // The old table is dropped only after staging has taken its name. Dropping it earlier would
  // leave nothing under the target name if the second rename failed.
  EXPECT_EQ(lines[15], "        DROP TABLE [dbo].[orders__qv_backup_0];");
  EXPECT_EQ(lines[19], "        EXEC sys.sp_rename @objname = N'[dbo].[orders__qv_replace_0]', @newname = N'orders', @objtype = 'OBJECT';");
  // THROW without arguments rethrows the caught error, so the caller sees the original number and
  // message.
  EXPECT_EQ(lines[26], "    THROW;");
  EXPECT_EQ(lines[27], "END CATCH;");

  // quotes doubled inside literals only; brackets doubled by the identifier quoting
  const std::string odd = build_replace_swap_sql({"o'b]r", std::nullopt}, {"o'b]r__qv_replace_0", std::nullopt},
                                                 {"o'b]r__qv_backup_0", std::nullopt});
  // For the name o'b]r, the bare new name doubles only the quote. The old name first becomes
  // [o'b]]r] and then has its quote doubled as a literal. DROP TABLE uses the identifier directly,
  // so its quote stays single.
  EXPECT_NE(odd.find("@newname = N'o''b]r__qv_backup_0'"), std::string::npos);
  EXPECT_NE(odd.find("@objname = N'[o''b]]r]'"), std::string::npos);
  EXPECT_NE(odd.find("DROP TABLE [o'b]]r__qv_backup_0];"), std::string::npos);
}

TEST(SwapBatch, LockResourceIsShortenedWithAHash) {
  EXPECT_EQ(replace_lock_resource({"orders", "dbo"}), "quorvel:replace:[dbo].[orders]");
  // two targets sharing their first 238 characters of resource
  const std::string long_a = std::string(270, 'a') + "x";
  const std::string long_b = std::string(270, 'a') + "y";
  // The whole resource has 16 + 5 + 271 + 1 = 293 characters, over the limit of 255. It is cut to
  // 238, then a colon and 16 hash digits are added: 238 + 1 + 16 = 255. The names differ only at
  // index 291, so the hash alone keeps the two locks apart.
  auto ra = replace_lock_resource({long_a, "s"});
  auto rb = replace_lock_resource({long_b, "s"});
  EXPECT_EQ(scalars(ra), 255u);
  EXPECT_EQ(ra[238], ':');
  EXPECT_EQ(ra.substr(0, 238), rb.substr(0, 238));
  EXPECT_NE(ra, rb);
  // FNV-1a 64 of the whole resource, computed here independently
  const std::string whole = "quorvel:replace:[s].[" + long_a + "]";
  std::uint64_t h = 0xcbf29ce484222325ull;
  // FNV-1a xors the byte in before multiplying; the other order gives a different hash. Unsigned
  // arithmetic wraps at 64 bits, as the algorithm requires.
  for (unsigned char c : whole) h = (h ^ c) * 0x100000001b3ull;
  char hex[17];
  // Padding to 16 digits matters: a hash with leading zeros would otherwise print shorter and
  // change the length of the resource.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(ra.substr(239), hex);

  // @Resource is nvarchar(255): counted in UTF-16 code units. Schema and table of 64 characters
  // outside the BMP make 277 units; the first 238 end 45 characters into the table.
  const std::string face = "\U0001F600";
  std::string faces, head;
  for (int i = 0; i < 64; ++i) faces += face;
  for (int i = 0; i < 45; ++i) head += face;
  auto wide = replace_lock_resource({faces, faces});
  // The search starts at 16 to pass the two colons inside "quorvel:replace:", so it finds the one
  // before the hash. The text ahead of the table takes 16 + 1 + 128 + 3 = 148 units, leaving 90 of
  // the 238, or 45 characters.
  EXPECT_EQ(wide.substr(0, wide.find(':', 16)), "quorvel:replace:[" + faces + "].[" + head);
  EXPECT_EQ(wide.size() - wide.find(':', 16), 17u);  // ':' and 16 hex digits
}

}  // namespace
}  // namespace quorvel::sql_server
