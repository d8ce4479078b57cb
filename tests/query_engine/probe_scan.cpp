/*
 * Registers a DuckDB table function, probe(), that serves rows held in memory as files, and loads
 * the same rows into the plain table ref for comparison. One shared state, created by the
 * ProbeDatabase constructor, travels through the function info into the bind data and on into the
 * global scan state. Init plans the filters for the requested columns; each scan call then moves
 * on through the files, drops those the predicate or the run-time filters exclude, and returns the
 * surviving rows of one file. Init also resets the shared outcome record, so last_scan() describes
 * the scan initialized most recently.
 */
#include "query_engine/probe_scan.hpp"

#include <arrow/scalar.h>
#include <arrow/type.h>

#include <algorithm>
#include <duckdb/catalog/catalog.hpp>
#include <duckdb/function/table_function.hpp>
#include <duckdb/main/appender.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/parser/parsed_data/create_table_function_info.hpp>
#include <mutex>
#include <stdexcept>

#include "query_engine/planning/dynamic_partition_pruning.hpp"
#include "table_formats/delta/kernel/values.hpp"

namespace quorvel::query_engine::testing {
namespace {

namespace k = delta::kernel;

// The position in this list is the column's identity: engine_types, arrow_schema, the switch in
// column_value and the CREATE TABLE for ref use the same order. A new column has to go into each
// of them at the same place.
const std::vector<std::string> kNames = {"p", "part_s", "x", "s", "n", "ts", "tz", "dec"};

std::vector<duckdb::LogicalType> engine_types() {
  return {duckdb::LogicalType::INTEGER, duckdb::LogicalType::VARCHAR, duckdb::LogicalType::DOUBLE,
          duckdb::LogicalType::VARCHAR, duckdb::LogicalType::BIGINT,  duckdb::LogicalType::TIMESTAMP,
          duckdb::LogicalType::TIMESTAMP_TZ, duckdb::LogicalType::DECIMAL(10, 2)};
}

std::shared_ptr<arrow::Schema> arrow_schema() {
  return arrow::schema({arrow::field("p", arrow::int32()), arrow::field("part_s", arrow::utf8()),
                        arrow::field("x", arrow::float64()), arrow::field("s", arrow::utf8()),
                        arrow::field("n", arrow::int64()), arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MICRO)),
                        arrow::field("tz", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
                        arrow::field("dec", arrow::decimal128(10, 2))});
}

struct ProbeState {
  std::vector<ProbeFile> files;
  std::shared_ptr<arrow::Schema> schema = arrow_schema();
  // Has to name the same columns that partition_values fills in, because the filter planner is
  // told that these are the partition columns.
  std::unordered_set<std::string> partitions{"p", "part_s"};
  report::ReaderBackend backend;
  std::mutex mutex;
  ProbeScanOutcome last;
};

struct ProbeInfo : duckdb::TableFunctionInfo {
  std::shared_ptr<ProbeState> state;
};

struct ProbeBind : duckdb::FunctionData {
  std::shared_ptr<ProbeState> state;
  duckdb::unique_ptr<duckdb::FunctionData> Copy() const override {
    auto copy = duckdb::make_uniq<ProbeBind>();
    copy->state = state;
    return copy;
  }
  // Compares the shared state by pointer, so a copy equals its original and file contents are not
  // looked at.
  bool Equals(const duckdb::FunctionData& other) const override { return state == other.Cast<ProbeBind>().state; }
};

// Partition values known for a file: its values typed by the column's Delta type.
class PartitionStats : public k::SkippingStats {
 public:
  PartitionStats(const PartitionValues& values, const arrow::Schema& schema) : values_(values), schema_(schema) {}
  // A null result means that no value is known. That is the answer for a nested column path, a
  // column without an entry in the file's values, a column that is not in the schema, a type that
  // cannot be a partition type, and a text that does not parse.
  std::shared_ptr<arrow::Scalar> exact(const std::vector<std::string>& column) const override {
    if (column.size() != 1) return nullptr;
    auto found = values_.find(column[0]);
    auto field = schema_.GetFieldByName(column[0]);
    if (found == values_.end() || !field) return nullptr;
    auto type = delta_partition_type(*field->type());
    if (!type) return nullptr;
    auto parsed = k::parse_partition_value(found->second, *type);
    return parsed ? *parsed : nullptr;
  }
  // Bounds and counts are reported as unknown, so a file can be ruled out only through its
  // partition values.
  std::shared_ptr<arrow::Scalar> min(const std::vector<std::string>&, const arrow::DataType&) const override { return nullptr; }
  std::shared_ptr<arrow::Scalar> max(const std::vector<std::string>&, const arrow::DataType&) const override { return nullptr; }
  std::optional<int64_t> null_count(const std::vector<std::string>&) const override { return std::nullopt; }
  std::optional<int64_t> row_count() const override { return std::nullopt; }

