/*
 * Opens and reads a table's data files, and turns each failure into a scan error that names the
 * source, table, snapshot version, file and phase. resolve_table_root comes first and builds the
 * context with its engine; open_delta_data_file then uses that engine to produce a stream of
 * batches. The remaining functions each work on one batch: they compute a predicate mask, apply
 * the logical transform or fit the batch to a schema. They take the context and file path to fill
 * in their errors.
 */
#include "table_formats/delta/read/read_context.hpp"

#include <arrow/api.h>

#include "table_formats/delta/kernel/parquet_reader.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace quorvel::delta {
namespace {

using report::CoreError;
using report::ErrorSource;
using report::FileReadPhase;

// Only the message survives here. The error's kind is lost, so callers that need it for the phase
// pass the same error to read_phase.
ErrorSource cause(const kernel::Error& e) { return ErrorSource(e.message); }

FileReadPhase read_phase(const kernel::Error& e) {
  switch (e.kind) {
    case kernel::ErrorKind::ReadSetup: return FileReadPhase::ParquetReadSetup;
    case kernel::ErrorKind::Expression: return FileReadPhase::ArrowConversion;
    // Every other kind counts as a batch read failure. open_delta_data_file uses this mapping too,
    // so an error on opening can carry that phase before any batch was read.
    default: return FileReadPhase::ParquetBatchRead;
  }
}

std::string field_names(const arrow::Schema& schema) {
  std::string out;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i) out += ", ";
    out += schema.field(i)->name();
  }
  return out;
}

}  // namespace

CoreError DeltaReadContext::error(const std::string& path, FileReadPhase phase, ErrorSource source) const {
  return report::delta_scan_file_read_error(report::ScanFileContext{source_name, table_uri, snapshot_version, path, phase},
                                            std::move(source));
}

std::string format_schema_fields(const arrow::Schema& physical, const arrow::Schema& logical) {
  return "physical schema fields [" + field_names(physical) + "], logical schema fields [" + field_names(logical) + "]";
}

std::expected<std::shared_ptr<const DeltaReadContext>, CoreError> resolve_table_root(
    const std::string& source_name, const std::string& table_uri,
    const std::map<std::string, std::string>& storage_options, std::uint64_t snapshot_version) {
  auto out = std::make_shared<DeltaReadContext>();
  // The identity fields are set before the first step that can fail, because out->error reads
  // them. The engine is filled in last, and a context without one does not leave this function.
  out->source_name = source_name;
  out->table_uri = table_uri;
  out->snapshot_version = snapshot_version;
  auto root = kernel::parse_table_location(table_uri);
  // No data file is involved yet, so a fixed marker takes the place of the path in the error.
  if (!root) return std::unexpected(out->error("<table-root>", FileReadPhase::TableUriParsing, cause(root.error())));
  auto engine = kernel::Engine::create(*root, storage_options);
  if (!engine) {
    return std::unexpected(out->error("<table-root>", FileReadPhase::ObjectStoreEngineConstruction, cause(engine.error())));
  }
  out->engine = std::move(*engine);
  return out;
}

DeltaDataFileStream::DeltaDataFileStream(const DeltaReadContext& context, std::string path,
                                         std::unique_ptr<kernel::DataFileReader> reader)
    : context_(context), path_(std::move(path)), reader_(std::move(reader)) {}

DeltaDataFileStream::~DeltaDataFileStream() = default;

std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> DeltaDataFileStream::next() {
  auto batch = reader_->next();
  if (!batch) return std::unexpected(context_.error(path_, read_phase(batch.error()), cause(batch.error())));
  return std::move(*batch);
}

std::expected<std::unique_ptr<DeltaDataFileStream>, CoreError> open_delta_data_file(const DeltaReadContext& context,
                                                                                   const DataFileDescription& file,
                                                                                   const ScanStateHandles& handles,
                                                                                   std::int64_t batch_rows) {
  // Size and modification time are demanded before the path is resolved or the file opened,
  // although neither value is handed to the reader below.
  if (!file.size) {
    return std::unexpected(context.error(file.path, FileReadPhase::FileMetadataConversion,
                                         ErrorSource("file size is required to read a Delta data file")));
  }
  if (!file.modification_time) {
    return std::unexpected(context.error(file.path, FileReadPhase::FileMetadataConversion,
                                         ErrorSource("file modification time is required to read a Delta data file")));
  }
  // The resolved key serves only as a check, since open is given file.path itself. Resolving first
  // lets a bad path be reported as a path resolution failure and not as a read failure.
  auto key = context.engine->resolve(file.path);
  if (!key) return std::unexpected(context.error(file.path, FileReadPhase::FilePathResolution, cause(key.error())));
  // The library reads every row group (the predicate only ever narrows what a reader may skip, and
  // skipping here would break sequential deletion-vector accounting).
  auto reader = kernel::DataFileReader::open(*context.engine, file.path, handles.physical_schema, batch_rows);
  if (!reader) return std::unexpected(context.error(file.path, read_phase(reader.error()), cause(reader.error())));
  return std::make_unique<DeltaDataFileStream>(context, file.path, std::move(*reader));
}

