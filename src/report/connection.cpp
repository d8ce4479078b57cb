/*
 * Chooses the connection for an output and renders the result without its connection string. The
 * resolver copies the chosen connection, string included, into a ResolvedMssqlTarget. From there,
 * without_connection_string makes a copy that lacks the string, while the debug forms print a
 * fixed placeholder instead.
 */
#include "report/connection.hpp"

#include <format>

#include "support/redaction.hpp"

namespace quorvel::report {
namespace {
// Redaction runs before escaping, so it sees the label as given and not its escaped form.
std::string label_debug(const std::optional<std::string>& label) {
  if (!label) return "None";
  std::string out = "Some(\"";
  for (const char c : support::escape_text(support::redact_secrets(*label))) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}
}  // namespace

std::string debug_string(const MssqlConnectionConfig& config) {
  return std::format("MssqlConnectionConfig {{ connection_string: \"{}\", display_label: {} }}", support::kRedacted,
                     label_debug(config.display_label));
}

// The nested connection goes through its own debug_string, which is what keeps the connection
// string out of this text.
std::string debug_string(const ResolvedMssqlTarget& t) {
  return std::format(
      "ResolvedMssqlTarget {{ output_name: \"{}\", target_table: MssqlTargetTable {{ schema: {}, table: \"{}\" }}, "
      "connection: {}, connection_source: {}, load_mode: {} }}",
      support::escape_text(t.output_name),
      t.target_table.schema ? "Some(\"" + support::escape_text(*t.target_table.schema) + "\")" : std::string("None"),
      support::escape_text(t.target_table.table), debug_string(t.connection), debug_name(t.connection_source),
      debug_name(t.load_mode));
}

OutputTarget& OutputTarget::with_connection_override(MssqlConnectionConfig c) & {
  connection = std::move(c);
  return *this;
}
// Returns a reference to the same object, not a new one, so a chained temporary must be consumed
// within its full expression.
OutputTarget&& OutputTarget::with_connection_override(MssqlConnectionConfig c) && {
  connection = std::move(c);
  return std::move(*this);
}

// The values follow the field order of RedactedMssqlTarget; of the connection, just the label is
// copied.
RedactedMssqlTarget ResolvedMssqlTarget::without_connection_string() const {
  return {output_name, target_table, connection.display_label, connection_source, load_mode};
}

std::expected<ResolvedMssqlTarget, CoreError> resolve_output_connection(
    const OutputTarget& target, std::optional<std::string_view> output_name,
    const std::optional<MssqlConnectionConfig>& default_connection) {
  // Built up front because both outcomes need it: the error takes it when no connection exists,
  // the result otherwise.
  std::string name(output_name.value_or(kUnnamedOutput));
  ResolvedMssqlTarget out;
  if (target.connection) {
    out.connection = *target.connection;
    out.connection_source = ConnectionSource::TargetOverride;
  } else if (default_connection) {
    out.connection = *default_connection;
    out.connection_source = ConnectionSource::ContextDefault;
  } else {
    return std::unexpected(CoreError(CoreError::MissingMssqlConnection{std::move(name)}));
  }
  out.output_name = std::move(name);
  out.target_table = MssqlTargetTable{target.schema, target.table};
  out.load_mode = target.load_mode;
  return out;
}

}  // namespace quorvel::report
