/*
 * Turns a source request into a loaded snapshot and reports the progress as telemetry events. The
 * steps depend on their order: the name is validated, the environment is merged for S3 locations,
 * the started event goes out, and then the location is normalised, the object store built and the
 * snapshot loaded. From the started event on, a failure returned by a step goes through one helper
 * that emits the failed event with the same auth mode. Snapshot error text is cleaned before it
 * becomes a reason, because it may carry URLs or control characters.
 */
#include "table_formats/delta/source.hpp"

#include <algorithm>

#include "observability/telemetry/events.hpp"
#include "report/source_names.hpp"
#include "support/redaction.hpp"
#include "support/unicode_space.hpp"

namespace quorvel::delta {
namespace {

namespace tel = observability;

// No mode means the location is not S3, and the events then carry none.
std::optional<std::string_view> mode_name(std::optional<S3AuthMode> mode) {
  if (!mode) return std::nullopt;
  return to_string(*mode);
}

// Length of a Unicode white-space character at the start of `text`, or 0.
std::size_t whitespace_length(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; both loops in clean_cause test
  // the index first.
  const auto b = static_cast<unsigned char>(text[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  // Gives 0 past the end, so a sequence cut short, such as a lone 0xe2, matches no pattern and
  // counts as ordinary text.
  auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xe2 && at(1) == 0x80) {
    const auto c = at(2);
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Collapses runs of white space to one space and drops them at both ends: " a \n b " becomes "a
// b". Splitting comes first so that a URL is redacted as a word of its own and the words around it
// stay readable.
std::string clean_cause(std::string_view cause) {
  std::string out;
  std::size_t i = 0;
  while (i < cause.size()) {
    if (const auto ws = whitespace_length(cause.substr(i))) {
      i += ws;
      continue;
    }
    // Stepping by single bytes does not split valid UTF-8: continuation bytes lie in 0x80 to 0xbf,
    // and no white-space pattern starts with one of those.
    std::size_t j = i;
    while (j < cause.size() && whitespace_length(cause.substr(j)) == 0) ++j;
    const auto word = cause.substr(i, j - i);
    if (!out.empty()) out += ' ';
    out += word.find("://") != std::string_view::npos ? support::redact_uri(word) : support::escape_text(word);
    i = j;
  }
  return out;
}

}  // namespace

std::string snapshot_failure_reason(std::string_view cause, bool hint) {
  std::string reason = "snapshot could not be loaded: " + clean_cause(cause);
  if (hint) {
    reason += ' ';
    reason += kS3CredentialHint;
  }
  return reason;
}

// Blank input is tested before parsing so that it gets its own message. The parser's failure is
// reported without echoing the location.
std::expected<std::string, CoreError> normalize_table_location(std::string_view location) {
  if (support::is_blank(location)) {
    return std::unexpected(CoreError(CoreError::InvalidSourceUri{"table location must not be empty"}));
  }
  auto url = kernel::parse_table_location(location);
  if (!url) {
    return std::unexpected(CoreError(CoreError::InvalidSourceUri{"table location could not be parsed or normalized"}));
  }
  return url->text();
}

std::expected<LoadedDeltaSource, CoreError> load_delta_source(DeltaSourceRequest request) {
  return load_delta_source(std::move(request), environment_snapshot());
}

std::expected<LoadedDeltaSource, CoreError> load_delta_source(
    DeltaSourceRequest request, const std::vector<std::pair<std::string, std::string>>& environment) {
  const std::string names[] = {request.source_name};
  if (auto valid = report::validate_source_names(names); !valid) return std::unexpected(std::move(valid.error()));

  // The mode serves only as an S3 test here; for other locations the options stay as requested and
  // no AWS_ variable enters them.
  if (derive_s3_auth_mode(request.source_uri, request.storage_options)) {
    request.storage_options = merge_s3_environment(request.storage_options, environment);
  }
  // Derived after the merge, so an access key id and secret found in the environment are reported
  // as explicit_static. It uses the requested URI because normalising, which can fail, comes after
  // the started event.
  const auto event_mode = derive_s3_auth_mode(request.source_uri, request.storage_options);
  tel::emit_source_loading_started(request.source_name, mode_name(event_mode));

  // Captures `request` by reference, so the source name must not be moved out while a failure is
  // still possible; the moves wait for the final return.
  auto fail = [&](CoreError error) -> std::expected<LoadedDeltaSource, CoreError> {
    tel::emit_source_loading_failed(request.source_name, error, mode_name(event_mode));
    return std::unexpected(std::move(error));
  };

  auto table_uri = normalize_table_location(request.source_uri);
  if (!table_uri) return fail(std::move(table_uri.error()));
  // Derived again from the normalised URI, the one the store is built from, to decide on the
  // credential hint.
  const auto hint_mode = derive_s3_auth_mode(*table_uri, request.storage_options);

  auto url = kernel::parse_table_location(*table_uri);
  if (!url) return fail(CoreError::InvalidSourceUri{"normalized table URI could not be parsed"});

  auto store = kernel::make_object_store(*url, request.storage_options, request.cancellation);
  if (!store) {
    return fail(CoreError::DeltaSourceEngine{"object store engine could not be constructed",
                                             report::to_error_source(std::move(store.error().message))});
  }

  auto engine = std::make_shared<const kernel::Engine>(kernel::Engine{*url, std::move(*store)});
  // The preflight reports and checks the protocol itself.
  auto snapshot = kernel::Snapshot::load(std::move(engine), request.version, kernel::LoadOptions{false});
  if (!snapshot) {
    // The hint is added only when neither the options nor the merged environment held a recognised
    // credential key; with any such key present it would be misleading.
    return fail(CoreError::DeltaSnapshotLoad{
        snapshot_failure_reason(snapshot.error().message, hint_mode == S3AuthMode::ImplicitProviderChain)});
  }

  // Emitted before the return statement, which moves the name and the snapshot away.
  tel::emit_source_loading_completed(request.source_name, (*snapshot)->version(), mode_name(event_mode));
  return LoadedDeltaSource{std::move(request.source_name), std::move(request.source_uri), std::move(*table_uri),
                           std::move(*snapshot), std::move(request.storage_options)};
}

// Wraps a schema failure with the source name and table URI, so that the caller can tell which
// source it came from.
std::expected<std::shared_ptr<arrow::Schema>, CoreError> delta_source_arrow_schema(const LoadedDeltaSource& source) {
  auto schema = source.snapshot->arrow_schema();
  if (!schema) {
    return std::unexpected(
        CoreError(CoreError::DeltaSourceSchema{source.source_name, source.table_uri, schema.error().message}));
  }
  return std::move(*schema);
}

}  // namespace quorvel::delta