 private:
  // Both members are references: the values and the schema must outlive this object, which
  // probe_scan ensures by using it as a temporary inside one expression.
  const PartitionValues& values_;
  const arrow::Schema& schema_;
};

struct ProbeGlobal : duckdb::GlobalTableFunctionState {
  std::shared_ptr<ProbeState> state;
  std::shared_ptr<ScanFilterPlan> plan;
  std::shared_ptr<DeltaScanMetrics> metrics;
  std::unique_ptr<ExactRowFilter> row_filter;
  DynamicFilters filters;
  std::vector<duckdb::idx_t> projection_ids;
  // Index of the next file to hand out. It needs no lock because MaxThreads is not overridden, and
  // DuckDB's default for a global state is one thread.
  std::size_t next_file = 0;
  ProbeScanOutcome* outcome = nullptr;
};

// A missing p key and a p without text are different inputs: the first makes PartitionStats::exact
// answer "unknown", the second hands an empty optional to the parser.
PartitionValues partition_values(const ProbeFile& file) {
  PartitionValues v;
  if (!file.p_key_missing) v["p"] = file.p_text;
  v["part_s"] = file.part_s_text;
  return v;
}

// Partition columns come from the engine-typed values, not from the partition texts. The texts
// therefore influence which files are skipped, and a wrongly parsed one shows up as missing rows,
// not as changed values.
duckdb::Value column_value(const ProbeFile& file, const ProbeRow& row, std::size_t column) {
  switch (column) {
    case 0: return file.p;
    case 1: return file.part_s;
    case 2: return row.x;
    case 3: return row.s;
    case 4: return row.n;
    case 5: return row.ts;
    case 6: return row.tz;
    case 7: return row.dec;
    default: return duckdb::Value(duckdb::LogicalType::BIGINT);
  }
}

duckdb::unique_ptr<duckdb::FunctionData> probe_bind(duckdb::ClientContext&, duckdb::TableFunctionBindInput& input,
                                                    duckdb::vector<duckdb::LogicalType>& types,
                                                    duckdb::vector<duckdb::Identifier>& names) {
  auto bind = duckdb::make_uniq<ProbeBind>();
  bind->state = input.info->Cast<ProbeInfo>().state;
  for (const auto& t : engine_types()) types.push_back(t);
  for (const auto& n : kNames) names.emplace_back(n);
  return bind;
}

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> probe_init(duckdb::ClientContext& context,
                                                                duckdb::TableFunctionInitInput& input) {
  auto global = duckdb::make_uniq<ProbeGlobal>();
  global->state = input.bind_data->Cast<ProbeBind>().state;
  auto& state = *global->state;
  // Created before planning, because plan_scan_filters takes a reference to the metrics and the
  // scan goes on updating the same object.
  global->metrics = std::make_shared<DeltaScanMetrics>();
  // These are the columns the scan must fill, including those that only a filter needs;
  // projection_ids later picks the output columns from them.
  std::vector<std::uint64_t> ids(input.column_ids.begin(), input.column_ids.end());
  auto columns = scan_columns(ids, engine_types(), *state.schema);
  global->plan = std::make_shared<ScanFilterPlan>(plan_scan_filters(input.filters.get(), columns, *state.schema,
                                                                    state.partitions, state.backend, *global->metrics));
  // With filter_pushdown on, DuckDB leaves the pushed filters to the scan. Skipping files is not
  // enough, since a file that is kept can still hold rows that do not match.
  global->row_filter = std::make_unique<ExactRowFilter>(context, global->plan->filters.required);
  global->filters = dynamic_file_filters(global->plan->pruners, context);
  global->projection_ids.assign(input.projection_ids.begin(), input.projection_ids.end());
  std::lock_guard lock(state.mutex);
  // Assigned in place, so the address of `last` stays the same for ProbeGlobal::outcome and for
  // the pointer kept by ProbeDatabase.
  state.last = ProbeScanOutcome{global->metrics, global->plan, 0, 0};
  global->outcome = &state.last;
  return global;
}

// DuckDB takes an empty chunk as the end of the scan. Files that yield no rows are therefore
// passed over inside the loop, and an empty output is returned only once the files are used up.
void probe_scan(duckdb::ClientContext& context, duckdb::TableFunctionInput& input, duckdb::DataChunk& output) {
  auto& g = input.global_state->Cast<ProbeGlobal>();
  const auto& columns = *g.plan->columns;
  duckdb::vector<duckdb::LogicalType> types;
  for (const auto& c : columns) types.push_back(c.type);
  while (g.next_file < g.state->files.size()) {
    const auto& file = g.state->files[g.next_file++];
    const auto values = partition_values(file);
    // The planned predicate goes first, so a file it rules out is counted here and never reaches
    // the run-time filters. A file dropped by dynamic_prune is counted in neither field of the
    // outcome.
    if (g.plan->scan_predicate && !k::may_match(*g.plan->scan_predicate, PartitionStats(values, *g.state->schema))) {
      ++g.outcome->files_skipped_by_predicate;
      continue;
    }
    FileTask task;
    task.partition_values = values;
    if (!dynamic_prune(g.filters, *g.metrics, task)) continue;
    ++g.outcome->files_read;
    // A file without rows still counts as read, but no chunk of capacity 0 is set up for it.
    if (file.rows.empty()) continue;
    duckdb::DataChunk chunk;
    chunk.Initialize(context, types, file.rows.size());
    chunk.SetChildCardinality(file.rows.size());
    for (std::size_t r = 0; r < file.rows.size(); ++r) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        // Plan columns follow the query's column order, hence the lookup by name. An unknown name
        // gives index 8, which column_value answers with a NULL BIGINT.
        auto id = std::ranges::find(kNames, columns[c].name) - kNames.begin();
        chunk.data[c].SetValue(r, column_value(file, file.rows[r], static_cast<std::size_t>(id)));
      }
    }
    chunk.SetCardinalityUnsafe(file.rows.size());
    if (g.row_filter->apply(chunk) == 0) continue;
    // Without projection_ids the filtered chunk already has the output's columns. Otherwise, with
    // chunk columns {p, x} and projection_ids {1}, output column 0 is x, and p served only the
    // filter.
    if (g.projection_ids.empty()) {
      output.Reference(chunk);
    } else {
      for (std::size_t j = 0; j < g.projection_ids.size(); ++j) output.data[j].Reference(chunk.data[g.projection_ids[j]]);
      output.SetCardinalityUnsafe(chunk.size());
    }
    g.metrics->rows_produced.add(output.size());
    return;
  }
  output.SetCardinalityUnsafe(0);
}

