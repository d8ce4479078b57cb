#include "python_binding/options.hpp"

#include <format>

#include "python_binding/call.hpp"
#include "python_binding/exception.hpp"
#include "support/unicode_space.hpp"

namespace quorvel::python_binding {
namespace {

void raise_invalid_value(std::string_view message) { raise_error("config", "invalid_option_value", message); }

void raise_vocabulary(std::string_view name, std::string_view value) {
  raise_invalid_value(std::format("invalid `{}` value `{}`", name, value));
}

template <class T>
struct Word {
  std::string_view text;
  T value;
};

template <class T, std::size_t N>
bool pick(std::string_view name, PyObject* value, const Word<T> (&words)[N], T& out) {
  std::string text;
  if (!option_string(name, value, text)) return false;
  for (const auto& word : words) {
    if (word.text == text) {
      out = word.value;
      return true;
    }
  }
  raise_vocabulary(name, text);
  return false;
}

bool parse_scan_options(PyObject* dict, query_engine::DeltaProviderScanExecutionOptions& options) {
  OptionItems items;
  if (!option_items(dict, items)) return false;
  for (const auto& [name, value] : items) {
    std::uint64_t count = 0;
    if (!option_non_negative_int(name, value, count)) return false;
    if (name == "max_concurrent_file_reads_per_scan") {
      options.max_concurrent_file_reads_per_scan = count;
    } else if (name == "max_concurrent_file_reads_per_partition") {
      options.max_concurrent_file_reads_per_partition = count;
    } else if (name == "output_buffer_capacity_per_partition") {
      options.output_buffer_capacity_per_partition = count;
    } else if (name == "native_async_prefetch_file_count_per_partition") {
      options.native_async_prefetch_file_count_per_partition = count;
    } else {
      raise_unknown_option("provider scan", name);
      return false;
    }
  }
  if (auto valid = query_engine::validate_provider_scan_options(options); !valid) {
    raise_core_error(valid.error());
    return false;
  }
  return true;
}

bool parse_validation_options(PyObject* dict, orchestrator::ValidationOptions& options) {
  using orchestrator::DryRunScanSummaryMode;
  using orchestrator::TargetValidationMode;
  static constexpr Word<DryRunScanSummaryMode> summary_modes[] = {
      {"metadata_only", DryRunScanSummaryMode::MetadataOnly},
      {"exhaust_scan_metadata", DryRunScanSummaryMode::ExhaustScanMetadata}};
  static constexpr Word<TargetValidationMode> validation_modes[] = {
      {"disabled", TargetValidationMode::Disabled},
      {"validate_if_possible", TargetValidationMode::ValidateIfPossible},
      {"require", TargetValidationMode::Require}};
  OptionItems items;
  if (!option_items(dict, items)) return false;
  for (const auto& [name, value] : items) {
    if (name == "require_successful_planning") {
      if (!is_bool_like(value)) {
        raise_invalid_value("`require_successful_planning` must be a bool");
        return false;
      }
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) return false;
      options.require_successful_planning = truth == 1;
    } else if (name == "dry_run_scan_summary_mode") {
      if (!pick(name, value, summary_modes, options.dry_run_scan_summary_mode)) return false;
    } else if (name == "target_validation_mode") {
      if (!pick(name, value, validation_modes, options.target_validation_mode)) return false;
    } else {
      raise_unknown_option("validation", name);
      return false;
    }
  }
  return true;
}

bool parse_bounded_length(std::string_view name, PyObject* dict, std::string_view variant, std::size_t& length) {
  if (PyDict_Size(dict) != 1) {
    raise_invalid_value(std::format("`{}` must contain exactly one policy entry", name));
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  PyDict_Next(dict, &position, &key, &value);
  std::string key_text;
  if (!PyUnicode_Check(key) || !utf8_of(key, key_text) || key_text != variant) {
    PyErr_Clear();
    raise_invalid_value(std::format("invalid `{}` variant", name));
    return false;
  }
  std::uint64_t count = 0;
  if (!option_non_negative_int(name, value, count)) return false;
  if (count == 0) {
    raise_invalid_value(std::format("`{}` bounded length must be at least 1", name));
    return false;
  }
  length = static_cast<std::size_t>(count);
  return true;
}

bool parse_schema_options(PyObject* dict, arrow_mssql::SchemaPolicyOptions& options) {
  using namespace arrow_mssql;
  static constexpr Word<TimezonePolicy> timezone[] = {{"reject", TimezonePolicy::Reject},
                                                      {"datetimeoffset", TimezonePolicy::DateTimeOffset},
                                                      {"normalize_utc_datetime2", TimezonePolicy::NormalizeUtcDateTime2}};
  static constexpr Word<NanosecondPolicy> nanosecond[] = {{"reject_non_100ns", NanosecondPolicy::RejectNon100ns},
                                                          {"round_to_100ns", NanosecondPolicy::RoundTo100ns},
                                                          {"truncate_to_100ns", NanosecondPolicy::TruncateTo100ns}};
  static constexpr Word<UInt64Policy> uint64[] = {{"reject", UInt64Policy::Reject},
                                                  {"decimal20_0", UInt64Policy::Decimal20_0},
                                                  {"checked_bigint", UInt64Policy::CheckedBigInt}};
  static constexpr Word<DecimalPolicy> decimal[] = {{"reject_negative_scale", DecimalPolicy::RejectNegativeScale},
                                                    {"normalize_negative_scale", DecimalPolicy::NormalizeNegativeScale}};
  static constexpr Word<Decimal256Policy> decimal256[] = {{"checked_downcast", Decimal256Policy::CheckedDowncast},
                                                          {"reject", Decimal256Policy::Reject}};
  static constexpr Word<FloatPolicy> floats[] = {{"reject_non_finite", FloatPolicy::RejectNonFinite}};
  static constexpr Word<Date64Policy> date64[] = {{"reject_non_midnight", Date64Policy::RejectNonMidnight},
                                                  {"timestamp_datetime2", Date64Policy::TimestampDateTime2}};
  static constexpr Word<StringPolicy> strings[] = {{"nvarchar_max", StringPolicy::nvarchar_max()},
                                                   {"observed_nvarchar", StringPolicy::observed()}};
  static constexpr Word<BinaryPolicy> binaries[] = {{"varbinary_max", BinaryPolicy::varbinary_max()},
                                                    {"observed_varbinary", BinaryPolicy::observed()}};
  OptionItems items;
  if (!option_items(dict, items)) return false;
  for (const auto& [name, value] : items) {
    bool ok = true;
    if (name == "string_policy") {
      std::size_t length = 0;
      if (PyDict_Check(value)) {
        ok = parse_bounded_length(name, value, "nvarchar", length);
        if (ok) options.string_policy = StringPolicy::nvarchar(length);
      } else {
        ok = pick(name, value, strings, options.string_policy);
      }
    } else if (name == "binary_policy") {
      std::size_t length = 0;
      if (PyDict_Check(value)) {
        ok = parse_bounded_length(name, value, "varbinary", length);
        if (ok) options.binary_policy = BinaryPolicy::varbinary(length);
      } else {
        ok = pick(name, value, binaries, options.binary_policy);
      }
    } else if (name == "timezone_policy") {
      ok = pick(name, value, timezone, options.timezone_policy);
    } else if (name == "nanosecond_policy") {
      ok = pick(name, value, nanosecond, options.nanosecond_policy);
    } else if (name == "uint64_policy") {
      ok = pick(name, value, uint64, options.uint64_policy);
    } else if (name == "decimal_policy") {
      ok = pick(name, value, decimal, options.decimal_policy);
    } else if (name == "decimal256_policy") {
      ok = pick(name, value, decimal256, options.decimal256_policy);
    } else if (name == "float_policy") {
      ok = pick(name, value, floats, options.float_policy);
    } else if (name == "date64_policy") {
      ok = pick(name, value, date64, options.date64_policy);
    } else {
      raise_unknown_option("schema", name);
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

bool optional_count(PyObject* value, std::string_view name, std::optional<std::uint64_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::uint64_t count = 0;
  if (!option_non_negative_int(name, value, count)) {
    add_argument_note(name);
    return false;
  }
  out = count;
  return true;
}

bool optional_dict(PyObject* value, std::string_view name) {
  return value == nullptr || value == Py_None || convert_dict(value, name);
}

bool given(PyObject* value) { return value != nullptr && value != Py_None; }

}  // namespace

bool option_items(PyObject* dict, OptionItems& out) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    std::string name;
    if (!PyUnicode_Check(key) || !utf8_of(key, name)) {
      PyErr_Clear();
      raise_error("config", "invalid_option_name", "option names must be strings");
      return false;
    }
    out.emplace_back(std::move(name), value);
  }
  return true;
}

bool as_u64(PyObject* value, std::uint64_t& out) {
  if (PyBool_Check(value) || !PyIndex_Check(value)) return false;
  Ref number = Ref::steal(PyNumber_Index(value));
  if (!number) {
    PyErr_Clear();
    return false;
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(number.get());
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  out = converted;
  return true;
}

bool option_non_negative_int(std::string_view name, PyObject* value, std::uint64_t& out) {
  if (as_u64(value, out)) return true;
  raise_invalid_value(std::format("`{}` must be a non-negative integer", name));
  return false;
}

bool option_string(std::string_view name, PyObject* value, std::string& out) {
  if (PyUnicode_Check(value) && utf8_of(value, out)) return true;
  PyErr_Clear();
  raise_invalid_value(std::format("`{}` must be a string", name));
  return false;
}

void raise_unknown_option(std::string_view section, std::string_view name) {
  raise_error("config", "unknown_option", std::format("unknown {} option `{}`", section, name));
}

bool check_connection_string(std::string_view text) {
  constexpr std::string_view option = "connection.connection_string";
  if (support::is_blank(text)) {
    raise_core_error(report::CoreError::MssqlTargetConfig{option, "connection string must not be empty"});
    return false;
  }
  if (holds_nul(text)) {
    raise_core_error(report::CoreError::MssqlTargetConfig{option, "connection string must not contain U+0000"});
    return false;
  }
  return true;
}

std::optional<orchestrator::SessionOptions> parse_session_options(const SessionArguments& arguments) {
  orchestrator::SessionOptions options;
  std::optional<std::string> connection;
  if (given(arguments.default_mssql_connection_string)) {
    std::string text;
    if (!convert_str(arguments.default_mssql_connection_string, "default_mssql_connection_string", text)) {
      return std::nullopt;
    }
    connection = std::move(text);
  }
  if (!optional_count(arguments.target_partitions, "target_partitions", options.target_partitions) ||
      !optional_count(arguments.output_batch_size, "output_batch_size", options.output_batch_size) ||
      !optional_dict(arguments.provider_scan_options, "provider_scan_options") ||
      !optional_dict(arguments.validation_options, "validation_options") ||
      !optional_dict(arguments.schema_options, "schema_options")) {
    return std::nullopt;
  }
  if (connection) {
    if (!check_connection_string(*connection)) return std::nullopt;
    options = std::move(options).with_default_mssql_connection_string(
        report::MssqlConnectionConfig{std::move(*connection), std::nullopt});
  }
  if (given(arguments.provider_scan_options) &&
      !parse_scan_options(arguments.provider_scan_options, options.provider_scan_options)) {
    return std::nullopt;
  }
  if (given(arguments.validation_options) &&
      !parse_validation_options(arguments.validation_options, options.validation_options)) {
    return std::nullopt;
  }
  if (given(arguments.schema_options) && !parse_schema_options(arguments.schema_options, options.schema_options)) {
    return std::nullopt;
  }
  return options;
}

std::optional<orchestrator::CacheMode> parse_write_all_options(PyObject* options) {
  auto mode = orchestrator::CacheMode::Auto;
  if (!given(options)) return mode;
  OptionItems items;
  if (!option_items(options, items)) return std::nullopt;
  for (const auto& [name, value] : items) {
    if (name != "cache_mode") {
      raise_error("config", "unknown_option", std::format("unknown write_all option `{}`", name));
      return std::nullopt;
    }
    std::string text;
    if (!option_string(name, value, text)) return std::nullopt;
    auto parsed = orchestrator::parse_cache_mode(text);
    if (!parsed) {
      raise_invalid_value("invalid `cache_mode` value");
      return std::nullopt;
    }
    mode = *parsed;
  }
  return mode;
}

}  // namespace quorvel::python_binding
