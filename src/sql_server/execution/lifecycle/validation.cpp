/*
 * Checks a load by comparing row counts, and turns the comparison into a status, a phase timing
 * and an event. before_write_count runs ahead of an append and hands its result, including a
 * tolerated query failure, to validate_target, which counts again after the load. Replace and the
 * other load modes compare the count after the load directly with the exact number of rows
 * written; an append compares the growth. Results end in emit_validation_outcome and errors in
 * validation_failure, and both send the status event. A count that can't be had is an error under
 * Require and for Replace; otherwise the report goes on, marked unavailable.
 */
#include "sql_server/execution/lifecycle/validation.hpp"

#include "observability/telemetry/events.hpp"
#include "sql_server/execution/write_failure.hpp"
#include "support/redaction.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;
using report::PhaseStatus;
using report::RowCountQuality;
using report::ValidationReason;
using report::ValidationStatus;

namespace {

// Both ways out, validation_failure and emit_validation_outcome, come through here, so a caller
// that has used one of them must not emit the status again.
void emit_status(const MssqlOutputIdentity& identity, const ValidationStatus& status) {
  observability::emit_validation_event(observability::validation_event_name(status), identity.target_table,
                                       identity.load_mode, status);
}

void emit_started(const MssqlOutputIdentity& identity) {
  observability::emit_validation_started(identity.target_table, identity.load_mode);
}

// Sets just the name and the status. No elapsed time is recorded, even when a count query was sent
// and failed.
PhaseTimingReport unavailable_timing(ValidationReason reason) {
  PhaseTimingReport t;
  t.phase_name = "validation";
  t.status = PhaseStatus::unavailable(reason);
  return t;
}

// Common exit of validate_target for a comparison that can't be made. It writes the status into
// the report first and then decides between failure and success, so the failure also carries the
// updated report.
std::expected<MssqlWriteReport, CoreError> record_unavailable(const MssqlOutputIdentity& identity,
                                                             MssqlWriteReport report, ValidationReason reason,
                                                             bool required, std::string message,
                                                             const std::optional<std::uint64_t>& before,
                                                             std::optional<report::ErrorSource> cause = std::nullopt) {
  const auto status = required ? ValidationStatus::required_but_failed(reason) : ValidationStatus::unavailable(reason);
  // The count taken before an append stays in the report even though the one after it is missing.
  // With 100 rows before and a failed second query, the report says exact 100 and unavailable.
  if (before) {
    report.with_row_counts(RowCountQuality::exact(*before), RowCountQuality::unavailable(), status, unavailable_timing(reason));
  } else {
    report.with_validation(RowCountQuality::unavailable(), status, unavailable_timing(reason));
  }
  // Replace fails here even under ValidateIfPossible, because its swap needs a passed status.
  // validate_target passes a before count for appends alone, so for Replace `before` is empty.
  if (required || (!before && identity.load_mode == report::LoadMode::Replace)) {
    return std::unexpected(validation_failure(identity, report, std::move(message), std::move(cause)));
  }
  return emit_validation_outcome(identity, std::move(report));
}

}  // namespace

// The reason depends on the innermost error: a failed query or a failed column read gives
// PermissionUnavailable, while a reply without a usable value, such as no rows or NULL, gives
// CapabilityUnavailable. The text is escaped here, so callers can put the message into reports as
// it is.
RowCountFailure row_count_failure(const MssqlWriteError& error) {
  const bool query = error.innermost().get<MssqlWriteError::TargetRowCountQuery>() != nullptr;
  return {support::escape_text(error.display()),
          query ? ValidationReason::PermissionUnavailable : ValidationReason::CapabilityUnavailable,
          report::to_error_source(error)};
}