// Gives an estimate of 1000 times the row count and never zero: 5 rows give 5000, no rows give
// 1000. This constructor sets no maximum, so the planner does not take the number as an upper
// bound.
duckdb::unique_ptr<duckdb::NodeStatistics> probe_cardinality(duckdb::ClientContext&, const duckdb::FunctionData* bind) {
  std::uint64_t rows = 0;
  for (const auto& f : bind->Cast<ProbeBind>().state->files) rows += f.rows.size();
  return duckdb::make_uniq<duckdb::NodeStatistics>(std::max<std::uint64_t>(rows, 1) * 1000);
}

}  // namespace

// Each value is followed by a bar, so a row of 1 and NULL becomes "1|NULL|". The error check comes
// first because a failed result has no rows to fetch.
std::vector<std::string> sorted_rows(duckdb::QueryResult& result) {
  if (result.HasError()) throw std::runtime_error(result.GetError());
  std::vector<std::string> out;
  while (auto chunk = result.FetchRaw()) {
    if (chunk->size() == 0) break;
    for (duckdb::idx_t r = 0; r < chunk->size(); ++r) {
      std::string row;
      for (duckdb::idx_t c = 0; c < chunk->ColumnCount(); ++c) row += chunk->GetValue(c, r).ToString() + "|";
      out.push_back(std::move(row));
    }
  }
  std::ranges::sort(out);
  return out;
}

