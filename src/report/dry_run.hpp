#pragma once
// Dry-run reports: one output planned without contacting SQL Server or reading rows, and a dry-run
// write_all holding one such report per output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/source_scan.hpp"
#include "report/sql_server/write.hpp"

namespace quorvel::report {

enum class DryRunTableKind : std::uint8_t { DeltaSource, DerivedSql };
std::string_view to_string(DryRunTableKind v) noexcept;  // "delta_source", "derived_sql"

// What the report keeps of the output's plan (the workflow fills it from its MssqlOutputPlan).
struct DryRunPlanSummary {
  std::string output_name;
  MssqlTargetTable target_table;
  LoadMode load_mode = LoadMode::AppendExisting;
  // The table being written.
  std::string table_name;
  std::uint64_t table_id = 0;
  DryRunTableKind table_kind = DryRunTableKind::DeltaSource;
  // One per column mapping of the target schema plan, in order.
  std::vector<MssqlOutputFieldReport> output_fields;
  std::uint64_t schema_diagnostic_count = 0;
  bool ddl_create_table_sql_present = false;
  bool lifecycle_create_table_sql_present = false;
  bool lifecycle_create_table_sql_required = false;
  bool lifecycle_executable_in_mvp = true;
  friend bool operator==(const DryRunPlanSummary&, const DryRunPlanSummary&) = default;
};

// One column mapping of a planned output as an output field (name, Arrow field index, nullability,
// Arrow type text).
MssqlOutputFieldReport output_field_report_from_plan(std::string_view arrow_name, std::uint64_t arrow_field_index,
                                                     bool arrow_nullable, std::string arrow_type);

enum class SqlIdentityStatus : std::uint8_t { Present, Absent, Unavailable };
std::string_view to_string(SqlIdentityStatus v) noexcept;

struct SqlIdentityReport {
  std::optional<std::string> hash;
  SqlIdentityStatus status = SqlIdentityStatus::Absent;
  std::optional<ValidationReason> reason;

  // A derived table whose SQL text the session holds: the text's FNV-1a 64 hash.
  static SqlIdentityReport present(std::string_view sql_text);
  // A Delta source table.
  static SqlIdentityReport absent() { return {}; }
  // A derived table the session does not hold.
  static SqlIdentityReport unavailable() {
    return {std::nullopt, SqlIdentityStatus::Unavailable, ValidationReason::CapabilityUnavailable};
  }
  friend bool operator==(const SqlIdentityReport&, const SqlIdentityReport&) = default;
};

// 64-bit FNV-1a of the bytes, as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view bytes);

class DryRunOutputStatus {
 public:
  enum class Kind : std::uint8_t { Planned, Succeeded, Failed, Skipped, DryRunPlanned, ValidationFailed };
  static DryRunOutputStatus planned() { return DryRunOutputStatus(Kind::Planned); }
  static DryRunOutputStatus succeeded() { return DryRunOutputStatus(Kind::Succeeded); }
  static DryRunOutputStatus failed() { return DryRunOutputStatus(Kind::Failed); }
  static DryRunOutputStatus skipped(ValidationReason r) {
    DryRunOutputStatus s(Kind::Skipped);
    s.reason_ = r;
    return s;
  }
  static DryRunOutputStatus dry_run_planned() { return DryRunOutputStatus(Kind::DryRunPlanned); }
  static DryRunOutputStatus validation_failed(ValidationStatus v) {
    DryRunOutputStatus s(Kind::ValidationFailed);
    s.validation_ = v;
    return s;
  }
  Kind kind() const noexcept { return kind_; }
  std::optional<ValidationReason> reason() const noexcept { return reason_; }
  std::optional<ValidationStatus> validation() const noexcept { return validation_; }
  std::string_view kind_string() const noexcept;
  friend bool operator==(const DryRunOutputStatus&, const DryRunOutputStatus&) = default;

 private:
  explicit DryRunOutputStatus(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<ValidationReason> reason_;
  std::optional<ValidationStatus> validation_;
};

struct DryRunOutputReport {
  DryRunPlanSummary plan;
  DryRunOutputStatus status = DryRunOutputStatus::dry_run_planned();
  std::vector<MssqlOutputFieldReport> output_schema;
  SqlIdentityReport sql_identity;
  SourceUsageStatus source_usage_status = SourceUsageStatus::Unknown;
  std::vector<std::string> used_source_names;
  RowCountQuality output_row_count = RowCountQuality::unavailable();
  std::optional<ValidationReason> output_row_count_reason = ValidationReason::NotExecuted;
  ValidationStatus validation_status = ValidationStatus::skipped(ValidationReason::DryRun);
  std::vector<PhaseTimingReport> phase_timings;
  bool sql_server_contacted = false;
  bool row_production_started = false;
  bool table_lifecycle_started = false;
  bool bulk_writer_started = false;
  friend bool operator==(const DryRunOutputReport&, const DryRunOutputReport&) = default;
};

// Status dry_run_planned, output rows unavailable (not_executed), validation skipped (dry_run), no
// side effects; the output schema is the plan's output fields.
DryRunOutputReport new_dry_run_output_report(DryRunPlanSummary plan, SqlIdentityReport sql_identity,
                                             SourceUsageStatus source_usage_status,
                                             std::vector<std::string> used_source_names,
                                             std::vector<PhaseTimingReport> phase_timings);

// Appends query_execution, batch_shaping, sql_write, finalize and validation, each skipped (dry_run).
std::vector<PhaseTimingReport> dry_run_phase_timings(std::vector<PhaseTimingReport> timings);

class DryRunWriteAllStatus {
 public:
  enum class Kind : std::uint8_t { Success, PartialSuccess, Failure, Skipped, NoOp };
  static DryRunWriteAllStatus success() { return {Kind::Success, std::nullopt}; }
  static DryRunWriteAllStatus partial_success() { return {Kind::PartialSuccess, std::nullopt}; }
  static DryRunWriteAllStatus failure() { return {Kind::Failure, std::nullopt}; }
  static DryRunWriteAllStatus skipped(ValidationReason r) { return {Kind::Skipped, r}; }
  static DryRunWriteAllStatus no_op(ValidationReason r) { return {Kind::NoOp, r}; }
  Kind kind() const noexcept { return kind_; }
  std::optional<ValidationReason> reason() const noexcept { return reason_; }
  std::string_view kind_string() const noexcept;
  friend bool operator==(const DryRunWriteAllStatus&, const DryRunWriteAllStatus&) = default;

 private:
  DryRunWriteAllStatus(Kind k, std::optional<ValidationReason> r) : kind_(k), reason_(r) {}
  Kind kind_;
  std::optional<ValidationReason> reason_;
};

struct DryRunWriteAllReport {
  std::vector<DryRunOutputReport> outputs;
  std::vector<SourceScanReport> sources;
  std::vector<PhaseTimingReport> phase_timings;
  DryRunWriteAllStatus status = DryRunWriteAllStatus::success();
};

nlohmann::json dry_run_status_to_json(const DryRunOutputStatus& status);
nlohmann::json sql_identity_to_json(const SqlIdentityReport& identity);
nlohmann::json dry_run_output_report_to_json(const DryRunOutputReport& report);
nlohmann::json dry_run_write_all_report_to_json(const DryRunWriteAllReport& report);

}  // namespace quorvel::report
