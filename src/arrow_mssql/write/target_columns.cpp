/*
 * Overlays a write target's column metadata on planned mappings, pairing the two lists by
 * position. One function works on a copy and gathers a finding for each column it refuses; the
 * other applies that copy to a writer plan. Where the plan has an encoder, a replacement is built
 * from the adjusted mappings, and the plan is touched after both steps have succeeded. It has to
 * run once the target metadata is known and before cells are encoded from the plan.
 */
#include "arrow_mssql/write/target_columns.hpp"

#include <algorithm>
#include <format>

#include "arrow_mssql/write/direct_encoder.hpp"

namespace quorvel::arrow_mssql {
namespace {

using tds::VarLenType;

// A reported length at or above this value is treated as (max) rather than as a size.
constexpr std::uint64_t kMaxLength = 0xFFFF;

const tds::TypeInfo::VarLenSized* sized_as(const tds::MetaDataColumn& c, VarLenType type) {
  const auto* s = c.base.ty.as_sized();
  return s != nullptr && s->ctx.type == type ? s : nullptr;
}

// `unit` is the number of bytes per declared character or byte. An nvarchar(50) column reports 100
// bytes, and 100 / 2 gives bounded(50); varbinary passes 1.
Length length_of(std::uint64_t len, std::uint64_t unit) {
  return len >= kMaxLength ? Length::max() : Length::bounded(static_cast<std::size_t>(len / unit));
}

bool is_time_type(VarLenType t) {
  return t == VarLenType::Timen || t == VarLenType::Datetime2 || t == VarLenType::DatetimeOffsetn;
}

}  // namespace

std::expected<std::vector<ColumnMapping>, MssqlWriteError> mappings_following_target(
    std::span<const ColumnMapping> mappings, std::span<const tds::MetaDataColumn> target) {
  std::vector<ColumnMapping> out(mappings.begin(), mappings.end());
  DiagnosticSet refused;
  // Stops at the shorter list, so a mapping without a target column keeps its planned values and
  // raises no error here.
  for (std::size_t i = 0; i < std::min(out.size(), target.size()); ++i) {
    ColumnMapping& m = out[i];
    const tds::MetaDataColumn& c = target[i];
    // A nullable source may load into a NOT NULL column: a NULL that arrives is refused, naming its row.
    m.mssql_nullable = (c.base.flags & 0x0001) != 0;
    switch (m.mssql_type.kind) {
      case SqlTypeKind::NVarChar:
        if (const auto* s = sized_as(c, VarLenType::NVarchar)) m.mssql_type.length = length_of(s->ctx.len, 2);
        break;
      case SqlTypeKind::VarBinary:
        if (const auto* s = sized_as(c, VarLenType::BigVarBin)) m.mssql_type.length = length_of(s->ctx.len, 1);
        break;
      case SqlTypeKind::Binary:
        // A fixed length is compared, not adopted: a planned binary(16) against a target binary(8)
        // is refused. A target of another type skips this check.
        if (const auto* s = sized_as(c, VarLenType::BigBinary); s != nullptr && s->ctx.len != m.mssql_type.binary_length) {
          push(refused, with_field(error_diagnostic(DiagnosticCode::SchemaMismatch,
                                                    std::format("bulk target column type binary({}) does not match planned {}", s->ctx.len,
                                                                render_sql_server_type(m.mssql_type))),
                                   m.field_ref()));
        }
        break;
      case SqlTypeKind::Time:
      case SqlTypeKind::DateTime2:
      case SqlTypeKind::DateTimeOffset:
        // For these three types the length slot of the metadata carries the scale.
        if (const auto* s = c.base.ty.as_sized(); s != nullptr && is_time_type(s->ctx.type) && s->ctx.len > 7) {
          push(refused, with_field(error_diagnostic(DiagnosticCode::SchemaMismatch,
                                                    std::format("bulk target column scale {} is outside SQL Server range 0..=7", s->ctx.len)),
                                   m.field_ref()));
        }
        break;
      default: break;
    }
  }
  if (!refused.diagnostics.empty()) return std::unexpected(MssqlWriteError::ValueConversion{std::move(refused)});
  return out;
}

std::expected<void, MssqlWriteError> follow_bulk_target(WriterPlan& plan, std::span<const tds::MetaDataColumn> target) {
  auto mappings = mappings_following_target(plan.mappings, target);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  if (plan.direct_encoder) {
    // The encoder is built from the adjusted mappings while the plan still holds the old ones, so
    // a failure can return without leaving the two out of step.
    auto encoder = build_direct_encoder_for_target(*mappings, plan.policies, target);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    plan.direct_encoder = std::move(*encoder);
  }
  plan.mappings = std::move(*mappings);
  return {};
}

}  // namespace quorvel::arrow_mssql
