#include "orchestrator/session/session.hpp"

#include "query_engine/execution/delta_scan.hpp"

#include <algorithm>
#include <format>
#include <limits>

#include "support/redaction.hpp"

namespace quorvel::orchestrator {

std::string_view to_string(TableKind kind) noexcept {
  return kind == TableKind::DerivedSql ? "derived_sql" : "delta_source";
}

std::expected<void, CoreError> validate_session_options(const SessionOptions& options) {
  using report::BatchPipelinePhase;
  if (options.target_partitions == 0u) {
    return std::unexpected(CoreError(
        CoreError::BatchPipeline{BatchPipelinePhase::Configuration, "target_partitions", "must be greater than zero"}));
  }
  if (options.output_batch_size == 0u) {
    return std::unexpected(CoreError(
        CoreError::BatchPipeline{BatchPipelinePhase::Configuration, "output_batch_size", "must be greater than zero"}));
  }
  if (auto valid = query_engine::validate_provider_scan_options(options.provider_scan_options); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (options.max_parallel_outputs == 0) {
    return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{"max_parallel_outputs must be at least 1"}));
  }
  if (options.max_parallel_outputs > 1) {
    return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{
        std::format("parallel MSSQL output writers are not supported; requested {}", options.max_parallel_outputs)}));
  }
  return {};
}

namespace {

// The scans' read and decode threads, started once the engine is made.
std::size_t session_threads_after_engine() {
  return query_engine::kScanReadThreads + query_engine::scan_decode_threads();
}

}  // namespace

EngineConfig apply_engine_batch_options(std::optional<std::uint64_t> target_partitions,
                                        std::optional<std::uint64_t> output_batch_size, EngineConfig config) {
  if (target_partitions) config.target_partitions = target_partitions;
  if (output_batch_size) config.output_batch_size = output_batch_size;
  return config;
}

std::expected<QuorvelSession, CoreError> QuorvelSession::create(SessionOptions options) {
  if (auto valid = validate_session_options(options); !valid) return std::unexpected(std::move(valid.error()));
  // Under RLIMIT_AS, before any thread starts: a thread that finds no room for its allocator's
  // first mapping ends the process, not the call.
  const auto others = AsyncRuntime::default_worker_count() + session_threads_after_engine();
  if (auto fits = query_engine::check_session_address_space(others); !fits) {
    return std::unexpected(CoreError(CoreError::Config{"failed to create the SQL engine: " + fits.error()}));
  }
  auto runtime = QuorvelRuntime::create();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return create(std::move(options), std::move(*runtime));
}

std::expected<QuorvelSession, CoreError> QuorvelSession::create(SessionOptions options, QuorvelRuntime runtime) {
  if (auto valid = validate_session_options(options); !valid) return std::unexpected(std::move(valid.error()));
  auto config = apply_engine_batch_options(options.target_partitions, options.output_batch_size, EngineConfig{});
  config.threads_after_engine = session_threads_after_engine();
  auto context = EngineContext::create(config);
  if (!context) {
    return std::unexpected(CoreError(CoreError::Config{"failed to create the SQL engine: " + context.error()}));
  }
  // The engine's scans run their partition tasks on this runtime: the native reader on its
  // workers (decoding on the session's decode pool), the library reader on its blocking pool.
  // Each scan keeps the runtime alive.
  auto& async = runtime.runtime();
  query_engine::ScanRuntime scans;
  scans.io = async.executor();
  scans.blocking = async.blocking_pool().get_executor();
  auto reads = query_engine::make_scan_read_threads();
  if (!reads) return std::unexpected(CoreError(CoreError::Config{"failed to start the scans' I/O threads: " + reads.error()}));
  scans.reads = std::move(*reads);
  auto decode = query_engine::make_scan_decode_pool();
  if (!decode) return std::unexpected(CoreError(CoreError::Config{"failed to create the scan decode pool: " + decode.error()}));
  scans.decode = std::move(*decode);
  scans.owner = runtime.shared_runtime();
  scans.target_partitions = options.target_partitions;
  (*context)->attach_scan_runtime(scans);
  QuorvelSession session;
  session.options_ = std::move(options);
  session.context_ = std::move(*context);
  session.runtime_ = std::move(runtime);
  return session;
}

void QuorvelSession::undo_registration(const LazyTable& registered) {
  context_->deregister_table(registered.name);
  const auto same = [&](const auto& record) { return record.table.table_id == registered.table_id; };
  if (registered.kind == TableKind::DeltaSource) {
    std::erase_if(sources_, same);
    return;
  }
  const auto found = std::ranges::find_if(derived_tables_, same);
  if (found == derived_tables_.end()) return;
  DerivedTable record = std::move(*found);
  derived_tables_.erase(found);
  const auto id = record.table.table_id;
  PendingDerivedTable pending{LazyTable{"table_" + std::to_string(id), id, TableKind::DerivedSql},
                              std::move(record.sql_text), std::move(record.lineage), std::move(record.phase_timings),
                              derived::PlannedQuery{std::move(record.statement), record.schema}, record.schema};
  const auto later = std::ranges::find_if(pending_tables_, [&](const auto& p) { return p.table.table_id > id; });
  pending_tables_.insert(later, std::move(pending));
}

std::uint64_t QuorvelSession::take_table_id() {
  const auto id = next_table_id_;
  if (next_table_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_table_id_;
  return id;
}

CoreError lazy_table_not_registered_error(std::string_view name) {
  return CoreError::MssqlWorkflowPlanning{
      std::format("lazy table `{}` is not registered in this session", support::escape_text(name))};
}

CoreError cached_alias_not_registered_error(std::string_view alias) {
  return CoreError::MssqlWorkflowPlanning{
      std::format("cached alias `{}` is not registered in this session", support::escape_text(alias))};
}

CoreError cached_output_stream_setup_text_error(std::string_view alias, std::string_view text) {
  return CoreError::MssqlWorkflowPlanning{std::format("cached output stream setup failed for `{}`: {}",
                                                      support::escape_text(alias), support::escape_text(text))};
}

CoreError cached_output_stream_setup_core_error(std::string_view alias, const CoreError& cause) {
  return cached_output_stream_setup_text_error(alias, cause.display());
}

CoreError scoped_cache_alias_text_error(std::string_view stage, std::string_view alias, std::string_view text) {
  return CoreError::MssqlWorkflowPlanning{std::format("scoped MSSQL cache alias {} failed for `{}`: {}", stage,
                                                      support::escape_text(alias), support::escape_text(text))};
}

CoreError batch_pipeline_handoff_error(std::string_view option, std::string engine_error) {
  return CoreError::BatchPipeline{report::BatchPipelinePhase::HandoffSetup, option, std::move(engine_error)};
}

}  // namespace quorvel::orchestrator
