/*
 * Takes a prepared SQL Server table from its plan to an open bulk load, feeds record batches into
 * it and closes it. Opening settles the backend, asks the server for the target's columns, checks
 * them against the mappings and, for the direct backends, the encoder, and only then starts the
 * load. Each batch goes to the token-row or the direct writer, by the backend fixed in the plan.
 * The BulkWriter carries that plan and the open request between calls, so the order is open, then
 * batches, then one finish.
 */
#include "sql_server/execution/write/bulk_writer.hpp"

#include <format>

#include "arrow_mssql/observability/writer.hpp"
#include "arrow_mssql/write/target_columns.hpp"

#include "sql_server/execution/write/direct_write.hpp"
#include "sql_server/execution/write/token_write.hpp"
#include "sql_server/execution/write_failure.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;
using arrow_mssql::WriteBackend;
using arrow_mssql::WritePhase;
namespace tc = tds_client::client;

namespace {

MssqlWriteError mismatch_error(std::vector<report::Diagnostic> diagnostics) {
  return MssqlWriteError::ValueConversion{report::DiagnosticSet{std::move(diagnostics)}};
}

report::Diagnostic mismatch(std::string message, std::optional<report::DiagnosticField> field = std::nullopt) {
  report::Diagnostic d;
  d.severity = report::DiagnosticSeverity::Error;
  d.code = report::DiagnosticCode::SchemaMismatch;
  d.message = std::move(message);
  d.field = std::move(field);
  return d;
}

bool is_direct(WriteBackend b) { return b == WriteBackend::DirectFramedBulk || b == WriteBackend::DirectRawBulk; }

}  // namespace

// Keeps the columns whose flags have bit 0x0008 set, so flags of 0x0009 stay and 0x0001 go. The
// survivors keep their order, which matters because the checks below pair columns with mappings by
// position.
std::vector<tds::MetaDataColumn> filter_updateable_columns(std::vector<tds::MetaDataColumn> columns) {
  std::erase_if(columns, [](const tds::MetaDataColumn& c) { return (c.base.flags & 0x0008) == 0; });
  return columns;
}

// Gathers all mismatches before failing, so one attempt reports them together. A count difference
// does not end the check: names are still compared over the shorter length. With columns id, name,
// age and mappings id, age it yields two diagnostics, one for 3 against 2 and one for name against
// age at index 1.
std::expected<void, MssqlWriteError> validate_bulk_target_mappings(std::span<const tds::MetaDataColumn> columns,
                                                                   std::span<const arrow_mssql::ColumnMapping> mappings) {
  std::vector<report::Diagnostic> found;
  if (columns.size() != mappings.size()) {
    found.push_back(mismatch(std::format("bulk target has {} updateable column(s) but mappings contain {} column(s)",
                                         columns.size(), mappings.size())));
  }
  for (std::size_t i = 0; i < std::min(columns.size(), mappings.size()); ++i) {
    const auto& c = columns[i];
    const auto& m = mappings[i];
    if (c.col_name != m.mssql_name) {
      found.push_back(mismatch(std::format("bulk target column name {} does not match planned MSSQL column name {}",
                                           c.col_name, m.mssql_name),
                               m.field_ref()));
    }
  }
  if (!found.empty()) return std::unexpected(mismatch_error(std::move(found)));
  return {};
}

// The plan is built before the server is asked anything, and the column checks are done before
// INSERT BULK, because after that the connection is inside a bulk load. The returned writer keeps
// a pointer to client, so the client must outlive it.
asio::awaitable<std::expected<BulkWriter, MssqlWriteError>> init_bulk_writer(tc::TdsClient& client,
                                                                            const BulkWriteTarget& target,
                                                                            const MssqlWriterSettings& settings,
                                                                            const arrow_mssql::SchemaPolicyOptions& policies) {
  auto observer = arrow_mssql::writer_initialization_span(target.table, settings.requested_backend,
                                                          target.column_mappings.size());
  arrow_mssql::emit_writer_initialization_started(observer);
  // The error exits below all go through here, so the started event is followed by a failed one.
  // The event reads the error before it is moved into the return value.
  auto fail = [&](MssqlWriteError e, WritePhase phase) {
    arrow_mssql::emit_writer_initialization_failed(observer, arrow_mssql::display_name(phase), e);
    return std::unexpected(std::move(e).with_write_phase(phase));
  };
  auto plan = arrow_mssql::build_writer_plan(settings.requested_backend, policies, target.column_mappings);
  if (!plan) co_return fail(std::move(plan.error()), WritePhase::WriterInitialization);
  arrow_mssql::record_resolved_backend(observer, plan->backend);
  arrow_mssql::record_direct_target_validation_required(observer, is_direct(plan->backend));
  // A plan that still says Auto has no batch writer to go to, so it is refused before the target
  // is probed.
  if (plan->backend == WriteBackend::Auto) {
    co_return fail(arrow_mssql::backend_not_implemented(WriteBackend::Auto), WritePhase::WriterInitialization);
  }
  const std::string quoted = arrow_mssql::quote_table_name(target.table);
  auto columns = co_await client.bulk_target_columns(quoted);
  if (!columns) co_return fail(MssqlWriteError::Varnix{std::move(columns.error())}, WritePhase::TargetMetadataValidation);
  arrow_mssql::emit_target_metadata_validation_started(observer);
  if (auto ok = validate_bulk_target_mappings(*columns, plan->mappings); !ok) {
    co_return fail(std::move(ok.error()), WritePhase::TargetMetadataValidation);
  }
  // From here on the cells take the target's own column forms (lengths, scales, nullability).
  if (auto ok = arrow_mssql::follow_bulk_target(*plan, *columns); !ok) {
    co_return fail(std::move(ok.error()), WritePhase::TargetMetadataValidation);
  }
  // Comes after follow_bulk_target so that the encoder is compared in the state that call leaves
  // the plan in. The token-row backend skips this, as its batch write uses no encoder.
  if (is_direct(plan->backend)) {
    if (!plan->direct_encoder) {
      co_return fail(MssqlWriteError::BackendUnavailable{plan->backend, "direct bulk encoder is not available for this writer"},
                     WritePhase::TargetMetadataValidation);
    }
    if (auto ok = validate_bulk_target_direct_plan(*columns, *plan->direct_encoder); !ok) {
      co_return fail(std::move(ok.error()), WritePhase::TargetMetadataValidation);
    }
  }
  arrow_mssql::emit_target_metadata_validation_completed(observer);
  for (const auto& c : *columns) {
    // A type without a column-definition text cannot be listed in INSERT BULK: refuse before sending it.
    if (auto text = tds::column_sql_type_text(c); !text) {
      co_return fail(MssqlWriteError::Varnix{std::move(text.error())}, WritePhase::WriterInitialization);
    }
  }
  // The columns are moved into the request, so the checks that read them have to stand above this
  // line. The last argument is true for DirectRawBulk alone; DirectFramedBulk and BaselineTokenRow
  // both pass false.
  auto request = co_await client.start_bulk_load(quoted, std::move(*columns), plan->backend == WriteBackend::DirectRawBulk);
  if (!request) co_return fail(MssqlWriteError::Varnix{std::move(request.error())}, WritePhase::WriterInitialization);
  BulkWriter writer{std::move(*plan), &client, std::nullopt};
  writer.request.emplace(std::move(*request));
  arrow_mssql::emit_writer_initialization_completed(observer);
  co_return writer;
}

