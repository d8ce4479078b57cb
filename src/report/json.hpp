#pragma once
// Small JSON encoders shared by every report. Conventions: keys come out in bytewise order (the map
// sorts them), every key is present with null for an absent value, counts are unsigned integers,
// enumerations are their snake_case strings, texts are copied as the records hold them.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/diagnostic.hpp"
#include "report/phase_timing.hpp"
#include "report/sql_server/write.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::report {

using Json = nlohmann::json;

// Null for an absent value.
template <class T>
Json optional_to_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_reason_to_json(std::optional<ValidationReason> reason);

Json row_count_to_json(const RowCountQuality& count);
Json row_count_with_reason_to_json(const RowCountQuality& count, std::optional<ValidationReason> reason);
Json status_to_json(std::string_view kind, std::optional<ValidationReason> reason);
Json status_to_json(const ValidationStatus& status);
Json status_to_json(const PhaseStatus& status);
Json target_table_to_json(const MssqlTargetTable& target);
Json batch_shaping_to_json(const MssqlBatchShapingReport& shaping);
Json phase_timing_to_json(const PhaseTimingReport& timing);
Json phase_timings_to_json(const std::vector<PhaseTimingReport>& timings);
Json output_field_to_json(const MssqlOutputFieldReport& field);
Json write_stats_to_json(const MssqlWriteStats& stats);
Json diagnostic_to_json(const MssqlWriteDiagnostic& diagnostic);

}  // namespace quorvel::report
