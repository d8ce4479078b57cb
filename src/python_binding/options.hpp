#pragma once
// Option sections of Session(...) and write_all(options=...): each failure raises QuorvelError
// (phase "config" unless said otherwise) and returns false.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/write_all/request.hpp"

namespace quorvel::python_binding {

using OptionItems = std::vector<std::pair<std::string, PyObject*>>;  // values borrowed from the dict

// Every name converted first ("option names must be strings"), in the dict's order.
bool option_items(PyObject* dict, OptionItems& out);
// An int or index-convertible object in 0..2^64-1 (bool refused); no error set on failure.
bool as_u64(PyObject* value, std::uint64_t& out);
bool option_non_negative_int(std::string_view name, PyObject* value, std::uint64_t& out);
bool option_string(std::string_view name, PyObject* value, std::string& out);
void raise_unknown_option(std::string_view section, std::string_view name);

// Whether a text holds U+0000. Texts handed to the core must not: C strings further down (paths,
// host names, the SQL parser) would end at it and silently use what comes before.
inline bool holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }
// A connection string from the caller: refused when blank (Unicode White_Space) or holding U+0000,
// as the target configuration error of option `connection.connection_string`.
bool check_connection_string(std::string_view text);

struct SessionArguments {
  PyObject* default_mssql_connection_string = nullptr;
  PyObject* target_partitions = nullptr;
  PyObject* output_batch_size = nullptr;
  PyObject* provider_scan_options = nullptr;
  PyObject* validation_options = nullptr;
  PyObject* schema_options = nullptr;
};
// Converts and checks the constructor's arguments into the options record.
std::optional<orchestrator::SessionOptions> parse_session_options(const SessionArguments& arguments);

// write_all(options=...): "cache_mode" only.
std::optional<orchestrator::CacheMode> parse_write_all_options(PyObject* options);

}  // namespace quorvel::python_binding
