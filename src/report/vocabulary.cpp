/*
 * Translates the vocabulary enums to fixed text through constant tables, one for each enum and
 * text style. Each lookup uses the enum's numeric value as the table index, so the order of a
 * table must match the declaration order in the header. The load mode table is also searched in
 * reverse to parse text back into a value. The returned views point at string literals, so callers
 * may keep them for the life of the program.
 */
#include "report/vocabulary.hpp"

#include <array>
#include <utility>

namespace quorvel::report {
namespace {

// Shared lookup behind all the conversions here. N is deduced from the table, and a value at or
// beyond it gives an empty view instead of reading past the end: a LoadMode cast from 7 against
// three entries yields no text.
template <std::size_t N>
constexpr std::string_view pick(const std::array<std::string_view, N>& table, auto v) noexcept {
  const auto i = static_cast<std::size_t>(std::to_underlying(v));
  return i < N ? table[i] : std::string_view{};
}

// Read in both directions: to_string indexes it and parse_load_mode searches it. Changing a text
// therefore also changes what the parser accepts.
constexpr std::array<std::string_view, 3> kLoadMode = {"append_existing", "create_and_load", "replace"};
constexpr std::array<std::string_view, 3> kLoadModeDebug = {"AppendExisting", "CreateAndLoad", "Replace"};
constexpr std::array<std::string_view, 2> kConnSource = {"target_override", "context_default"};
constexpr std::array<std::string_view, 2> kConnSourceDebug = {"TargetOverride", "ContextDefault"};
constexpr std::array<std::string_view, 2> kRunMode = {"execute", "dry_run"};
constexpr std::array<std::string_view, 4> kCleanup = {"not_applicable", "not_attempted", "succeeded", "failed"};
constexpr std::array<std::string_view, 4> kCleanupDebug = {"NotApplicable", "NotAttempted", "Succeeded", "Failed"};
// The three phase tables are parallel: index 1 is prepare_target_lifecycle here, "prepare target
// lifecycle" for display and PrepareTargetLifecycle for debug text. A new phase needs an entry at
// the same index in each.
constexpr std::array<std::string_view, 10> kPhase = {
    "connect",  "prepare_target_lifecycle", "initialize_writer", "poll_batch_stream", "validate_batch_schema",
    "write_batch", "finalize", "validation", "swap_target", "cleanup"};
constexpr std::array<std::string_view, 10> kPhaseDisplay = {
    "connect",     "prepare target lifecycle", "initialize writer", "poll batch stream", "validate batch schema",
    "write batch", "finalize", "validation", "swap target", "cleanup"};
constexpr std::array<std::string_view, 10> kPhaseDebug = {
    "Connect",    "PrepareTargetLifecycle", "InitializeWriter", "PollBatchStream", "ValidateBatchSchema",
    "WriteBatch", "Finalize", "Validation", "SwapTarget", "Cleanup"};
// Reasons are shared by ValidationStatus and PhaseStatus, so one entry serves both.
constexpr std::array<std::string_view, 11> kReason = {
    "validation_disabled", "dry_run", "capability_unavailable", "permission_unavailable",
    "prior_failure", "unsupported_load_mode", "missing_target_access", "missing_exact_output_rows",
    "cost_avoidance", "not_executed", "failure_before_validation"};
constexpr std::array<std::string_view, 11> kReasonDebug = {
    "ValidationDisabled", "DryRun", "CapabilityUnavailable", "PermissionUnavailable",
    "PriorFailure", "UnsupportedLoadMode", "MissingTargetAccess", "MissingExactOutputRows",
    "CostAvoidance", "NotExecuted", "FailureBeforeValidation"};
constexpr std::array<std::string_view, 2> kBackend = {"official_kernel", "native_async"};
constexpr std::array<std::string_view, 2> kSeverity = {"warning", "error"};
constexpr std::array<std::string_view, 2> kSeverityDebug = {"Warning", "Error"};
// The stated size does not prove the table is complete: with too few initializers the remaining
// entries become empty views and the code still compiles, while too many are rejected. When adding
// a code, raise the size and add the text in both this table and the debug one.
// TimezoneUnsupported, for example, is value 8 and must stay the ninth entry in each.
constexpr std::array<std::string_view, 22> kCode = {
    "unsupported_arrow_type", "lossy_conversion_requires_policy", "policy_applied", "identifier_invalid",
    "identifier_too_long", "decimal_out_of_range", "integer_out_of_range", "timestamp_out_of_range",
    "timezone_unsupported", "schema_mismatch", "backend_unavailable", "profile_dependent_conversion",
    "observed_data_required", "value_conversion_unsupported", "value_type_mismatch",
    "null_in_non_nullable_column", "non_finite_float", "value_too_long", "row_index_out_of_bounds",
    "direct_encoding_invalid_payload", "direct_encoding_unsupported_mapping", "direct_encoding_unsupported_batch"};
constexpr std::array<std::string_view, 22> kCodeDebug = {
    "UnsupportedArrowType", "LossyConversionRequiresPolicy", "PolicyApplied", "IdentifierInvalid",
    "IdentifierTooLong", "DecimalOutOfRange", "IntegerOutOfRange", "TimestampOutOfRange",
    "TimezoneUnsupported", "SchemaMismatch", "BackendUnavailable", "ProfileDependentConversion",
    "ObservedDataRequired", "ValueConversionUnsupported", "ValueTypeMismatch",
    "NullInNonNullableColumn", "NonFiniteFloat", "ValueTooLong", "RowIndexOutOfBounds",
    "DirectEncodingInvalidPayload", "DirectEncodingUnsupportedMapping", "DirectEncodingUnsupportedBatch"};
// This and the next two tables are indexed by the nested Kind enums of the status classes. Their
// debug spellings are separate lists in sql_server/write.cpp, which need the same order, so a new
// kind has to be added there as well.
constexpr std::array<std::string_view, 4> kRowCount = {"exact", "estimated", "partial", "unavailable"};
constexpr std::array<std::string_view, 6> kValidation = {"disabled", "passed",      "failed",
                                                         "skipped",  "unavailable", "required_but_failed"};
constexpr std::array<std::string_view, 5> kPhaseStatus = {"completed", "failed", "skipped", "not_started",
                                                          "unavailable"};

}  // namespace

std::string_view to_string(LoadMode v) noexcept { return pick(kLoadMode, v); }
std::string_view to_string(ConnectionSource v) noexcept { return pick(kConnSource, v); }
std::string_view to_string(RunMode v) noexcept { return pick(kRunMode, v); }
std::string_view to_string(CleanupStatus v) noexcept { return pick(kCleanup, v); }
std::string_view to_string(MssqlWritePhase v) noexcept { return pick(kPhase, v); }
std::string_view to_string(ValidationReason v) noexcept { return pick(kReason, v); }
std::string_view to_string(ReaderBackend v) noexcept { return pick(kBackend, v); }
std::string_view to_string(DiagnosticSeverity v) noexcept { return pick(kSeverity, v); }
std::string_view to_string(DiagnosticCode v) noexcept { return pick(kCode, v); }
std::string_view display_text(MssqlWritePhase v) noexcept { return pick(kPhaseDisplay, v); }
std::string_view debug_name(MssqlWritePhase v) noexcept { return pick(kPhaseDebug, v); }
std::string_view debug_name(ValidationReason v) noexcept { return pick(kReasonDebug, v); }
std::string_view debug_name(DiagnosticSeverity v) noexcept { return pick(kSeverityDebug, v); }
std::string_view debug_name(DiagnosticCode v) noexcept { return pick(kCodeDebug, v); }
std::string_view debug_name(LoadMode v) noexcept { return pick(kLoadModeDebug, v); }
std::string_view debug_name(ConnectionSource v) noexcept { return pick(kConnSourceDebug, v); }
std::string_view debug_name(CleanupStatus v) noexcept { return pick(kCleanupDebug, v); }

// Compares the whole text, case-sensitively, with the snake_case forms. A match at position i
// becomes the enum value i, so "replace" at index 2 gives LoadMode::Replace, while "Replace" gives
// nullopt. This holds as long as the enum values run from 0 without gaps.
std::optional<LoadMode> parse_load_mode(std::string_view s) noexcept {
  for (std::size_t i = 0; i < kLoadMode.size(); ++i) {
    if (kLoadMode[i] == s) return static_cast<LoadMode>(i);
  }
  return std::nullopt;
}

// The kind_string members give the kind alone; the count or reason has to be read through its own
// accessor.
std::string_view RowCountQuality::kind_string() const noexcept { return pick(kRowCount, kind_); }
std::string_view ValidationStatus::kind_string() const noexcept { return pick(kValidation, kind_); }
std::string_view PhaseStatus::kind_string() const noexcept { return pick(kPhaseStatus, kind_); }

}  // namespace quorvel::report
