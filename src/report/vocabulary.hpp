/*
 * Supplies the common words that reports use for modes, phases, reasons, codes and outcomes. The
 * plain enums are turned into text by the free functions, whose tables are indexed by the numeric
 * value, so declaration order is part of the contract with vocabulary.cpp. Three small value
 * classes go further and tie a kind to its count or reason. They can be built just through named
 * factories, which keep a kind from being paired with data it must not have.
 */
#pragma once
// Enumerations shared by reports, errors and telemetry, each with its fixed string form.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::report {

// Positions double as table indexes and as the result of parse_load_mode. Inserting a value in the
// middle shifts every later one, so the tables in vocabulary.cpp must change in the same step.
enum class LoadMode : std::uint8_t { AppendExisting, CreateAndLoad, Replace };
enum class ConnectionSource : std::uint8_t { TargetOverride, ContextDefault };
enum class RunMode : std::uint8_t { Execute, DryRun };
enum class CleanupStatus : std::uint8_t { NotApplicable, NotAttempted, Succeeded, Failed };

// The phases of one SQL Server write, in running order.
enum class MssqlWritePhase : std::uint8_t {
  // Each value indexes three tables: the snake_case, display and debug texts. A reordering that
  // misses one of them gives a phase the wrong name without any compile error.
  Connect,
  PrepareTargetLifecycle,
  InitializeWriter,
  PollBatchStream,
  ValidateBatchSchema,
  WriteBatch,
  Finalize,
  Validation,
  SwapTarget,
  Cleanup,
};

// Says why a step has no ordinary result. Both status classes draw on this list, so a value can
// turn up for a phase or batch shaping as well as for validation.
enum class ValidationReason : std::uint8_t {
  ValidationDisabled,
  DryRun,
  CapabilityUnavailable,
  PermissionUnavailable,
  PriorFailure,
  UnsupportedLoadMode,
  MissingTargetAccess,
  MissingExactOutputRows,
  CostAvoidance,
  NotExecuted,
  FailureBeforeValidation,
};

// Has a to_string form but no debug_name, unlike most enums here.
enum class ReaderBackend : std::uint8_t { OfficialKernel, NativeAsync };

enum class DiagnosticSeverity : std::uint8_t { Warning, Error };

// A value added at the end without a matching table entry still compiles, but its text comes out
// empty.
enum class DiagnosticCode : std::uint8_t {
  UnsupportedArrowType,
  LossyConversionRequiresPolicy,
  PolicyApplied,
  IdentifierInvalid,
  IdentifierTooLong,
  DecimalOutOfRange,
  IntegerOutOfRange,
  TimestampOutOfRange,
  TimezoneUnsupported,
  SchemaMismatch,
  BackendUnavailable,
  ProfileDependentConversion,
  ObservedDataRequired,
  ValueConversionUnsupported,
  ValueTypeMismatch,
  NullInNonNullableColumn,
  NonFiniteFloat,
  ValueTooLong,
  RowIndexOutOfBounds,
  DirectEncodingInvalidPayload,
  DirectEncodingUnsupportedMapping,
  DirectEncodingUnsupportedBatch,
};

// snake_case string forms ("append_existing", "prepare_target_lifecycle", "not_executed", ...).
std::string_view to_string(LoadMode v) noexcept;
std::string_view to_string(ConnectionSource v) noexcept;
std::string_view to_string(RunMode v) noexcept;
std::string_view to_string(CleanupStatus v) noexcept;
std::string_view to_string(MssqlWritePhase v) noexcept;
std::string_view to_string(ValidationReason v) noexcept;
std::string_view to_string(ReaderBackend v) noexcept;
std::string_view to_string(DiagnosticSeverity v) noexcept;
std::string_view to_string(DiagnosticCode v) noexcept;

// Display text of a write phase ("prepare target lifecycle").
std::string_view display_text(MssqlWritePhase v) noexcept;

// Value names for debug renderings ("PrepareTargetLifecycle", "UnsupportedArrowType", ...).
std::string_view debug_name(MssqlWritePhase v) noexcept;
std::string_view debug_name(ValidationReason v) noexcept;
std::string_view debug_name(DiagnosticSeverity v) noexcept;
std::string_view debug_name(DiagnosticCode v) noexcept;
std::string_view debug_name(LoadMode v) noexcept;
std::string_view debug_name(ConnectionSource v) noexcept;
std::string_view debug_name(CleanupStatus v) noexcept;

// Parses the string forms back (for option parsing).
std::optional<LoadMode> parse_load_mode(std::string_view s) noexcept;

// A row count with its quality: exact, estimated or partial with a count, or unavailable.
class RowCountQuality {
 public:
  // The order is relied on twice: by kind_string and by the name list used for debug text in the
  // write report.
  enum class Kind : std::uint8_t { Exact, Estimated, Partial, Unavailable };
  static constexpr RowCountQuality exact(std::uint64_t n) noexcept { return {Kind::Exact, n}; }
  static constexpr RowCountQuality estimated(std::uint64_t n) noexcept { return {Kind::Estimated, n}; }
  static constexpr RowCountQuality partial(std::uint64_t n) noexcept { return {Kind::Partial, n}; }
  // The stored 0 is a filler that count() hides. Keeping it fixed matters for the defaulted
  // comparison, which also looks at the number: any two unavailable values compare equal.
  static constexpr RowCountQuality unavailable() noexcept { return {Kind::Unavailable, 0}; }

