#pragma once
// The writer's error value, the phases of one output's write, and the ways bulk rows are produced.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "arrow_mssql/diagnostic.hpp"
#include "tds_client/tds/error.hpp"

namespace quorvel::arrow_mssql {

enum class WritePhase : std::uint8_t {
  SchemaPlanning,
  WriterInitialization,
  TargetMetadataValidation,
  BatchWrite,
  BatchSchemaValidation,
  ValueConversion,
  DirectEncoding,
  PacketWrite,
  Finish,
  Finalize,
};
std::string_view display_name(WritePhase phase) noexcept;  // "target_metadata_validation"
std::string_view debug_name(WritePhase phase) noexcept;    // "TargetMetadataValidation"

enum class WriteBackend : std::uint8_t { Auto, BaselineTokenRow, DirectFramedBulk, DirectRawBulk };
std::string_view backend_name(WriteBackend backend) noexcept;

class MssqlWriteError;

// Heap cell with value semantics (deep copy), so errors stay copyable.
class BoxedWriteError {
 public:
  explicit BoxedWriteError(MssqlWriteError error);
  BoxedWriteError(const BoxedWriteError& other);
  BoxedWriteError& operator=(const BoxedWriteError& other);
  BoxedWriteError(BoxedWriteError&&) noexcept = default;
  BoxedWriteError& operator=(BoxedWriteError&&) noexcept = default;
  ~BoxedWriteError();
  const MssqlWriteError& operator*() const noexcept { return *ptr_; }
  const MssqlWriteError* operator->() const noexcept { return ptr_.get(); }

 private:
  std::unique_ptr<MssqlWriteError> ptr_;
};

class MssqlWriteError {
 public:
  struct WritePhaseContext { WritePhase phase; BoxedWriteError source; };
  struct InvalidCompatibilityLevel { std::uint16_t level; };
  struct InvalidIdentifier { std::string reason; };
  struct Planning { DiagnosticSet diagnostics; };
  struct ValueConversion { DiagnosticSet diagnostics; };
  struct DirectEncoding { DiagnosticSet diagnostics; };
  struct BackendUnavailable { WriteBackend backend; std::string reason; };
  // `reason`: the key and the rule the text broke, never a value; shown only in the cause chain.
  struct InvalidConnectionString { std::string reason; };
  // `source`: the I/O error's code; `message`: the operating system's own text of it (the code's
  // text when empty), e.g. "Connection refused".
  struct ConnectionTcpConnect { std::error_code source; std::string message; };
  struct ConnectionClientSetup { tds::TdsError source; };
  struct TableExistsQuery { tds::TdsError source; };
  struct TableExistsUnexpectedResult { std::string reason; };
  struct TargetRowCountQuery { tds::TdsError source; };
  struct TargetRowCountUnexpectedResult { std::string reason; };
  struct SqlExecution { tds::TdsError source; };
  struct Varnix { tds::TdsError source; };

  using Variant = std::variant<WritePhaseContext, InvalidCompatibilityLevel, InvalidIdentifier, Planning,
                               ValueConversion, DirectEncoding, BackendUnavailable, InvalidConnectionString,
                               ConnectionTcpConnect, ConnectionClientSetup, TableExistsQuery,
                               TableExistsUnexpectedResult, TargetRowCountQuery, TargetRowCountUnexpectedResult,
                               SqlExecution, Varnix>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  MssqlWriteError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant alternative

  const Variant& value() const noexcept { return value_; }
  template <class V>
  const V* get() const noexcept { return std::get_if<V>(&value_); }
  std::size_t index() const noexcept { return value_.index(); }

  // A `ValueConversion` error carrying one finding.
  static MssqlWriteError value_conversion(Diagnostic diagnostic);

  // Always wraps, also an error that already has a phase.
  MssqlWriteError with_write_phase(WritePhase phase) &&;
  WritePhase batch_failure_phase() const noexcept;
  std::string_view kind_text() const noexcept;
  // Codes of the innermost error's findings joined by ","; "BackendUnavailable" for that variant.
  std::string diagnostic_codes() const;
  // The innermost error through phase contexts.
  const MssqlWriteError& innermost() const noexcept;
  // The findings of Planning, ValueConversion or DirectEncoding (innermost), else null.
  const DiagnosticSet* diagnostics() const noexcept;
  // The same error whose findings about one row also say where that row lies in the output
  // (report::locate_in_output); phase contexts are kept.
  MssqlWriteError located_in_output(std::uint64_t batch, std::uint64_t first_output_row) &&;

  std::string display() const;
  std::string debug_string() const;
  // This error and its causes, one raw line each, outermost first: phase contexts, the error
  // itself, each finding of its diagnostics, the TDS error (a server error with its number, state,
  // class, line and message).
  std::vector<std::string> chain_lines() const;
  // The next error of the chain: an inner MssqlWriteError, a TdsError or an I/O error code.
  using Source = std::variant<std::monostate, const MssqlWriteError*, const tds::TdsError*, const std::error_code*>;
  Source source() const noexcept;

 private:
  Variant value_;
};

MssqlWriteError backend_not_implemented(WriteBackend backend);

}  // namespace quorvel::arrow_mssql