ProbeDatabase::ProbeDatabase(std::vector<ProbeFile> files, report::ReaderBackend backend) {
  db_ = std::make_unique<duckdb::DuckDB>(nullptr);
  connection_ = std::make_unique<duckdb::Connection>(*db_);
  auto state = std::make_shared<ProbeState>();
  state->files = std::move(files);
  state->backend = backend;
  duckdb::TableFunction fn(duckdb::Identifier("probe"), {}, probe_scan, probe_bind, probe_init);
  fn.projection_pushdown = true;
  // Filter pushdown hands table filters to probe_init; filter_prune lets DuckDB leave filter-only
  // columns out of the output, which is when projection_ids is filled.
  fn.filter_pushdown = true;
  fn.filter_prune = true;
  fn.cardinality = probe_cardinality;
  auto info = duckdb::make_shared_ptr<ProbeInfo>();
  info->state = state;
  fn.function_info = info;
  auto& context = *connection_->context;
  // Catalog changes need an active transaction, and no query is running here to supply one.
  context.RunFunctionInTransaction([&] {
    duckdb::CreateTableFunctionInfo create(fn);
    duckdb::Catalog::GetSystemCatalog(context).CreateTableFunction(context, create);
  });
  auto made = connection_->Query(
      "CREATE TABLE ref (p INTEGER, part_s VARCHAR, x DOUBLE, s VARCHAR, n BIGINT, ts TIMESTAMP, tz TIMESTAMPTZ, "
      "dec DECIMAL(10,2))");
  if (made->HasError()) throw std::runtime_error(made->GetError());
  duckdb::Appender appender(*connection_, "ref");
  // The reference rows bypass partition texts, planning and skipping, so an error in those shows
  // as a difference between probe() and ref.
  for (const auto& file : state->files) {
    for (const auto& row : file.rows) {
      appender.BeginRow();
      for (std::size_t c = 0; c < kNames.size(); ++c) appender.Append(column_value(file, row, c));
      appender.EndRow();
    }
  }
  // Flushes the buffered rows; queries on ref see them only after this.
  appender.Close();
  last_ = &state->last;
  // Keeps the state alive for last_. The pointer is type-erased because ProbeState is local to
  // this source file.
  state_ = state;
}

std::vector<std::string> ProbeDatabase::run(const std::string& query) {
  auto result = connection_->Query(query);
  return sorted_rows(*result);
}

std::pair<std::vector<std::string>, std::vector<std::string>> ProbeDatabase::run_both(const std::string& query) {
  std::string reference = query;
  // Searches from the start after each replacement; this ends because "ref" cannot form a new
  // "probe()". The 7 is the length of "probe()".
  for (auto at = reference.find("probe()"); at != std::string::npos; at = reference.find("probe()")) {
    reference.replace(at, 7, "ref");
  }
  auto ours = run(query);
  return {std::move(ours), run(reference)};
}

const ProbeScanOutcome& ProbeDatabase::last_scan() const { return *last_; }

}  // namespace quorvel::query_engine::testing