  constexpr Kind kind() const noexcept { return kind_; }
  // Empty for unavailable, so callers can tell "not known" from a real zero: exact(0) returns 0,
  // unavailable() returns nullopt. The optional type is spelled out because nullopt and a bare
  // integer have no common type for the conditional.
  constexpr std::optional<std::uint64_t> count() const noexcept {
    return kind_ == Kind::Unavailable ? std::nullopt : std::optional<std::uint64_t>(count_);
  }
  std::string_view kind_string() const noexcept;  // "exact", "estimated", "partial", "unavailable"
  // Compares kind and number, so exact(5) and estimated(5) differ.
  friend constexpr bool operator==(const RowCountQuality&, const RowCountQuality&) = default;

 private:
  // Private, so the factories are the way to obtain a value. It is not explicit, because their
  // braced returns need an implicit constructor. With no default constructor, a struct holding
  // this type has to name a starting value, as the write report does with unavailable().
  constexpr RowCountQuality(Kind k, std::uint64_t n) noexcept : kind_(k), count_(n) {}
  Kind kind_;
  std::uint64_t count_;
};

// Outcome of row-count validation; all kinds but passed and failed carry a reason.
class ValidationStatus {
 public:
  // Not the same numbering as PhaseStatus::Kind, so a kind from one class must not be used to
  // index the other's names.
  enum class Kind : std::uint8_t { Disabled, Passed, Failed, Skipped, Unavailable, RequiredButFailed };
  // The factory signatures enforce the reason rule: those that need a reason take one as a
  // parameter, while passed() and failed() offer no way to give one.
  static constexpr ValidationStatus disabled(ValidationReason r) noexcept { return {Kind::Disabled, r}; }
  static constexpr ValidationStatus passed() noexcept { return {Kind::Passed, std::nullopt}; }
  static constexpr ValidationStatus failed() noexcept { return {Kind::Failed, std::nullopt}; }
  static constexpr ValidationStatus skipped(ValidationReason r) noexcept { return {Kind::Skipped, r}; }
  static constexpr ValidationStatus unavailable(ValidationReason r) noexcept { return {Kind::Unavailable, r}; }
  // Kept apart from failed(): this kind comes with a reason, whereas failed() has none.
  static constexpr ValidationStatus required_but_failed(ValidationReason r) noexcept {
    return {Kind::RequiredButFailed, r};
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // Empty for passed and failed; check it before dereferencing.
  constexpr std::optional<ValidationReason> reason() const noexcept { return reason_; }
  std::string_view kind_string() const noexcept;  // "disabled", "passed", ..., "required_but_failed"
  // The reason takes part in the comparison, so two skipped values with different reasons are not
  // equal.
  friend constexpr bool operator==(const ValidationStatus&, const ValidationStatus&) = default;

 private:
  constexpr ValidationStatus(Kind k, std::optional<ValidationReason> r) noexcept : kind_(k), reason_(r) {}
  Kind kind_;
  std::optional<ValidationReason> reason_;
};

// Status of one phase or of batch shaping; skipped, not_started and unavailable carry a reason.
class PhaseStatus {
 public:
  // There is no passed kind here: a phase completes, and whether the row counts agreed is told by
  // ValidationStatus.
  enum class Kind : std::uint8_t { Completed, Failed, Skipped, NotStarted, Unavailable };
  static constexpr PhaseStatus completed() noexcept { return {Kind::Completed, std::nullopt}; }
  static constexpr PhaseStatus failed() noexcept { return {Kind::Failed, std::nullopt}; }
  static constexpr PhaseStatus skipped(ValidationReason r) noexcept { return {Kind::Skipped, r}; }
  // Used with NotExecuted as the initial status of batch shaping, so a report whose shaping never
  // ran says so without further work.
  static constexpr PhaseStatus not_started(ValidationReason r) noexcept { return {Kind::NotStarted, r}; }
  static constexpr PhaseStatus unavailable(ValidationReason r) noexcept { return {Kind::Unavailable, r}; }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::optional<ValidationReason> reason() const noexcept { return reason_; }
  std::string_view kind_string() const noexcept;  // "completed", "failed", "skipped", "not_started", "unavailable"
  friend constexpr bool operator==(const PhaseStatus&, const PhaseStatus&) = default;

 private:
  // Takes any pairing of kind and reason without checking it. The rule that just completed and
  // failed lack a reason rests on the factories above, so new ones must keep to it.
  constexpr PhaseStatus(Kind k, std::optional<ValidationReason> r) noexcept : kind_(k), reason_(r) {}
  Kind kind_;
  std::optional<ValidationReason> reason_;
};

}  // namespace quorvel::report