// Counts the table the load writes to, which for a replace is the staging table, since the swap
// comes after validation. Each step has its own failure, and all of them pass through
// row_count_failure, so callers see one error type.
asio::awaitable<std::expected<std::uint64_t, RowCountFailure>> query_target_row_count(
    tds_client::client::TdsClient& client, const PreparedTarget& prepared) {
  using Error = MssqlWriteError;
  auto fail = [](Error e) { return std::unexpected(row_count_failure(e)); };
  auto stream = co_await client.simple_query(arrow_mssql::row_count_sql(prepared.write_target));
  if (!stream) co_return fail(Error::TargetRowCountQuery{std::move(stream.error())});
  auto row = co_await stream->into_row();
  if (!row) co_return fail(Error::TargetRowCountQuery{std::move(row.error())});
  // Two layers are unwrapped, here and for the column below: the outer one tells whether the read
  // worked, the inner one whether there was a row or a non-NULL value. Both must be checked before
  // the dereference.
  if (!row->has_value()) co_return fail(Error::TargetRowCountUnexpectedResult{"target row count query returned no rows"});
  auto value = (*row)->get_i64("row_count");
  if (!value) co_return fail(Error::TargetRowCountQuery{std::move(value.error())});
  if (!value->has_value()) co_return fail(Error::TargetRowCountUnexpectedResult{"target row count query returned NULL"});
  // The server's count is signed and the reports use unsigned counts, so the conversion can fail
  // and its error goes the same way as the others.
  auto count = arrow_mssql::row_count_from_i64(**value);
  if (!count) co_return fail(std::move(count.error()));
  co_return *count;
}

// Expects the final status to be in `report` already, since the event is taken from it before the
// error is built.
CoreError validation_failure(const MssqlOutputIdentity& identity, const MssqlWriteReport& report, std::string message,
                             std::optional<report::ErrorSource> cause) {
  emit_status(identity, report.validation_status);
  return write_phase_failure(MssqlWritePhase::Validation, report, std::move(message), std::move(cause));
}

MssqlWriteReport emit_validation_outcome(const MssqlOutputIdentity& identity, MssqlWriteReport report) {
  emit_status(identity, report.validation_status);
  return report;
}

// Builds the failure for a required count that could not be taken before the load. There is no
// write report yet, so one is made from an empty progress: no batches shaped, validation required
// but failed.
CoreError required_validation_unavailable(const SqlTargetPlan& plan, const PreparedTarget& prepared,
                                          ValidationReason reason, std::string message,
                                          std::optional<report::ErrorSource> cause) {
  MssqlWriteProgress p;
  p.phase_timings.push_back(unavailable_timing(reason));
  p.batch_shaping = {PhaseStatus::not_started(ValidationReason::NotExecuted), 0, 0, 0, 0};
  p.validation_status = ValidationStatus::required_but_failed(reason);
  // A table made by preparation is still there at this point, so its cleanup is marked as not
  // attempted; without one there is nothing to clean up.
  p.cleanup = prepared.created_table ? CleanupStatus::NotAttempted : CleanupStatus::NotApplicable;
  auto report = report::new_write_report(report_identity(plan), std::move(p));
  return validation_failure(plan.identity(), report, std::move(message), std::move(cause));
}

// Only an append needs a starting count, because its target may already hold rows. The call must
// come before the first batch is written, or the later difference would miss rows.
asio::awaitable<std::expected<BeforeWriteCount, CoreError>> before_write_count(tds_client::client::TdsClient& client,
                                                                              const SqlTargetPlan& plan,
                                                                              const PreparedTarget& prepared,
                                                                              TargetValidationMode mode) {
  if (mode == TargetValidationMode::Disabled || plan.identity().load_mode != report::LoadMode::AppendExisting) {
    co_return BeforeWriteCount{BeforeWriteNotTaken{}};
  }
  auto count = co_await query_target_row_count(client, prepared);
  if (count) co_return BeforeWriteCount{BeforeWriteCounted{*count}};
  if (mode == TargetValidationMode::Require) {
    co_return std::unexpected(required_validation_unavailable(plan, prepared, count.error().reason,
                                                              count.error().message, count.error().cause));
  }
  // Under ValidateIfPossible the load goes on without the count. The failure is kept so that
  // validate_target can report its reason and cause instead of a general one.
  co_return BeforeWriteCount{BeforeWriteQueryFailed{count.error()}};
}