std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> apply_physical_to_logical_transform(
    const DeltaReadContext& context, const std::shared_ptr<arrow::RecordBatch>& batch, const std::string& path,
    const ScanStateHandles& handles, const kernel::ExprPtr& transform) {
  // Without a transform the caller gets the same batch back, not a copy.
  if (!transform) return batch;
  auto out = kernel::apply_transform(transform, batch, handles.logical_schema);
  // A lambda, so that the two field lists are put together only when an error needs them.
  const auto fields = [&] { return format_schema_fields(*handles.physical_schema, *handles.logical_schema); };
  if (!out) {
    return std::unexpected(context.error(path, FileReadPhase::TransformApplication, ErrorSource(out.error().message + "; " + fields())));
  }
  // A transform may change columns but not rows. Whatever is tied to row positions, such as a
  // deletion vector, would no longer match the output if rows were added or dropped.
  if ((*out)->num_rows() != batch->num_rows()) {
    return std::unexpected(context.error(
        path, FileReadPhase::TransformApplication,
        ErrorSource("physical-to-logical transform changed row count from " + std::to_string(batch->num_rows()) + " to " +
                    std::to_string((*out)->num_rows()) + "; " + fields())));
  }
  return std::move(*out);
}

std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> conform_to_schema(const DeltaReadContext& context,
                                                                            const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                            const std::string& path,
                                                                            const std::shared_ptr<arrow::Schema>& schema) {
  // This compares pointers, as a quick way out when the batch already carries this very schema
  // object. An equal schema held in another object goes through the checks below and is replaced.
  if (batch->schema() == schema) return batch;
  // The loop below indexes the batch by the schema's fields, so the counts must agree first; a
  // batch with fewer columns would be read past its end.
  if (batch->num_columns() != schema->num_fields()) {
    return std::unexpected(context.error(path, FileReadPhase::ArrowConversion,
                                         ErrorSource("batch has " + std::to_string(batch->num_columns()) + " columns, the scan " +
                                                     std::to_string(schema->num_fields()))));
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    // Columns are matched by position and type. Names are not compared, so a renamed column passes
    // and takes the schema's name. The false argument leaves field metadata inside nested types
    // out of the comparison.
    if (!batch->column(i)->type()->Equals(*schema->field(i)->type(), false)) {
      return std::unexpected(context.error(path, FileReadPhase::ArrowConversion,
                                           ErrorSource("column '" + schema->field(i)->name() + "' is " + batch->column(i)->type()->ToString() +
                                                       ", the scan expects " + schema->field(i)->type()->ToString())));
    }
  }
  // The column arrays are shared and not copied; only the schema attached to them changes.
  return arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
}

std::expected<std::shared_ptr<arrow::BooleanArray>, CoreError> evaluate_physical_predicate(
    const DeltaReadContext& context, const std::shared_ptr<arrow::RecordBatch>& batch, const std::string& path,
    const ScanStateHandles& handles) {
  // A missing predicate is an error and not a mask that keeps every row, so callers must find out
  // whether the scan has one before calling.
  if (!handles.physical_predicate) {
    return std::unexpected(context.error(path, FileReadPhase::PredicateEvaluation,
                                         ErrorSource("physical predicate evaluation requires a scan predicate")));
  }
  auto mask = kernel::evaluate_predicate(*handles.physical_predicate, *batch);
  if (!mask) return std::unexpected(context.error(path, FileReadPhase::PredicateEvaluation, cause(mask.error())));
  // The mask needs one entry for each row to be of use: 999 entries for a batch of 1000 rows could
  // not be matched up. A null mask and one of the wrong length give the same error.
  if (!*mask || (*mask)->length() != batch->num_rows()) {
    return std::unexpected(context.error(path, FileReadPhase::PredicateEvaluation,
                                         ErrorSource("physical predicate evaluator did not return a BooleanArray")));
  }
  return std::move(*mask);
}

}  // namespace quorvel::delta