// Wraps init_bulk_writer for callers that work with CoreError. A prepared target that does not
// match the plan is refused before the client is used.
asio::awaitable<std::expected<BulkWriter, CoreError>> open_bulk_writer(const SqlTargetPlan& plan,
                                                                      const PreparedTarget& prepared,
                                                                      tc::TdsClient& client,
                                                                      const MssqlWriterSettings& settings) {
  auto target = check_prepared_target_matches_plan(plan, prepared);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto writer = co_await init_bulk_writer(client, *target, settings, plan.schema.schema_policy_options);
  if (!writer) {
    co_return std::unexpected(with_failure_diagnostics(
        prepared_target_action_error(plan, prepared, writer.error().display(), report::to_error_source(writer.error())),
        writer.error()));
  }
  co_return std::move(*writer);
}

// Needs a writer whose request is still open. Nulls in fields declared non-nullable are refused
// before any row of the batch reaches a backend. After a backend failure, earlier rows of the same
// batch may already be in the request, so an error does not mean that nothing was sent.
asio::awaitable<std::expected<void, MssqlWriteError>> bulk_write_batch(BulkWriter& writer, const arrow::RecordBatch& batch) {
  auto observer = arrow_mssql::batch_write_span(writer.plan.backend, writer.plan.stats.accepted_rows,
                                                writer.plan.stats.accepted_batches, batch);
  arrow_mssql::emit_batch_write_started(observer);
  // Starts out as success; each branch below assigns it, and a new backend case must do so too or
  // its batch would count as written.
  std::expected<void, MssqlWriteError> wrote;
  if (auto declared = arrow_mssql::refuse_nulls_in_non_nullable_fields(batch, writer.plan.mappings); !declared) {
    // Checked here, not by the target column: a nullable target would take the null.
    wrote = std::unexpected(std::move(declared.error()).with_write_phase(WritePhase::ValueConversion));
  } else {
    switch (writer.plan.backend) {
      case WriteBackend::BaselineTokenRow:
        wrote = co_await write_token_batch(writer, batch);
        break;
      case WriteBackend::DirectFramedBulk:
      case WriteBackend::DirectRawBulk:
        wrote = co_await write_direct_batch(writer, batch);
        break;
      case WriteBackend::Auto:
        wrote = std::unexpected(arrow_mssql::backend_not_implemented(WriteBackend::Auto));
        break;
    }
  }
  if (!wrote) {
    arrow_mssql::emit_batch_write_failed(observer, arrow_mssql::reported_phase_name(wrote.error()), wrote.error());
    co_return wrote;
  }
  // Reached only on success, so a failed batch is not recorded as accepted. The completed event
  // shows the totals returned here.
  const auto after = arrow_mssql::record_accepted_batch(writer.plan, static_cast<std::uint64_t>(batch.num_rows()));
  arrow_mssql::emit_batch_write_completed(observer, after.accepted_rows, after.accepted_batches);
  co_return wrote;
}

// Ends the load and uses up the writer: the request must be present on entry and is gone
// afterwards, on failure as on success, so call it once and write no batch after it.
asio::awaitable<std::expected<std::vector<std::uint64_t>, MssqlWriteError>> finish_bulk_write(BulkWriter& writer) {
  auto observer = arrow_mssql::finish_span(writer.plan.backend, writer.plan.stats.accepted_rows,
                                           writer.plan.stats.accepted_batches);
  arrow_mssql::emit_finish_started(observer);
  auto request = std::move(*writer.request);
  writer.request.reset();
  auto result = co_await std::move(request).finalize();
  if (!result) {
    auto error = MssqlWriteError(MssqlWriteError::Varnix{std::move(result.error())}).with_write_phase(WritePhase::Finalize);
    arrow_mssql::emit_finish_failed(observer, error);
    co_return std::unexpected(std::move(error));
  }
  arrow_mssql::emit_finish_completed(observer);
  // These counts come from the server's reply, not from the rows accepted on this side.
  co_return std::move(result->row_counts);
}

}  // namespace quorvel::sql_server