// The checks run from the cheapest to the one that needs the server: mode, exact output rows,
// before count, then the query. Every early exit leaves a status in the report.
asio::awaitable<std::expected<MssqlWriteReport, CoreError>> validate_target(tds_client::client::TdsClient& client,
                                                                           const SqlTargetPlan& plan,
                                                                           const PreparedTarget& prepared,
                                                                           MssqlWriteReport report,
                                                                           const BeforeWriteCount& before,
                                                                           TargetValidationMode mode) {
  const auto& identity = plan.identity();
  const bool required = mode == TargetValidationMode::Require;
  const bool append = identity.load_mode == report::LoadMode::AppendExisting;
  if (mode == TargetValidationMode::Disabled) {
    report.with_validation(RowCountQuality::unavailable(), ValidationStatus::disabled(ValidationReason::ValidationDisabled),
                           PhaseTimingReport::skipped("validation", ValidationReason::ValidationDisabled));
    // With validation disabled the other load modes finish normally, but a replace stops here,
    // before the swap can remove the old table.
    if (identity.load_mode == report::LoadMode::Replace) {
      co_return std::unexpected(validation_failure(identity, report, "replace target swap requires target validation"));
    }
    co_return emit_validation_outcome(identity, std::move(report));
  }
  const auto* counted = std::get_if<BeforeWriteCounted>(&before);
  // Filled only for an append that was counted, so that record_unavailable doesn't show a before
  // count for other load modes.
  auto before_value = (append && counted) ? std::optional<std::uint64_t>(counted->count) : std::nullopt;
  if (report.output_row_count.kind() != RowCountQuality::Kind::Exact) {
    co_return record_unavailable(identity, std::move(report), ValidationReason::MissingExactOutputRows, required,
                                 "target row-count validation requires exact output rows", before_value);
  }
  const std::uint64_t expected = *report.output_row_count.count();
  // Past this block an append is known to hold BeforeWriteCounted, which is what makes the later
  // uses of `counted` valid. A new alternative in the variant would need its own exit here.
  if (append) {
    if (std::holds_alternative<BeforeWriteNotTaken>(before)) {
      co_return record_unavailable(identity, std::move(report), ValidationReason::MissingTargetAccess, required,
                                   "target row-count validation requires target rows before append write", std::nullopt);
    }
    if (const auto* failed = std::get_if<BeforeWriteQueryFailed>(&before)) {
      co_return record_unavailable(identity, std::move(report), failed->failure.reason, required,
                                   failed->failure.message, std::nullopt, failed->failure.cause);
    }
  }
  // The started event and the timer come after the early exits, so an outcome settled without a
  // query has no started event.
  emit_started(identity);
  auto timer = report::PhaseTimer::start_now("validation");
  auto count = co_await query_target_row_count(client, prepared);
  if (!count) {
    co_return record_unavailable(identity, std::move(report), count.error().reason, required, count.error().message,
                                 before_value, count.error().cause);
  }
  const std::uint64_t after = *count;
  bool matches = after == expected;
  // The order of the two tests matters because the counts are unsigned. With 100 rows before and
  // 20 written, 120 after passes; 90 after fails at the first test, where 90 - 100 would wrap to a
  // huge number.
  if (append) matches = after >= counted->count && after - counted->count == expected;
  const auto status = matches ? ValidationStatus::passed() : ValidationStatus::failed();
  auto timing = matches ? timer.completed() : timer.failed();
  if (append) {
    report.with_row_counts(RowCountQuality::exact(counted->count), RowCountQuality::exact(after), status, timing);
  } else {
    report.with_validation(RowCountQuality::exact(after), status, timing);
  }
  // A mismatch is an error in every mode that gets this far, not just under Require. The report
  // already holds the counts, so the failure shows both sides.
  if (!matches) {
    co_return std::unexpected(validation_failure(identity, report,
                                                 append ? "target row-count delta did not match exact output rows"
                                                        : "target row count did not match exact output rows"));
  }
  co_return emit_validation_outcome(identity, std::move(report));
}

}  // namespace quorvel::sql_server
