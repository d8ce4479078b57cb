#pragma once
// Which connection an output uses, and the form of its target that carries no connection string.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "report/core_error.hpp"
#include "report/sql_server/write.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::report {

// One SQL Server connection as held internally. The string may hold a password: it never enters a
// report, a message or a debug form.
struct MssqlConnectionConfig {
  std::string connection_string;
  std::optional<std::string> display_label;
  friend bool operator==(const MssqlConnectionConfig&, const MssqlConnectionConfig&) = default;
};
// `MssqlConnectionConfig { connection_string: "<redacted>", display_label: ... }`.
std::string debug_string(const MssqlConnectionConfig& config);

struct OutputTarget {
  std::string table;
  std::optional<std::string> schema;
  std::optional<MssqlConnectionConfig> connection;
  LoadMode load_mode = LoadMode::AppendExisting;

  // Sets the target's own connection, dropping any earlier one.
  OutputTarget& with_connection_override(MssqlConnectionConfig connection) &;
  OutputTarget&& with_connection_override(MssqlConnectionConfig connection) &&;
};

// The target without its connection string: what the writer and its reports see.
struct RedactedMssqlTarget {
  std::string output_name;
  MssqlTargetTable target_table;
  std::optional<std::string> display_label;
  ConnectionSource connection_source = ConnectionSource::ContextDefault;
  LoadMode load_mode = LoadMode::AppendExisting;
  friend bool operator==(const RedactedMssqlTarget&, const RedactedMssqlTarget&) = default;
};

struct ResolvedMssqlTarget {
  std::string output_name;  // "<unnamed>" when the request has none
  MssqlTargetTable target_table;
  MssqlConnectionConfig connection;
  ConnectionSource connection_source = ConnectionSource::ContextDefault;
  LoadMode load_mode = LoadMode::AppendExisting;

  RedactedMssqlTarget without_connection_string() const;
};
// Debug form with the connection string redacted.
std::string debug_string(const ResolvedMssqlTarget& target);

inline constexpr std::string_view kUnnamedOutput = "<unnamed>";

// The target's own connection (TargetOverride), else the session default (ContextDefault), else
// CoreError::MissingMssqlConnection.
std::expected<ResolvedMssqlTarget, CoreError> resolve_output_connection(
    const OutputTarget& target, std::optional<std::string_view> output_name,
    const std::optional<MssqlConnectionConfig>& default_connection);

// Names used by the writer and workflow code for the same records.
using ResolvedOutputTarget = ResolvedMssqlTarget;
using MssqlOutputIdentity = RedactedMssqlTarget;
inline std::expected<ResolvedMssqlTarget, CoreError> resolve_output_target(
    const OutputTarget& target, std::optional<std::string_view> output_name,
    const std::optional<MssqlConnectionConfig>& default_connection) {
  return resolve_output_connection(target, output_name, default_connection);
}
inline MssqlOutputIdentity output_identity_of(const ResolvedOutputTarget& target) {
  return target.without_connection_string();
}

}  // namespace quorvel::report
