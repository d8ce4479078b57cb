// Test driver: plans an Arrow IPC file's schema, creates the table from the planned CREATE TABLE,
// bulk-loads its batches as token rows and reports what happened as JSON, so the Python round-trip
// tests can read the stored rows back with a real client and compare them with the Arrow input.
//
// stdin:  {"conn": "...", "ipc": "file.arrow", "table": "t", "schema": "dbo"|null, "policies": {...},
//          "create": true}
// stdout: {"plan": {...}, "create_sql": "...", "exists_before"/"exists_after": bool, "batches": [...],
//          "finalize": {...}, "row_count": n}
#include <nlohmann/json.hpp>

#include <iostream>

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <asio.hpp>

#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/record_batch.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "tds_client/client/bulk.hpp"
#include "tds_client/client/client.hpp"

namespace am = quorvel::arrow_mssql;
namespace client = quorvel::tds_client::client;
using nlohmann::json;

namespace {

// Starts from the converting choices and lets the script override single ones. A key that is left
// out keeps its default, and a text matching none of the names compared below ends in the last
// branch, which is that same default.
am::SchemaPolicyOptions policies_from(const json& j) {
  am::SchemaPolicyOptions p{am::StringPolicy::nvarchar_max(), am::BinaryPolicy::varbinary_max(),
                            am::TimezonePolicy::DateTimeOffset, am::NanosecondPolicy::RoundTo100ns,
                            am::UInt64Policy::Decimal20_0, am::DecimalPolicy::NormalizeNegativeScale,
                            am::Decimal256Policy::CheckedDowncast, am::FloatPolicy::RejectNonFinite,
                            am::Date64Policy::TimestampDateTime2};
  // The lengths have no default text: without the key the column stays (max), and with 50 it
  // becomes a policy of length 50.
  if (j.contains("string_length")) p.string_policy = am::StringPolicy::nvarchar(j["string_length"].get<std::size_t>());
  if (j.contains("binary_length")) p.binary_policy = am::BinaryPolicy::varbinary(j["binary_length"].get<std::size_t>());
  const std::string tz = j.value("timezone", "DateTimeOffset");
  p.timezone_policy = tz == "Reject" ? am::TimezonePolicy::Reject
                      : tz == "NormalizeUtcDateTime2" ? am::TimezonePolicy::NormalizeUtcDateTime2
                                                      : am::TimezonePolicy::DateTimeOffset;
  const std::string ns = j.value("nanosecond", "RoundTo100ns");
  p.nanosecond_policy = ns == "RejectNon100ns" ? am::NanosecondPolicy::RejectNon100ns
                        : ns == "TruncateTo100ns" ? am::NanosecondPolicy::TruncateTo100ns
                                                  : am::NanosecondPolicy::RoundTo100ns;
  const std::string u = j.value("uint64", "Decimal20_0");
  p.uint64_policy = u == "CheckedBigInt" ? am::UInt64Policy::CheckedBigInt
                    : u == "Reject" ? am::UInt64Policy::Reject
                                    : am::UInt64Policy::Decimal20_0;
  if (j.value("date64", "") == "RejectNonMidnight") p.date64_policy = am::Date64Policy::RejectNonMidnight;
  return p;
}

// `display` is written in any case. An error that carries no diagnostics gives a null pointer and
// leaves the array empty, so a reader can loop over it without checking first.
json diagnostics_json(const am::MssqlWriteError& e) {
  json out = {{"display", e.display()}, {"diagnostics", json::array()}};
  if (const auto* set = e.diagnostics()) {
    for (const auto& d : set->diagnostics) {
      json j = {{"code", am::code_text(d.code)}, {"message", d.message}};
      // Field and row are optional in a diagnostic, and their keys are left out rather than
      // written as null.
      if (d.field) j["field"] = {{"index", d.field->index}, {"name", d.field->name}};
      if (d.row) j["row"] = *d.row;
      out["diagnostics"].push_back(j);
    }
  }
  return out;
}

// Runs a query for one number. A failure is added to `errors` and gives no value, so the caller
// leaves out its output key and the run goes on.
asio::awaitable<std::optional<std::int64_t>> scalar(client::TdsClient& c, const std::string& sql, const std::string& column,
                                                     json& errors) {
  auto stream = co_await c.simple_query(sql);
  if (!stream) {
    errors.push_back({{"sql", sql}, {"error", stream.error().display()}});
    co_return std::nullopt;
  }
  auto row = co_await stream->into_row();
  // There are two layers to check: the outer one fails on an error, the inner one is empty when
  // the query returned no row.
  if (!row || !*row) {
    errors.push_back({{"sql", sql}, {"error", row ? std::string("no row") : row.error().display()}});
    co_return std::nullopt;
  }
  auto v = (*row)->get_i64(column);
  if (!v || !*v) {
    // A column that does not read as an integer may still be a bool, which is turned into 1 or 0.
    // NULL matches neither reading and is reported as an error.
    if (auto b = (*row)->get_bool(column); b && *b) co_return **b ? 1 : 0;
    errors.push_back({{"sql", sql}, {"error", "not an integer"}});
    co_return std::nullopt;
  }
  co_return **v;
}

// `script` is taken by value because the coroutine outlives the call that starts it. `out` is a
// reference and must stay alive until the coroutine ends. Expected refusals are written to `out`,
// while failures that make the run pointless are thrown.
asio::awaitable<void> run(json script, json& out) {
  json errors = json::array();
  auto file = arrow::io::ReadableFile::Open(script["ipc"].get<std::string>());
  auto reader = arrow::ipc::RecordBatchFileReader::Open(*file);
  if (!reader.ok()) throw std::runtime_error(reader.status().ToString());
  const auto schema = (*reader)->schema();
  const auto policies = policies_from(script.value("policies", json::object()));
  const am::TableName name{script["table"].get<std::string>(),
                           script["schema"].is_null() ? std::nullopt : std::optional(script["schema"].get<std::string>())};

  // The schema is optional, and a null pointer stands for its absence. Both names are checked
  // before they go into SQL text, and a bad one ends the run before a connection is opened.
  for (const auto* part : {&name.table, name.schema ? &*name.schema : nullptr}) {
    if (part == nullptr) continue;
    if (auto ok = am::validate_identifier(*part); !ok) {
      out["target_error"] = ok.error().display();
      co_return;
    }
  }
  // A refused plan also returns before connecting, so the database is left untouched.
  auto planned = am::plan_table_mapping(*schema, policies);
  if (!planned) {
    out["plan"] = {{"error", diagnostics_json(planned.error())}};
    co_return;
  }
  json plan = json::array();
  for (const auto& m : planned->mappings) plan.push_back({{"name", m.mssql_name}, {"type", am::render_sql_server_type(m.mssql_type)}});
  out["plan"] = {{"columns", plan}};
  out["create_sql"] = am::create_table_sql(name, planned->mappings);
  out["exists_sql"] = am::table_exists_sql(name);
  out["row_count_sql"] = am::row_count_sql(name);

  auto config = client::config_from_ado_string(script["conn"].get<std::string>());
  auto c = co_await client::open_client(std::move(*config));
  if (!c) throw std::runtime_error(c.error().display());

  if (auto v = co_await scalar(*c, am::table_exists_sql(name), "exists", errors)) out["exists_before"] = *v == 1;
  // With "create" set to false the rows go into a table that must already exist.
  if (script.value("create", true)) {
    auto stream = co_await c->simple_query(am::create_table_sql(name, planned->mappings));
    if (stream) {
      // The stream is read to its end because an error can still arrive after the query was
      // accepted, and the same connection is used again next. An empty item marks the end.
      while (true) {
        auto item = co_await stream->next();
        if (!item) { errors.push_back({{"create", item.error().display()}}); break; }
        if (!*item) break;
      }
    } else {
      errors.push_back({{"create", stream.error().display()}});
    }
  }
  if (auto v = co_await scalar(*c, am::table_exists_sql(name), "exists", errors)) out["exists_after"] = *v == 1;

  auto writer = am::build_writer_plan(am::WriteBackend::BaselineTokenRow, policies, planned->mappings);
  const std::string target = am::quoted_table_name(name);
  // The column description is read from the server's table, so this has to come after the create
  // step.
  auto columns = co_await c->bulk_target_columns(target);
  if (!columns) throw std::runtime_error(columns.error().display());
  auto bulk = co_await c->start_bulk_load(target, *columns, false);
  if (!bulk) throw std::runtime_error(bulk.error().display());
  json batches = json::array();
  for (int i = 0; i < (*reader)->num_record_batches(); ++i) {
    auto next = (*reader)->ReadRecordBatch(i);
    if (!next.ok()) throw std::runtime_error(next.status().ToString());
    const auto& batch = **next;
    json b = {{"rows", batch.num_rows()}};
    // Records the phase twice: as a key of its own for the reader, and inside the error before it
    // is turned into JSON.
    auto fail = [&](am::MssqlWriteError e, am::WritePhase phase) {
      b["phase"] = am::display_name(phase);
      b["error"] = diagnostics_json(std::move(e).with_write_phase(phase));
    };
    // The checks build on each other: the schema must match before the batch is bound, and the
    // bound batch is what the value check reads. They all precede the first row sent, so a batch
    // refused here adds nothing to the load, and the loop goes on to the next batch.
    if (auto ok = am::validate_batch_schema(batch, writer->mappings); !ok) {
      fail(ok.error(), am::WritePhase::BatchSchemaValidation);
    } else if (auto bound = am::validate_runtime_batch(batch, writer->mappings, *writer); !bound) {
      fail(bound.error(), am::WritePhase::BatchSchemaValidation);
    } else if (auto values = am::validate_batch_values(*bound); !values) {
      fail(values.error(), am::WritePhase::ValueConversion);
    } else {
      // Rows go out one at a time. Leaving the loop early does not take back those sent before, so
      // the batch is then left without "accepted_rows".
      for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
        auto row = am::build_token_row(*bound, static_cast<std::size_t>(r));
        if (!row) { fail(row.error(), am::WritePhase::ValueConversion); break; }
        if (auto sent = co_await bulk->send_row(std::move(*row)); !sent) {
          b["send_error"] = sent.error().display();
          break;
        }
      }
      // The error keys double as the success test: only a batch with neither of them is counted as
      // accepted.
      if (!b.contains("error") && !b.contains("send_error")) {
        auto stats = am::record_accepted_batch(*writer, static_cast<std::uint64_t>(batch.num_rows()));
        b["accepted_rows"] = stats.accepted_rows;
      }
    }
    batches.push_back(b);
  }
  out["batches"] = batches;
  // The load is finished even when batches were refused, and `bulk` is used up by it. The row
  // count has to follow, since the same connection carries both.
  auto done = co_await std::move(*bulk).finalize();
  out["finalize"] = done ? json{{"ok", true}} : json{{"error", done.error().display()}};
  if (auto v = co_await scalar(*c, am::row_count_sql(name), "row_count", errors)) {
    out["row_count"] = *am::row_count_from_i64(*v);
  }
  out["errors"] = errors;
}

}  // namespace

int main() {
  json script = json::parse(std::cin);
  json out;
  asio::io_context io;
  // The handler rethrows, so an exception from the coroutine leaves `io.run()` and the program
  // ends without printing JSON. Output on stdout therefore means that the run reached one of its
  // own returns.
  asio::co_spawn(io, run(std::move(script), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Blocks until the coroutine has finished; `out` is complete only after that.
  io.run();
  std::cout << out.dump() << std::endl;
  return 0;
}
