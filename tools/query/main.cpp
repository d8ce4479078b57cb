// quorvel-query [--source NAME=LOCATION[@VERSION]]... [--plan-only] [--limit N] SQL
// Registers the Delta sources in a fresh session, plans SQL exactly as Session.table_from_sql does
// (refused whatever a user would be refused), and prints one JSON object: the table, its schema, its
// lineage and the sources it reads, then (unless --plan-only) up to N rows as text or the run error.
#include <arrow/type.h>

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <duckdb.hpp>
#include <nlohmann/json.hpp>

#include "orchestrator/session/session.hpp"

namespace o = quorvel::orchestrator;

namespace {

// Turns the command line into sources, one SQL text and two settings, then drives a session
// through them: create, register each source, plan, describe, run. Sources have to be registered
// before the SQL that names them is planned, and the report reads the pending entry which planning
// left behind. Bad arguments end with status 2 and text on stderr, while a session, registration
// or planning error ends with status 1 and JSON on stdout. A failure while running the SQL becomes
// the run_error field beside the plan, and the status stays 0.
int usage() {
  std::cerr << "usage: quorvel-query [--source NAME=LOCATION[@VERSION]]... [--plan-only] [--limit N] SQL\n";
  return 2;
}

// Errors go to stdout as JSON, like a result. main prints its own object only at the very end, so
// the output is one object either way.
int fail(const quorvel::report::CoreError& error) {
  nlohmann::json out = {{"error", error.display()}, {"kind", error.kind()}, {"phase", error.phase()}};
  std::cout << out.dump(2) << "\n";
  return 1;
}

// The number must fill the whole text: from_chars has to succeed and stop at the very end. "12"
// gives 12, while "", "-1", "12x" and a value too large for 64 bits give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

nlohmann::json lineage_json(const o::derived::SqlLineage& lineage) {
  nlohmann::json deps = nlohmann::json::array();
  for (const auto& e : lineage.dependencies) {
    deps.push_back({{"kind", o::to_string(e.kind)}, {"table_id", e.table_id}, {"name", e.name}});
  }
  return {{"dependencies", deps},
          {"cte_names", lineage.cte_names},
          {"unresolved_references", lineage.unresolved_references},
          {"extraction_error", lineage.extraction_error ? nlohmann::json(*lineage.extraction_error) : nullptr}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<quorvel::delta::DeltaSourceRequest> sources;
  std::optional<std::string> sql;
  bool plan_only = false;
  std::uint64_t limit = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plan-only") {
      plan_only = true;
    } else if ((arg == "--source" || arg == "--limit") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--limit") {
        const auto n = parse_number(value);
        if (!n) return usage();
        limit = *n;
        continue;
      }
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      std::string location = value.substr(eq + 1);
      std::optional<std::uint64_t> version;
      // The last @ splits off the version: t=/data/t@3 gives location /data/t and version 3. What
      // follows that @ must be a number, so a path with an @ of its own is refused unless a
      // numeric @VERSION comes after it.
      if (const auto at = location.rfind('@'); at != std::string::npos) {
        version = parse_number(std::string_view(location).substr(at + 1));
        if (!version) return usage();
        location.resize(at);
      }
      sources.push_back({version, value.substr(0, eq), std::move(location), {}});
    } else if (!sql && !arg.starts_with("--")) {
      sql = arg;
    } else {
      return usage();
    }
  }
  if (!sql) return usage();

  auto session = o::QuorvelSession::create({});
  if (!session) return fail(session.error());
  for (auto& source : sources) {
    if (auto registered = session->register_delta_source(std::move(source)); !registered) {
      return fail(registered.error());
    }
  }
  auto table = session->table_from_sql(*sql);
  if (!table) return fail(table.error());
  const auto& pending = session->pending_tables().back();

  nlohmann::json out;
  out["table"] = {{"name", table->name}, {"table_id", table->table_id}, {"kind", o::to_string(table->kind)}};
  out["sql_text"] = pending.sql_text;
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& field : pending.schema->fields()) {
    fields.push_back({{"name", field->name()}, {"type", field->type()->ToString()}, {"nullable", field->nullable()}});
  }
  out["schema"] = fields;
  out["lineage"] = lineage_json(pending.lineage);
  auto used = session->used_sources(*table);
  if (!used) return fail(used.error());
  // The outer result was checked above; the inner optional can still be empty, which prints as
  // "unknown" and not as an empty list.
  out["used_sources"] = used->has_value() ? nlohmann::json(**used) : nlohmann::json("unknown");
  out["planning_micros"] = pending.phase_timings.front().elapsed_micros.value_or(0);

  if (!plan_only) {
    auto connection = session->context().connect();
    auto result = connection->Query(pending.view.sql);
    if (result->HasError()) {
      out["run_error"] = result->GetError();
    } else {
      nlohmann::json rows = nlohmann::json::array();
      // The limit is tested per chunk and again per row, since one chunk can hold more rows than
      // are still wanted. With --limit 0 the loop never starts and rows is [].
      while (rows.size() < limit) {
        auto chunk = result->Fetch();
        if (!chunk || chunk->size() == 0) break;
        for (duckdb::idx_t r = 0; r < chunk->size() && rows.size() < limit; ++r) {
          nlohmann::json row = nlohmann::json::array();
          for (duckdb::idx_t c = 0; c < chunk->ColumnCount(); ++c) {
            const auto value = chunk->GetValue(c, r);
            // SQL NULL becomes JSON null, which keeps it distinct from a string value that reads
            // NULL.
            row.push_back(value.IsNull() ? nlohmann::json(nullptr) : nlohmann::json(value.ToString()));
          }
          rows.push_back(std::move(row));
        }
      }
      out["rows"] = std::move(rows);
    }
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}
