/*
 * Turns one schema-planning run into telemetry: a span with a started event, then a completed
 * event, a failed event or neither. schema_planning_started returns an observer that carries the
 * span, the field count and the start time, and schema_planning_finished needs that same observer
 * to attach its event to the span and to work out the elapsed time. Diagnostics are reduced to
 * totals, codes and field names by count, which both outcomes share. The planning result is only
 * read on its way through, so telemetry doesn't alter what the caller receives.
 */
#include "arrow_mssql/observability/schema.hpp"

#include <limits>

#include "arrow_mssql/arrow_type_text.hpp"

namespace quorvel::arrow_mssql {

using observability::Callsite;
using observability::Field;
using observability::Level;

// Splits the duration into whole seconds and a sub-second rest so the overflow test can run before
// the multiplication, where unsigned arithmetic would wrap silently. For 2,345,678,901 ns, seconds
// is 2 and sub_us is 345,678, giving 2,345,678. A negative duration returns 0, and fractions of a
// microsecond are dropped.
std::uint64_t elapsed_us(std::chrono::steady_clock::duration d) noexcept {
  if (d.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const auto seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto sub_us = static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (seconds > (max - sub_us) / 1'000'000) return max;
  return seconds * 1'000'000 + sub_us;
}

namespace {

struct Counts {
  std::uint64_t total = 0, errors = 0, warnings = 0;
  std::string codes, field_names;
};

// A severity other than Error lands in warnings, so errors and warnings add up to total.
// Diagnostics without a field are counted but add no name, and names aren't deduplicated: two
// diagnostics on field a followed by one on b give "a,a,b".
Counts count(std::span<const Diagnostic> diagnostics) {
  Counts c;
  c.total = diagnostics.size();
  c.codes = joined_codes(diagnostics);
  for (const auto& d : diagnostics) {
    (d.severity == DiagnosticSeverity::Error ? c.errors : c.warnings) += 1;
    if (d.field) {
      if (!c.field_names.empty()) c.field_names += ',';
      c.field_names += d.field->name;
    }
  }
  return c;
}

}  // namespace

SchemaPlanningObserver schema_planning_started(std::uint64_t arrow_field_count, std::uint16_t compatibility_level,
                                               const SchemaPolicyOptions& p) {
  SchemaPlanningObserver obs;
  obs.arrow_field_count = arrow_field_count;
  static constinit Callsite span_site{kTelemetryTarget, Level::Info, "arrow_varnix.schema_planning"};
  if (span_site.enabled()) {
    // The order here must match the indexes used in the field list below, where policies[3] is the
    // nanosecond policy. The texts live in named locals so they outlast the call that opens the
    // span.
    const std::string policies[] = {debug_text(p.string_policy), debug_text(p.binary_policy), debug_text(p.timezone_policy),
                                    debug_text(p.nanosecond_policy), debug_text(p.uint64_policy), debug_text(p.decimal_policy),
                                    debug_text(p.decimal256_policy), debug_text(p.float_policy), debug_text(p.date64_policy)};
    const std::string version = debug_text(SqlServerVersion::SqlServer2016);
    const Field f[] = {{"phase", "schema_planning"}, {"arrow_field_count", arrow_field_count},
                       {"mssql_version", version}, {"compatibility_level", compatibility_level},
                       {"string_policy", policies[0]}, {"binary_policy", policies[1]}, {"timezone_policy", policies[2]},
                       {"nanosecond_policy", policies[3]}, {"uint64_policy", policies[4]},
                       {"decimal_policy", policies[5]}, {"decimal256_policy", policies[6]},
                       {"float_policy", policies[7]}, {"date64_policy", policies[8]}};
    obs.span = observability::Span::open(span_site, f);
  }
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.schema_planning.started"};
  if (site.enabled()) {
    const Field f[] = {{"phase", "schema_planning"}, {"telemetry_event", "arrow_varnix.schema_planning.started"},
                       {"arrow_field_count", arrow_field_count}};
    site.emit(f, obs.span);
  }
  // Read last, so formatting the policies and emitting the started event stay out of elapsed_us.
  // It's set even with telemetry off, which leaves the observer usable by
  // schema_planning_finished.
  obs.started = std::chrono::steady_clock::now();
  return obs;
}

std::expected<TableMapping, MssqlWriteError> schema_planning_finished(
    const SchemaPlanningObserver& obs, std::expected<TableMapping, MssqlWriteError> result) {
  // Taken before the families and diagnostics are gathered, so that work isn't measured.
  const std::uint64_t us = elapsed_us(std::chrono::steady_clock::now() - obs.started);
  if (result) {
    static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.schema_planning.completed"};
    if (site.enabled()) {
      std::string arrow_families, sql_families;
      // Runs only when the event is enabled. Each mapping must carry a non-null arrow_data_type
      // because it's dereferenced here.
      for (const auto& m : result->mappings) {
        push_unique_name(arrow_families, arrow_type_family(*m.arrow_data_type));
        push_unique_name(sql_families, sql_type_family(m.mssql_type.kind));
      }
      const Counts c = count(result->diagnostics);
      const Field f[] = {{"phase", "schema_planning"}, {"telemetry_event", "arrow_varnix.schema_planning.completed"},
                         {"arrow_field_count", obs.arrow_field_count},
                         {"planned_mapping_count", static_cast<std::uint64_t>(result->mappings.size())},
                         {"arrow_data_type_families", arrow_families}, {"mssql_type_families", sql_families},
                         {"diagnostic_count", c.total}, {"error_diagnostic_count", c.errors},
                         {"warning_diagnostic_count", c.warnings}, {"diagnostic_codes", c.codes},
                         {"diagnostic_field_names", c.field_names}, {"elapsed_us", us}};
      site.emit(f, obs.span);
    }
  } else if (const auto* planning = result.error().get<MssqlWriteError::Planning>()) {
    static constinit Callsite site{kTelemetryTarget, Level::Error, "arrow_varnix.schema_planning.failed"};
    if (site.enabled()) {
      const Counts c = count(planning->diagnostics.diagnostics);
      const Field f[] = {{"phase", "schema_planning"}, {"telemetry_event", "arrow_varnix.schema_planning.failed"},
                         {"arrow_field_count", obs.arrow_field_count}, {"diagnostic_count", c.total},
                         {"error_diagnostic_count", c.errors}, {"warning_diagnostic_count", c.warnings},
                         {"diagnostic_codes", c.codes}, {"diagnostic_field_names", c.field_names},
                         {"error_summary", "schema planning failed with diagnostics"}, {"elapsed_us", us}};
      site.emit(f, obs.span);
    }
  }
  return result;
}

}  // namespace quorvel::arrow_mssql
