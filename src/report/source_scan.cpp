/*
 * Builds the report record of one source and encodes it as JSON. A registered source's entry
 * starts as a fresh record and then receives its registration timings; usage, read statistics and
 * file count keep their defaults until a caller fills them in. The encoder reads the record as it
 * finds it and nests the protocol, timings, statistics and scheduling as objects or arrays of
 * their own. Nothing is cached, so a change made after encoding needs a new call.
 */
#include "report/source_scan.hpp"

#include "report/json.hpp"
#include "support/redaction.hpp"

namespace quorvel::report {

std::string_view to_string(SourceUsageStatus v) noexcept {
  // There is no default case, so compilers that check enum switches can point out a new
  // enumerator. The return after the switch covers a value outside the enumeration.
  switch (v) {
    case SourceUsageStatus::Used: return "used";
    case SourceUsageStatus::NotUsed: return "not_used";
    case SourceUsageStatus::Unknown: return "unknown";
  }
  return "unknown";
}

// The fallback matches Unavailable, the kind that claims least and for which count() gives no
// number.
std::string_view SourceFileCount::kind_string() const noexcept {
  switch (kind_) {
    case Kind::Exact: return "exact";
    case Kind::Estimated: return "estimated";
    case Kind::Unavailable: return "unavailable";
    case Kind::Skipped: return "skipped";
    case Kind::NotExecuted: return "not_executed";
  }
  return "unavailable";
}

nlohmann::json protocol_report_to_json(const DeltaProtocolReport& p) {
  Json out = Json::object();
  out["min_reader_version"] = p.min_reader_version;
  out["min_writer_version"] = p.min_writer_version;
  out["reader_features"] = p.reader_features;
  out["snapshot_version"] = p.snapshot_version;
  out["source_name"] = p.source_name;
  out["table_uri"] = p.table_uri;
  out["writer_features"] = p.writer_features;
  return out;
}

SourceScanReport new_source_scan_report(std::string_view source_name, std::string_view table_uri,
                                        std::uint64_t snapshot_version, DeltaProtocolReport protocol,
                                        SourceScanScheduling scheduling) {
  // Fields not assigned below keep the initializers of the struct, so changing a default there
  // changes what every fresh entry reports.
  SourceScanReport r;
  r.source_name = std::string(source_name);
  // Redaction happens as the URI enters the record, because source_report_to_json later writes
  // source_uri exactly as stored. Code that sets the field directly has to redact it too.
  r.source_uri = support::redact_uri(table_uri);
  r.snapshot_version = snapshot_version;
  r.protocol = std::move(protocol);
  r.scheduling = scheduling;
  return r;
}

SourceScanReport source_protocol_entry(std::string_view source_name, std::string_view registry_table_uri,
                                       std::uint64_t snapshot_version, const DeltaProtocolReport& protocol,
                                       const std::vector<PhaseTimingReport>& registration_timings,
                                       SourceScanScheduling scheduling) {
  // The protocol is copied into the by-value parameter, so the caller's own report stays intact
  // and can be used for further entries.
  auto r = new_source_scan_report(source_name, registry_table_uri, snapshot_version, protocol, scheduling);
  // Replaces the empty list of the fresh record with a copy, so later upserts on this entry do not
  // reach the caller's timings.
  r.phase_timings = registration_timings;
  return r;
}

// Plain counters are written even when they are 0, while the optional figures become null when
// they were not known. A reader can therefore tell an estimate of 0 rows from no estimate.
nlohmann::json source_scan_stats_to_json(const ProviderReadStats& s) {
  Json out = Json::object();
  out["batches_produced"] = s.batches_produced;
  out["datafusion_output_batch_size"] = optional_to_json(s.datafusion_output_batch_size);
  out["deletion_vector_failures"] = s.deletion_vector_failures;
  out["deletion_vector_payloads_loaded"] = s.deletion_vector_payloads_loaded;
  out["deletion_vector_rejections"] = s.deletion_vector_rejections;
  out["deletion_vector_rows_deleted"] = s.deletion_vector_rows_deleted;
  out["deletion_vectors_applied"] = s.deletion_vectors_applied;
  out["dynamic_filter_snapshots"] = s.dynamic_filter_snapshots;
  out["dynamic_filters_accepted"] = s.dynamic_filters_accepted;
  out["dynamic_filters_received"] = s.dynamic_filters_received;
  out["dynamic_filters_unsupported"] = s.dynamic_filters_unsupported;
  out["dynamic_partition_files_kept"] = s.dynamic_partition_files_kept;
  out["dynamic_partition_files_not_pruned_missing_metadata"] = s.dynamic_partition_files_not_pruned_missing_metadata;
  out["dynamic_partition_files_not_pruned_unsupported_expression"] =
      s.dynamic_partition_files_not_pruned_unsupported_expression;
  out["dynamic_partition_files_pruned"] = s.dynamic_partition_files_pruned;
  out["estimated_bytes"] = optional_to_json(s.estimated_bytes);
  out["estimated_rows"] = optional_to_json(s.estimated_rows);
  out["files_completed"] = s.files_completed;
  out["files_planned"] = s.files_planned;
  out["files_started"] = s.files_started;
  out["reader_backend"] = to_string(s.reader_backend);
  out["rows_produced"] = s.rows_produced;
  // Has three outcomes here: true, false, or null when the scan did not establish it.
  out["scan_metadata_exhausted"] = optional_to_json(s.scan_metadata_exhausted);
  out["scan_partitions_completed"] = s.scan_partitions_completed;
  out["scan_partitions_planned"] = s.scan_partitions_planned;
  out["scan_partitions_started"] = s.scan_partitions_started;
  out["snapshot_version"] = s.snapshot_version;
  out["source_name"] = s.source_name;
  return out;
}

nlohmann::json source_report_to_json(const SourceScanReport& r) {
  Json out = Json::object();
  Json file_count = Json::object();
  file_count["kind"] = r.file_count.kind_string();
  file_count["reason"] = optional_reason_to_json(r.file_count_reason);
  // The number comes from count(), not from the stored field: exact(0) gives 0, while skipped()
  // also stores 0 but gives null.
  file_count["value"] = optional_to_json(r.file_count.count());
  out["file_count"] = std::move(file_count);
  out["phase_timings"] = phase_timings_to_json(r.phase_timings);
  out["protocol"] = protocol_report_to_json(r.protocol);
  out["provider_read_stats"] = r.provider_read_stats ? source_scan_stats_to_json(*r.provider_read_stats) : Json(nullptr);
  // Derived from the same optional as the line above, so the flag and the object cannot disagree.
  out["provider_read_stats_available"] = r.provider_read_stats.has_value();
  // Copied from a field of its own that starts as NotExecuted. Code that fills in the statistics
  // must also update the reason, or both will appear in the output.
  out["provider_stats_reason"] = optional_reason_to_json(r.provider_stats_reason);
  // This is the record's own flag, a plain bool that starts as false. It is not taken from the
  // statistics, whose key of the same name can also be null.
  out["scan_metadata_exhausted"] = r.scan_metadata_exhausted;
  Json sched = Json::object();
  sched["max_concurrent_file_reads_per_partition"] = r.scheduling.max_concurrent_file_reads_per_partition;
  // Null means that no limit for the whole scan was configured, whereas the limit per partition is
  // a plain number.
  sched["max_concurrent_file_reads_per_scan"] = optional_to_json(r.scheduling.max_concurrent_file_reads_per_scan);
  sched["native_async_prefetch_file_count_per_partition"] = r.scheduling.native_async_prefetch_file_count_per_partition;
  sched["output_buffer_capacity_per_partition"] = r.scheduling.output_buffer_capacity_per_partition;
  sched["query_target_partitions"] = optional_to_json(r.scheduling.query_target_partitions);
  sched["reader_backend"] = to_string(r.scheduling.reader_backend);
  out["scheduling"] = std::move(sched);
  out["snapshot_version"] = r.snapshot_version;
  out["source_name"] = r.source_name;
  out["source_uri"] = r.source_uri;
  out["usage_status"] = to_string(r.usage_status);
  // An explicit array makes a source with no recorded outputs give [] instead of null; names keep
  // their stored order.
  Json used = Json::array();
  for (const auto& n : r.used_by_output_names) used.push_back(n);
  out["used_by_output_names"] = std::move(used);
  return out;
}

}  // namespace quorvel::report
