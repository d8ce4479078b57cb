#include "orchestrator/sql_server_workflows/write_all/cache_alias.hpp"

#include <atomic>
#include <format>
#include <ranges>

#include <asio/use_awaitable.hpp>

#include <duckdb.hpp>
#include <duckdb/main/client_context.hpp>

#include "orchestrator/session/registry/derived/planning.hpp"
#include "report/source_names.hpp"
#include "orchestrator/session/session.hpp"
#include "query_engine/context.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "query_engine/interrupt_latch.hpp"
#include "support/redaction.hpp"

namespace quorvel::orchestrator {

namespace {

using query_engine::quote_identifier;

constexpr std::string_view kCacheSchema = "__quorvel_cache";
constexpr std::string_view kCachingCancelled = "the caching stage was cancelled";

std::string fold(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<void, std::string> run(duckdb::Connection& connection, const std::string& sql) {
  auto result = connection.Query(sql);
  if (result->HasError()) return std::unexpected(result->GetErrorObject().Message());
  return {};
}

class EngineAliasCatalog final : public AliasCatalog {
 public:
  EngineAliasCatalog(std::shared_ptr<query_engine::EngineContext> context,
                     std::function<std::optional<std::string>(std::string_view)> derived_sql,
                     std::optional<support::CancellationToken> cancellation)
      : context_(std::move(context)), derived_sql_(std::move(derived_sql)), cancellation_(std::move(cancellation)) {}

  std::expected<void, std::string> resolve(std::string_view alias) override {
    auto connection = context_->connect();
    return cancellable(*connection, [sql = "SELECT * FROM " + quote_identifier(alias)](duckdb::Connection& c) {
      auto prepared = c.Prepare(sql);
      if (prepared->HasError()) return std::expected<void, std::string>(std::unexpected(prepared->GetErrorObject().Message()));
      return std::expected<void, std::string>();
    });
  }

  std::expected<AliasCatalogEntry, std::string> materialize(std::string_view alias,
                                                            const SourceUsageLogHandle& usage) override {
    static std::atomic<std::uint64_t> counter{0};
    auto connection = context_->connect();
    auto scans = duckdb::make_shared_ptr<query_engine::QueryScanMetrics>();
    connection->context->registered_state->Insert(query_engine::QueryScanMetrics::kKey, scans);
    const auto table = std::format("{}.{}", quote_identifier(kCacheSchema),
                                   quote_identifier(std::format("cache_{}", counter.fetch_add(1))));
    auto created = run(*connection, std::format("CREATE SCHEMA IF NOT EXISTS {}", quote_identifier(kCacheSchema)));
    if (created) {
      // The one step of the stage that runs long: a cancel interrupts the query, and the table is
      // never created (DuckDB rolls the statement back); a copy made after all is dropped at once.
      created = cancellable(
          *connection,
          [create = std::format("CREATE TABLE {} AS SELECT * FROM {}", table, quote_identifier(alias)),
           context = context_.get()](duckdb::Connection& c) -> std::expected<void, std::string> {
            // The copy is where a cache outgrows the engine's memory: that failure in our words.
            auto result = c.Query(create);
            if (result->HasError()) return std::unexpected(context->error_text(result->GetErrorObject()));
            return {};
          },
          [table](duckdb::Connection& c) { (void)run(c, "DROP TABLE IF EXISTS " + table); });
    }
    // The one read of the alias's sources in this run.
    if (usage) {
      if (auto stats = scans->registry.snapshot(); !stats.empty()) usage->append(std::move(stats));
    }
    if (!created) return std::unexpected(std::move(created.error()));
    return AliasCatalogEntry{std::format("CREATE VIEW {} AS SELECT * FROM {}", quote_identifier(alias), table), table};
  }

  std::expected<std::optional<AliasCatalogEntry>, std::string> deregister(std::string_view alias) override {
    auto connection = context_->connect();
    auto found = connection->Query(
        "SELECT view_name, sql FROM duckdb_views() WHERE NOT internal AND database_name = current_database() "
        "AND schema_name = current_schema() AND lower(view_name) = lower($1)",
        duckdb::Value(std::string(alias)));
    if (found->HasError()) return std::unexpected(found->GetErrorObject().Message());
    auto rows = found->FetchRaw();
    if (!rows || rows->size() == 0) return std::optional<AliasCatalogEntry>{};
    const auto name = rows->GetValue(0, 0).ToString();
    // A cached copy's view keeps its statement; a derived table's view is rebuilt from its query.
    AliasCatalogEntry entry;
    if (auto sql = rows->GetValue(1, 0); !sql.IsNull() && sql.ToString().contains(kCacheSchema)) {
      entry.definition = sql.ToString();
      entry.cache_table = "";
    } else if (auto text = derived_sql_(alias)) {
      entry.definition = std::move(*text);
    } else {
      return std::unexpected(std::format("no derived query is registered for `{}`", name));
    }
    if (auto dropped = run(*connection, "DROP VIEW " + quote_identifier(name)); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return std::optional<AliasCatalogEntry>{std::move(entry)};
  }

  std::expected<void, std::string> register_entry(std::string_view alias, const AliasCatalogEntry& entry) override {
    auto connection = context_->connect();
    if (entry.cache_table) return run(*connection, entry.definition);
    // As the alias was registered: the query's statement as the view's (it planned then; binding
    // the view checks it still reads what it names).
    auto parsed = derived::parse_planned_sql(*connection, entry.definition);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return derived::create_derived_view(*connection, alias, *parsed);
  }

  std::expected<void, std::string> release(const AliasCatalogEntry& entry) override {
    if (!entry.cache_table || entry.cache_table->empty()) return {};
    auto connection = context_->connect();
    return run(*connection, "DROP TABLE IF EXISTS " + *entry.cache_table);
  }

 private:
  using Step = std::function<std::expected<void, std::string>(duckdb::Connection&)>;

  // Runs `step` on `connection`; a cancel interrupts it, and the stage waits for the engine's next
  // look at its interrupt (DuckDB binds and plans without looking). A step that succeeds after a
  // cancel all the same is undone.
  std::expected<void, std::string> cancellable(duckdb::Connection& connection, const Step& step,
                                               const std::function<void(duckdb::Connection&)>& undo = {}) {
    if (!cancellation_) return step(connection);
    auto ran = [&]() -> std::expected<void, std::string> {
      const query_engine::InterruptLatch latch(connection);
      auto interrupt = cancellation_->on_cancel([&latch] { latch.interrupt(); });
      try {
        return step(connection);
      } catch (const std::exception& e) {
        return std::unexpected(context_->error_text(duckdb::ErrorData(e)));
      }
    }();
    if (!ran || !cancellation_->cancelled()) return ran;
    if (undo) {
      try {
        undo(connection);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the copy then ends with the session's engine
      }
    }
    return std::unexpected(std::string(kCachingCancelled));
  }

  std::shared_ptr<query_engine::EngineContext> context_;
  std::function<std::optional<std::string>(std::string_view)> derived_sql_;
  std::optional<support::CancellationToken> cancellation_;
};

const DerivedTable* find_derived(const QuorvelSession& session, std::uint64_t table_id) {
  for (const auto& d : session.derived_tables()) {
    if (d.table.table_id == table_id) return &d;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<AliasCatalog> engine_alias_catalog(
    std::shared_ptr<query_engine::EngineContext> context,
    std::function<std::optional<std::string>(std::string_view alias)> derived_sql,
    std::optional<support::CancellationToken> cancellation) {
  return std::make_unique<EngineAliasCatalog>(std::move(context), std::move(derived_sql), std::move(cancellation));
}

std::unique_ptr<AliasCatalog> engine_alias_catalog(const QuorvelSession& session,
                                                   std::optional<support::CancellationToken> cancellation) {
  return engine_alias_catalog(
      session.shared_context(),
      [&session](std::string_view alias) -> std::optional<std::string> {
        for (const auto& d : session.derived_tables()) {
          if (report::names_equal(d.table.name, alias)) return d.sql_text;
        }
        return std::nullopt;
      },
      std::move(cancellation));
}

std::expected<AliasCatalogEntry, CoreError> install_cached_alias(AliasCatalog& catalog, std::string_view alias,
                                                                 const AliasCatalogEntry& cached) {
  auto previous = catalog.deregister(alias);
  if (!previous) return std::unexpected(scoped_cache_alias_engine_error("deregister", alias, previous.error()));
  if (!*previous) {
    return std::unexpected(
        scoped_cache_alias_text_error("deregister", alias, "registered alias was missing from the catalog"));
  }
  auto registered = catalog.register_entry(alias, cached);
  if (registered) return std::move(**previous);
  const auto cause = support::escape_text(registered.error());
  if (auto back = catalog.register_entry(alias, **previous); !back) {
    return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{
        std::format("failed to register cached provider for alias `{}`: {}; also failed to restore original provider: {}",
                    support::escape_text(alias), cause, support::escape_text(back.error()))}));
  }
  return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{
      std::format("failed to register cached provider for alias `{}`: {}", support::escape_text(alias), cause)}));
}

CoreError write_all_cache_error(const CoreError& error, const CoreError& restore_error) {
  return CoreError::MssqlWorkflowPlanning{std::format("write_all auto cache failed: {}; also failed to restore cache aliases: {}",
                                                      support::escape_text(error.display()),
                                                      support::escape_text(restore_error.display()))};
}

std::expected<void, CoreError> restore_cache_aliases(AliasCatalog& catalog, CacheAliasLedger* ledger,
                                                     std::vector<ScopedCacheAlias> installed) {
  std::optional<CoreError> first;
  auto note = [&](CoreError error) {
    if (!first) first = std::move(error);
  };
  for (auto& record : installed | std::views::reverse) {
    if (ledger) {
      // Another call still reads the cached copy: the last call out restores what was there first.
      if (auto it = ledger->aliases.find(fold(record.alias)); it != ledger->aliases.end()) {
        if (it->second.runs > 1) {
          --it->second.runs;
          continue;
        }
        if (!record.previous) {
          record.previous = std::move(it->second.previous);
          record.cached = std::move(it->second.cached);
        }
        ledger->aliases.erase(it);
      }
    }
    if (!record.previous) {
      note(scoped_cache_alias_text_error("restore", record.alias, "original provider was already restored"));
      continue;
    }
    auto previous = std::move(*record.previous);
    record.previous.reset();
    auto removed = catalog.deregister(record.alias);
    if (!removed) {
      note(scoped_cache_alias_engine_error("restore_deregister", record.alias, removed.error()));
      continue;
    }
    if (auto back = catalog.register_entry(record.alias, previous); !back) {
      note(scoped_cache_alias_engine_error("restore_register", record.alias, back.error()));
      continue;  // the cached copy may still be what the alias reads
    }
    // A copy left behind holds every row of the alias: its loss is reported, not ignored.
    if (auto released = catalog.release(record.cached); !released) {
      note(scoped_cache_alias_engine_error("restore_release", record.alias, released.error()));
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

CoreError restore_cache_aliases_after_run(AliasCatalog& catalog, CacheAliasLedger* ledger,
                                          std::vector<ScopedCacheAlias> installed, CoreError error) {
  auto restored = restore_cache_aliases(catalog, ledger, std::move(installed));
  if (restored) return error;
  return write_all_cache_error(error, restored.error());
}

namespace {

// A failed caching stage: its error and, when the copy of the alias whose install failed could not
// be dropped, that restore error.
struct StageFailure {
  CoreError error;
  std::optional<CoreError> release_error;
};

std::expected<void, StageFailure> install_each(const QuorvelSession& session, AliasCatalog& catalog,
                                               CacheAliasLedger* ledger, const std::vector<SharedAliasCandidate>& selected,
                                               const SourceUsageLogHandle& usage,
                                               const std::optional<support::CancellationToken>& cancellation,
                                               std::vector<ScopedCacheAlias>& installed) {
  auto fail = [](CoreError error) { return std::unexpected(StageFailure{std::move(error), std::nullopt}); };
  for (const auto& candidate : selected) {
    const auto* derived = find_derived(session, candidate.table_id);
    if (!derived) return fail(cached_alias_not_registered_error(candidate.alias));
    const auto& alias = derived->table.name;
    if (ledger) {
      if (auto it = ledger->aliases.find(fold(alias)); it != ledger->aliases.end()) {
        ++it->second.runs;
        installed.push_back({alias, candidate.table_id, std::nullopt, {}, true});
        continue;
      }
    }
    if (auto resolved = catalog.resolve(alias); !resolved) {
      return fail(scoped_cache_alias_engine_error("resolve", alias, resolved.error()));
    }
    if (cancellation && cancellation->cancelled()) {
      return fail(scoped_cache_alias_text_error("materialize", alias, kCachingCancelled));
    }
    auto cached = catalog.materialize(alias, usage);
    if (!cached) return fail(scoped_cache_alias_engine_error("materialize", alias, cached.error()));
    auto previous = install_cached_alias(catalog, alias, *cached);
    if (!previous) {
      StageFailure failure{std::move(previous.error()), std::nullopt};
      if (auto released = catalog.release(*cached); !released) {
        failure.release_error = scoped_cache_alias_engine_error("restore_release", alias, released.error());
      }
      return std::unexpected(std::move(failure));
    }
    if (ledger) ledger->aliases[fold(alias)] = {1, *previous, *cached};
    installed.push_back({alias, candidate.table_id, std::move(*previous), std::move(*cached), false});
  }
  return {};
}

asio::awaitable<query_engine::SemaphorePermit> lock_ledger(CacheAliasLedger& ledger) {
  // The ledger's semaphore is never closed, so the wait always ends with the permit.
  co_await ledger.lock->async_acquire(nullptr, asio::use_awaitable);
  co_return ledger.lock->adopt();
}

// The same, for the caching stage: a cancel also ends the wait (for another call's stage), with no
// permit.
asio::awaitable<query_engine::SemaphorePermit> lock_ledger(CacheAliasLedger& ledger,
                                                           const std::optional<support::CancellationToken>& cancellation) {
  if (!cancellation) co_return co_await lock_ledger(ledger);
  auto stop = std::make_shared<query_engine::StopState>();
  auto hook = cancellation->on_cancel([stop, lock = ledger.lock] {
    stop->stopped.store(true, std::memory_order_release);
    lock->cancel(stop.get());
  });
  const bool granted = co_await ledger.lock->async_acquire(stop, asio::use_awaitable);
  co_return granted ? ledger.lock->adopt() : query_engine::SemaphorePermit();
}

}  // namespace

std::expected<std::vector<ScopedCacheAlias>, CoreError> install_selected_aliases(
    const QuorvelSession& session, AliasCatalog& catalog, CacheAliasLedger* ledger,
    const std::vector<SharedAliasCandidate>& selected, const SourceUsageLogHandle& usage,
    const std::optional<support::CancellationToken>& cancellation) {
  std::vector<ScopedCacheAlias> installed;
  auto stage = install_each(session, catalog, ledger, selected, usage, cancellation, installed);
  if (stage) return installed;
  auto& failure = stage.error();
  auto restored = restore_cache_aliases(catalog, ledger, std::move(installed));
  // The failed alias's copy comes first in restore order: it was made last.
  if (failure.release_error) return std::unexpected(write_all_cache_error(failure.error, *failure.release_error));
  if (!restored) return std::unexpected(write_all_cache_error(failure.error, restored.error()));
  return std::unexpected(std::move(failure.error));
}

asio::awaitable<std::expected<std::vector<ScopedCacheAlias>, CoreError>> cache_selected_aliases(
    const QuorvelSession& session, AliasCatalog& catalog, const std::vector<SharedAliasCandidate>& selected,
    SourceUsageLogHandle usage, std::optional<support::CancellationToken> cancellation) {
  auto& ledger = session.cache_alias_ledger();
  auto permit = co_await lock_ledger(ledger, cancellation);
  if (!permit) {
    co_return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{std::string(kCachingCancelled)}));
  }
  co_return co_await session.runtime().runtime().run_blocking(
      [&] { return install_selected_aliases(session, catalog, &ledger, selected, usage, cancellation); });
}

asio::awaitable<std::expected<void, CoreError>> restore_cached_aliases(const QuorvelSession& session,
                                                                      AliasCatalog& catalog,
                                                                      std::vector<ScopedCacheAlias> installed) {
  auto& ledger = session.cache_alias_ledger();
  auto permit = co_await lock_ledger(ledger);
  co_return co_await session.runtime().runtime().run_blocking(
      [&] { return restore_cache_aliases(catalog, &ledger, std::move(installed)); });
}

asio::awaitable<CoreError> restore_cached_aliases_after_run(const QuorvelSession& session, AliasCatalog& catalog,
                                                            std::vector<ScopedCacheAlias> installed, CoreError error) {
  auto restored = co_await restore_cached_aliases(session, catalog, std::move(installed));
  if (restored) co_return error;
  co_return write_all_cache_error(error, restored.error());
}

}  // namespace quorvel::orchestrator
